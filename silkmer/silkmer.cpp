/* Light voice activity detector wrapper; filled in with the audio work. */

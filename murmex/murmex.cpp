/* Voice activity detector plug-in; filled in with the audio work. */

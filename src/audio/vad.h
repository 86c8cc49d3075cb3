/* Voice activity detection per call: speech begin and end events from the
 * call's received audio, by the plug-in engine (libmurmex, loaded at run
 * time) or the light engine (silkmer, linked in). */
#pragma once

#include <re.h>

struct vad;

enum vad_engine {
	VAD_ENGINE_TEN = 1,
	VAD_ENGINE_LITE = 2,
};

enum vad_result {
	VAD_RESULT_ERROR = -1, /* anything that is not a speech event */
	VAD_RESULT_FRAME_SILENCE = 0,
	VAD_RESULT_SPEECH_BEGIN = 1,
	VAD_RESULT_SPEECH_END = 2,
	VAD_RESULT_FRAME_ACTIVE = 3,
	VAD_RESULT_SPEECH_BEGIN_AND_END = 4,
};

/* A detector, preferring the requested engine and falling back to the
 * light one; *vadp is nullptr when none could be made. Main thread. */
void vad_init(struct vad **vadp, int engine);
/* One packet of 16-bit PCM at 8000 Hz mono, from mb's position to its end
 * (the position is kept): VAD_RESULT_SPEECH_BEGIN, VAD_RESULT_SPEECH_END
 * or VAD_RESULT_ERROR. */
int vad_process(struct vad *vad, struct mbuf *mb);
/* Forget the engine's speech state. */
void vad_reset(struct vad *vad);
/* Make and release one detector at start-up; the engine it used (2 when
 * none could be made). */
int vad_load_test(void);
/* Load the plug-in from this file instead of "libmurmex.so" (nullptr for
 * the default); unloads a loaded plug-in, so call it while no detector
 * exists. For tests and for plug-ins kept outside the library path. */
void vad_plugin_file_set(const char *file);

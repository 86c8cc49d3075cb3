/* The gather action: keys or a spoken answer. Main thread only. */
#pragma once

struct call;

/* What a gather listens for. */
enum GATHER_MODE {
	GATHER_DTMF = 0,
	GATHER_VOICE = 1,
	GATHER_BOTH = 2,
};

/* Store and start a gather in this mode; the new gather action. */
struct gather_action *gather(struct call *c, int mode);

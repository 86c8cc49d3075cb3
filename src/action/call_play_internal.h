/*
 * What the two halves of the play action share: the play, and what paces
 * it (call_play.cpp) for the plays that call_play_action.cpp makes,
 * starts and releases. Threads as each member and function says.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include "action/call_prompt.h"

struct call;
struct pacer;

enum {
	/* Packets a play reads from its file at a time, when the file is
	 * too big to be kept. */
	PLAY_READ_PACKETS = 20,
};

struct play_action {
	/*
	 * What a pacing thread reads and changes for each packet, side by
	 * side at the front: a thousand plays are more than the caches hold,
	 * so each line a packet touches is a wait on memory every 20 ms.
	 */
	struct call *call; /* no ref: released before the call */
	/* Set before the play joins the pacer, then read-only. */
	uint32_t step;	  /* RTP timestamp step per packet */
	uint32_t pause;	  /* ms between packets */
	int sock4, sock6; /* no ref: the call's RTP socket, by family */
	size_t size;	  /* payload bytes per packet */
	/* The pacing threads', one at a time: whichever takes it from the
	 * wheel owns these until it puts it back. A pass plays from the
	 * file's kept bytes, or for a large file from its descriptor. */
	prompt_ref data; /* the pass being played, or none */
	size_t data_pos; /* next unsent byte in data */
	uint32_t ts;
	uint8_t pt;	/* set before the play joins the pacer */
	bool sent_pass; /* this pass has sent a packet */
	bool gone;	/* released: never back in the wheel; under thr->lock */
	int num_play;	/* the pacing threads' while the play is paced */
	int max_play;
	uint64_t next;	/* due time of the next packet, monotonic ms */
	int fd = -1;	/* owned: the pass being played, or -1 */
	uint32_t wslot; /* its bucket while in the wheel; under thr->lock */
	uint8_t *buf;	/* owned: read ahead from fd, PLAY_READ_PACKETS */
	size_t buf_pos; /* next unsent byte in buf */
	size_t buf_len; /* bytes in buf */

	bool start;		    /* main thread only */
	std::atomic<bool> end;	    /* played out, or stopped */
	std::atomic<bool> forceend; /* stopped from outside: no request */
	char *voicefile;	    /* owned */
	/* The pacing threads that serve the play, or none (not paced). */
	struct pacer *thr;
	char *file; /* owned: the prompt file's name; set before it joins */
};

/* ---- call_play.cpp: the pacing -------------------------------------- */

/* Hand a play to the pacing threads; 0 or an error. Main thread. */
int pacer_join(struct play_action *p);
/* Take a play from the pacing threads; if one of them is sending its
 * packet right now, wait for it. None touches the play afterwards. Main
 * thread. */
void pacer_leave(struct play_action *p);
/* Stop the pacing threads; every play is gone. Main thread. */
void pacer_close(void);
/* The pass is over: let go of its file. The pacing threads, or the main
 * thread once the play has left them. */
void play_close(struct play_action *p);

/* ---- call_play_action.cpp: the play's end --------------------------- */

/* The play has run its course: ask for the call's next action, unless it
 * was stopped from outside or the call ends. Pacing thread. */
void play_finish(struct play_action *p);

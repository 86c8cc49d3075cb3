/*
 * What the two halves of the stream action share: the stream object, and
 * what carries the server's audio into the call (call_stream_play.cpp)
 * for the streams that call_stream.cpp makes, connects and releases.
 * Threads as in call_stream.cpp.
 */
#pragma once

#include <re.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

struct call;
struct recorder;
struct ws_client;

enum {
	STREAM_FRAME = 160,	 /* bytes of one 20 ms G.711 packet */
	STREAM_PTIME_MS = 20,	 /* the pacing thread's period */
	STREAM_MAX_LAG_MS = 200, /* behind by more: pace afresh, no burst */
	STREAM_SID_SIZE = 32,	 /* 31 characters and the NUL */
};

/* Room of the RTP header in front of a packet's payload. */
static constexpr size_t STREAM_HDR = RTP_HEADER_SIZE;

/* A mark of the server's: echoed once the audio before it was sent. */
struct stream_mark {
	uint64_t offset; /* stream file bytes before the mark */
	std::string name;
};

struct stream_action {
	struct ws_client *conn;	   /* owned */
	struct recorder *recorder; /* owned; set before the thread starts */
	std::mutex l;		   /* guards sf, the counters and marks */
	FILE *sf;		   /* owned; the stream file */
	char *streamFile;	   /* owned; its path */
	uint64_t bytes_read;	   /* sent into the call so far */
	uint64_t bytes_written;	   /* appended so far */
	std::deque<stream_mark> marks; /* in arrival order */
	uint8_t codec;		       /* the call's payload type, 0 or 8 */
	char *call_id;		       /* ref on the call's id */
	struct call *call; /* no ref: the call releases its streams first */
	char sid[STREAM_SID_SIZE]; /* empty until established */
	char *name;		   /* owned */
	char *url;		   /* owned */
	char *params;		   /* owned */
	std::jthread thr;
	std::condition_variable_any cv; /* wakes the thread to stop */
	struct mbuf *pkt;		/* owned; the thread's packet */
	bool thr_start;
	int direction; /* 0 send-only, 1 two-way */
	int sequenceNumber;
	bool connected; /* established and not yet closed */
	bool record;
	bool start; /* connecting began */
	std::atomic<bool> end;
	std::atomic<bool> mark_due; /* an echo request is in streamq */
	bool err;
	time_t start_tm;
	uint64_t serial; /* key in live_streams */
	struct le le;	 /* in the call's streams; the list holds the ref */
};

/* Echo requests of the pacing threads; data = a stream's serial. */
extern struct mqueue *streamq;
/* Streams by serial, for streamq's messages that outlive a stream. */
extern std::unordered_map<uint64_t, struct stream_action *> live_streams;

/* ---- call_stream_play.cpp ------------------------------------------ */

/* A frame of the server's: media, mark or clear (two-way streams). */
void stream_recv_handler(bool text, const uint8_t *p, size_t n,
			 void *arg) noexcept;
/* streamq's consumer: echo the marks a pacing thread found due. */
void streamq_handler(int id, void *data, void *arg) noexcept;
/* The pacing thread of a two-way stream. */
void stream_thread(std::stop_token stop, struct stream_action *s) noexcept;

/*
 * The record action. The caller's audio goes into a WAV file as its
 * packets arrive (through stdio's buffer, on the main thread); the call's
 * voice activity detector says when the caller has spoken and stopped,
 * and the silence after that ends the recording: a timer started at the
 * detector's end of speech, so that the time-out is counted from there to
 * the millisecond, not on the call's one-second tick. Whatever ends it (the
 * silence, a new record answer, a modification, the call's release, the
 * length limit), the file is completed before its report goes out.
 */
#include <re.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include "call/call.h"
#include "core/metrics.h"
#include "action/call_action.h"
#include "call/call_internal.h"
#include "action/action_dict.h"
#include "action/action_internal.h"
#include "action/call_record.h"
#include "script/luacall.h"
#include "audio/vad.h"
#include "audio/wavfile.h"
#include "cxx/jsonpf.h"
#include "cxx/path.h"

#define DEBUG_MODULE "call_record"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	/* Seconds recorded when the answer sets no "maxLength", and the
	 * most it may ask for: what one call writes stays bounded. */
	RECORD_LENGTH_DFLT = 300,
	RECORD_LENGTH_MAX = 3600,
	/* 16-bit samples at 8000 Hz. */
	RECORD_BYTES_PER_S = 16000,
	/* Beyond the limit in wall-clock time, for audio that trickles in
	 * slower than it plays. */
	RECORD_LATE_S = 2,
};

enum record_speech {
	RECORD_SPEECH_NONE = 0,
	RECORD_SPEECH_ON = 1,
	RECORD_SPEECH_ENDED = 2,
};

struct record_action {
	char *call_id;	    /* ref on the call's id */
	bool start;	    /* file open, hooks installed */
	bool end;	    /* the outcome has been reported */
	char *record_path;  /* owned */
	FILE *file;	    /* owned: the open WAV file */
	int speech_status;  /* enum record_speech */
	int timeout;	    /* seconds of silence after speech; 0 at once */
	int finish_on_key;  /* printed only */
	int max_length;	    /* seconds as asked; 0 for the default */
	struct tmr silence; /* from the end of speech to the recording's end */
	struct call *call;  /* no ref: the call releases its record first */
	size_t limit;	    /* bytes of audio at which the recording ends */
	size_t written;	    /* bytes of audio in the file */
	uint64_t start_ms;
	bool failed; /* a write to the file failed */
};

static void record_start_h(struct call *c);
static void record_end_h(struct call *c);
static void call_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			  void *arg);

static void hooks_install(struct call *c, struct record_action *r)
{
	c->speech_start_h = record_start_h;
	c->speech_exit_h = record_end_h;
	c->rec_h = call_record_h;
	c->rec_a = r;
}

/* Only the hooks that are still the recording's: an action that has taken
 * them over keeps them. */
static void hooks_clear(struct call *c, const struct record_action *r)
{
	if (c->speech_start_h == record_start_h)
		c->speech_start_h = nullptr;
	if (c->speech_exit_h == record_end_h)
		c->speech_exit_h = nullptr;
	if (c->rec_h == call_record_h && c->rec_a == r) {
		c->rec_h = nullptr;
		c->rec_a = nullptr;
	}
}

int get_rec_path(char *path, size_t size, const char *call_id)
{
	if (!path || !size)
		return EINVAL;
	*path = '\0';
	std::string dir;
	try {
		dir = "records/" + cxx::safe_name(call_id);
	} catch (...) {
		return ENOMEM;
	}
	if (dir.size() >= size)
		return ENAMETOOLONG;
	struct stat st;
	if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		if (fs_mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
			return errno ? errno : EIO;
	}
	str_ncpy(path, dir.c_str(), size);
	return 0;
}

/* Flush and complete the file; false when any write to it failed. */
static bool record_close(struct record_action *r)
{
	if (!r->file)
		return false;
	bool ok = !r->failed && fflush(r->file) == 0 && !ferror(r->file);
	if (wavfile_close(r->file) != 0)
		ok = false;
	r->file = nullptr;
	return ok;
}

static void record_report(struct record_action *r, bool ok)
{
	struct call *c = r->call;
	r->end = true;
	int err;
	if (ok) {
		DEBUG_INFO("call record written successfully on %s \n",
			   r->record_path);
		if (c && r->record_path) {
			try {
				c->recordings.emplace_back(r->record_path);
			} catch (...) {
			}
		}
		err = lua_request("/call/post", post_resp_handler, r->call_id,
				  true,
				  "{\"call_id\":\"%H\",\"rec_path\":\"%H\"}",
				  cxx::json_str, r->call_id, cxx::json_str,
				  r->record_path);
	} else {
		DEBUG_WARNING("%s: recording %s could not be written\n",
			      r->call_id, r->record_path);
		err = lua_request("/call/post", post_resp_handler, r->call_id,
				  true, "{\"call_id\":\"%H\",\"error\":true}",
				  cxx::json_str, r->call_id);
	}
	if (err) {
		DEBUG_WARNING("%s: record report failed (%m)\n", r->call_id,
			      err);
		/* A modification waits for this report's answer to ask. */
		if (c && c->act->modify)
			get_action(c->call_id);
	}
}

static void record_destructor(void *arg) noexcept
{
	metrics_add(METRIC_RECORDINGS, -1);
	auto *r = static_cast<struct record_action *>(arg);
	struct call *c = r->call;
	tmr_cancel(&r->silence);
	if (r->start && c)
		hooks_clear(c, r);
	/* The header is complete before the script hears of the file. */
	const bool ok = record_close(r);
	if (r->start)
		record_report(r, ok);
	else if (c && c->act->modify)
		get_action(c->call_id); /* no report for it to wait for */
	mem_deref(r->record_path);
	mem_deref(r->call_id);
}

/* End the call's recording r: it completes its file and reports. */
static void record_release(struct call *c, const struct record_action *r)
{
	if (c->act->record == r)
		c->act->record = static_cast<struct record_action *>(
			mem_deref(c->act->record));
}

void record(struct call *c, const struct odict *dict)
{
	if (!c)
		return;
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	c->act->record =
		static_cast<struct record_action *>(mem_deref(c->act->record));
	auto *r = static_cast<struct record_action *>(
		mem_zalloc(sizeof(struct record_action), record_destructor));
	if (r)
		metrics_add(METRIC_RECORDINGS);
	if (!r) {
		DEBUG_WARNING("%s: no memory for a recording\n", c->call_id);
		(void)lua_request("/call/post", post_resp_handler, c->call_id,
				  true, "{\"call_id\":\"%H\",\"error\":true}",
				  cxx::json_str, c->call_id);
		return;
	}
	r->call_id = static_cast<char *>(mem_ref(c->call_id));
	r->call = c;
	tmr_init(&r->silence);
	r->timeout = dict_int(dict, "timeout", 0);
	r->finish_on_key = dict_int(dict, "finishOnKey", 0);
	r->max_length = dict_int(dict, "maxLength", 0);
	const int secs = r->max_length > 0
				 ? std::min(r->max_length, +RECORD_LENGTH_MAX)
				 : RECORD_LENGTH_DFLT;
	r->limit = static_cast<size_t>(secs) * RECORD_BYTES_PER_S;
	c->act->record = r;
	start_action(c);
}

bool record_started(const struct record_action *r)
{
	return r && r->start;
}

bool record_start(struct call *c)
{
	struct record_action *r = c->act->record;
	char dir[REC_PATH_SIZE];
	char path[REC_PATH_SIZE] = "";
	int err = get_rec_path(dir, sizeof(dir), r->call_id);
	if (!err && re_snprintf(path, sizeof(path), "%s/%u.wav", dir,
				rand_u32() & 0x7fffffff) < 0)
		err = ENAMETOOLONG;
	if (!err)
		err = str_dup(&r->record_path, path);
	if (!err) {
		errno = 0;
		r->file = wavfile_open(path);
		if (!r->file)
			err = errno ? errno : EIO;
	}
	if (err) {
		DEBUG_INFO("error in audio file open %s \n", path);
		DEBUG_WARNING("%s: recording file in records/ could not be "
			      "made (%m)\n",
			      c->call_id, err);
		/* Not started: its release reports nothing. */
		c->act->record = static_cast<struct record_action *>(
			mem_deref(c->act->record));
		err = lua_request("/call/post", post_resp_handler, c->call_id,
				  true, "{\"call_id\":\"%H\",\"error\":true}",
				  cxx::json_str, c->call_id);
		if (err)
			DEBUG_WARNING("%s: record report failed (%m)\n",
				      c->call_id, err);
		return false;
	}
	/* Speech events count from here, not from an earlier listener. */
	vad_reset(c->vad);
	hooks_install(c, r);
	r->speech_status = RECORD_SPEECH_NONE;
	r->start_ms = call_clock_ms();
	r->start = true;
	re_printf("started record action timeout %d finish on key %d \n",
		  r->timeout, r->finish_on_key);
	return true;
}

static void record_start_h(struct call *c)
{
	struct record_action *r = c->act->record;
	if (!r || !r->start)
		return;
	/* Speech again before the time-out: the count waits for its end. */
	tmr_cancel(&r->silence);
	if (r->speech_status != RECORD_SPEECH_ON)
		r->speech_status = RECORD_SPEECH_ON;
}

static void record_silence_h(void *arg) noexcept
{
	auto *r = static_cast<struct record_action *>(arg);
	if (r->call && r->speech_status == RECORD_SPEECH_ENDED)
		record_release(r->call, r);
}

static void record_end_h(struct call *c)
{
	struct record_action *r = c->act->record;
	if (!r || !r->start)
		return;
	if (r->speech_status != RECORD_SPEECH_ON)
		return;
	r->speech_status = RECORD_SPEECH_ENDED;
	if (r->timeout < 0)
		return; /* ended otherwise */
	DEBUG_INFO("%s: caller stopped speaking, recording ends after %d s "
		   "of silence\n",
		   c->call_id, r->timeout);
	if (r->timeout == 0) {
		record_release(c, r);
		return;
	}
	const int secs = std::min(r->timeout, +RECORD_LENGTH_MAX);
	tmr_start(&r->silence, static_cast<uint64_t>(secs) * 1000,
		  record_silence_h, r);
}

/* The caller's audio (outbound false) goes into the file; audio sent to
 * the caller does not. */
static void call_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			  void *arg)
{
	auto *r = static_cast<struct record_action *>(arg);
	if (outbound || !r || !r->file || c->act->record != r)
		return;
	size_t n = std::min(mbuf_get_left(pcm) & ~size_t{1},
			    r->limit - r->written);
	if (n && fwrite(mbuf_buf(pcm), 1, n, r->file) != n)
		r->failed = true;
	r->written += n;
	if (r->written >= r->limit) {
		DEBUG_NOTICE("%s: recording reached its limit of %zu s\n",
			     c->call_id, r->limit / RECORD_BYTES_PER_S);
		record_release(c, r);
	}
}

void record_timer(struct call *c)
{
	struct record_action *r = c ? c->act->record : nullptr;
	if (!r || !r->start)
		return;
	/* The silence after speech has its own timer; the tick only bounds
	 * the length in wall-clock time. */
	const uint64_t now = call_clock_ms();
	const uint64_t limit_s = r->limit / RECORD_BYTES_PER_S;
	if (now - r->start_ms >= (limit_s + RECORD_LATE_S) * 1000) {
		DEBUG_NOTICE("%s: recording ran past its limit of %zu s\n",
			     c->call_id, r->limit / RECORD_BYTES_PER_S);
		record_release(c, r);
		return;
	}
	/* An action that took the hooks over and has let them go would
	 * leave the recording deaf until the call ends. */
	if (!c->rec_h && !c->speech_start_h && !c->speech_exit_h)
		hooks_install(c, r);
}

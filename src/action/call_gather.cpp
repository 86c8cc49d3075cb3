/*
 * The gather action: keys (SIP INFO, RFC 4733 or in band) or a spoken
 * answer, collected until a key, a count or a time-out ends it, then
 * reported to "/call/post" with the audio written as a WAV file. Main
 * thread only: its hooks are called from the call's RTP and SIP handlers.
 */
#include <re.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include "call/call.h"
#include "core/metrics.h"
#include "action/call_action.h"
#include "call/call_internal.h"
#include "action/action_dict.h"
#include "action/action_internal.h"
#include "script/luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/path.h"

#define DEBUG_MODULE "call_action"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	GATHER_TIMER_MS = 1000,
	GATHER_TIMEOUT_DFLT = 5,
	GATHER_FINISH_DFLT = '#',
	/* The spoken answer starts this many bytes (2.25 s) before the
	 * moment speech was detected. */
	GATHER_PREROLL = 36000,
	/* The caller's audio a gather holds at most: 60 s of 16-bit PCM at
	 * 8 kHz, whatever rate the packets arrive at. */
	GATHER_REC_MAX = 960000,
	INPUT_MAX = 99,
};

/* ---- gather --------------------------------------------------------- */

struct gather_action {
	char *call_id; /* ref on the call's id */
	int mode;
	bool start;
	bool end;
	char *input;	  /* owned, or none: the keys' event codes */
	int keys;	  /* keys in input ('*' is two characters there) */
	struct mbuf *rec; /* owned: caller's PCM since the start */
	int num_digits;
	int timeout;
	int speech_timeout;
	int speech_result; /* 0 none, 1 speaking, 2 ended */
	int finish_on_key;
	size_t start_rec_pos;
	bool rec_trimmed; /* older audio was dropped from rec (logged once) */
	bool rec_full;	  /* the answer filled rec, later audio dropped */
	time_t tm;
	time_t speech_tm;
	struct tmr tmr;
	struct call *call; /* no ref: released before the call */
};

bool gather_started(const struct gather_action *g)
{
	return g && g->start;
}

void gather_configure(struct gather_action *g, const struct odict *dict)
{
	if (dict_has_number(dict, "timeout"))
		g->timeout = dict_int(dict, "timeout", g->timeout);
	if (dict_has_number(dict, "speechTimeout"))
		g->speech_timeout =
			dict_int(dict, "speechTimeout", g->speech_timeout);
	if (dict_has_number(dict, "numDigits"))
		g->num_digits = dict_int(dict, "numDigits", g->num_digits);
	if (dict_has_number(dict, "finishOnKey"))
		g->finish_on_key =
			dict_int(dict, "finishOnKey", g->finish_on_key);
}

static void clear_hooks(struct call *c)
{
	c->vad_detect = false;
	c->speech_start_h = nullptr;
	c->speech_exit_h = nullptr;
	c->dtmf_h = nullptr;
	c->dtmf_a = nullptr;
	c->rec_h = nullptr;
	c->rec_a = nullptr;
}

static void gather_post(struct gather_action *g)
{
	char path[512] = "";
	if (g->rec) {
		std::string dir;
		try {
			dir = "records/" + cxx::safe_name(g->call_id);
		} catch (...) {
		}
		(void)mkdir(dir.c_str(), 0777);
		dir += "/gather";
		(void)mkdir(dir.c_str(), 0777);
		(void)re_snprintf(path, sizeof(path), "%s/%u.wav", dir.c_str(),
				  rand_u32() & 0x7fffffff);
		(void)write_call_record(g->rec, path);
	}
	struct call *c = g->call;
	int err;
	if ((g->input && *g->input) || *path) {
		err = lua_request(
			"/call/post", post_resp_handler, g->call_id, true,
			"{\"call_id\":\"%H\",\"digits\":\"%H\","
			"\"rec_path\":\"%H\",\"call_destroy\":%d}",
			cxx::json_str, g->call_id, cxx::json_str, g->input,
			cxx::json_str, path, c && c->destroy ? 1 : 0);
	} else {
		err = lua_request("/call/post", post_resp_handler, g->call_id,
				  true, "{\"call_id\":\"%H\",\"error\":true}",
				  cxx::json_str, g->call_id);
	}
	if (err) {
		DEBUG_WARNING("%s: gather report failed (%m)\n", g->call_id,
			      err);
		/* A modification waits for this report's answer to ask. */
		if (c && c->act->modify)
			get_action(c->call_id);
	}
	if (c) {
		clear_hooks(c);
		play_force_end(c);
	}
}

static void gather_destructor(void *arg) noexcept
{
	metrics_add(METRIC_GATHERS, -1);
	auto *g = static_cast<struct gather_action *>(arg);
	g->end = true;
	tmr_cancel(&g->tmr);
	gather_post(g);
	mem_deref(g->input);
	mem_deref(g->rec);
	mem_deref(g->call_id);
}

struct gather_action *gather(struct call *c, int mode)
{
	if (!c)
		return nullptr;
	DEBUG_INFO("gather request for call id %s \n", c->call_id);
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	c->act->gather =
		static_cast<struct gather_action *>(mem_deref(c->act->gather));
	auto *g = static_cast<struct gather_action *>(
		mem_zalloc(sizeof(struct gather_action), gather_destructor));
	if (!g)
		return nullptr;
	metrics_add(METRIC_GATHERS);
	tmr_init(&g->tmr);
	g->mode = mode;
	g->timeout = GATHER_TIMEOUT_DFLT;
	g->finish_on_key = GATHER_FINISH_DFLT;
	g->call_id = static_cast<char *>(mem_ref(c->call_id));
	g->call = c;
	c->act->gather = g;
	start_action(c);
	return g;
}

static void handle_gather_verb(struct call *c)
{
	struct gather_action *g = c->act->gather;
	if (!g || !g->rec)
		return;
	g->rec->pos = std::min(g->start_rec_pos, g->rec->end);
	size_t left = mbuf_get_left(g->rec);
	DEBUG_INFO("total record size %zu start pos %zu end pos %zu\n", left,
		   g->start_rec_pos, g->rec->end);
	if (!left) {
		g->speech_result = 0;
		mbuf_rewind(g->rec);
		return;
	}
	clear_hooks(c);
	g->end = true;
}

static void gather_dtmf_handler(struct call *c, int event, void *arg)
{
	(void)arg;
	struct gather_action *g = c->act->gather;
	if (!g || !g->start || g->mode == GATHER_VOICE)
		return;
	int key = telev_code2digit(event);
	DEBUG_INFO("gathering dtmf %d %d \n", event, key);
	if (g->finish_on_key > 0 && g->finish_on_key == key)
		g->end = true;
	if (event < 0 || g->end)
		return;
	if (g->num_digits > 0 && g->keys >= g->num_digits)
		return;
	char next[INPUT_MAX + 1];
	if (re_snprintf(next, sizeof(next), "%s%d", g->input ? g->input : "",
			event) < 0)
		return; /* full: the key is not kept, nor counted */
	g->input = static_cast<char *>(mem_deref(g->input));
	if (!str_dup(&g->input, next))
		++g->keys;
}

static void gather_start_h(struct call *c)
{
	struct gather_action *g = c->act->gather;
	if (!g)
		return;
	if (g->speech_result != 0) {
		DEBUG_WARNING("speech started already \n");
		return;
	}
	size_t end = g->rec ? g->rec->end : 0;
	g->start_rec_pos = end > GATHER_PREROLL ? end - GATHER_PREROLL : end;
	g->speech_result = 1;
	play_force_end(c);
}

static void gather_exit_h(struct call *c)
{
	struct gather_action *g = c->act->gather;
	if (!g)
		return;
	g->speech_tm = time(NULL);
	if (g->speech_result == 1) {
		g->speech_result = 2;
		if (g->speech_timeout == 0)
			handle_gather_verb(c);
	}
}

/*
 * Make room for n more bytes in the gather's audio within GATHER_REC_MAX;
 * false when they must be dropped. Before speech only the pre-roll is of
 * use, during speech only the answer, so older audio goes first; an answer
 * that alone fills the buffer keeps its beginning.
 */
static bool gather_rec_room(struct gather_action *g, size_t n)
{
	struct mbuf *rec = g->rec;
	if (rec->end + n <= GATHER_REC_MAX)
		return true;
	size_t from = g->start_rec_pos;
	if (g->speech_result == 0)
		from = rec->end > GATHER_PREROLL ? rec->end - GATHER_PREROLL
						 : 0;
	from = std::min(from, rec->end);
	if (from) {
		std::memmove(rec->buf, rec->buf + from, rec->end - from);
		rec->end -= from;
		rec->pos = 0;
		g->start_rec_pos -= std::min(g->start_rec_pos, from);
		if (!g->rec_trimmed)
			DEBUG_INFO("%s: gather keeps the latest %u s of "
				   "audio\n",
				   g->call_id, GATHER_REC_MAX / 16000);
		g->rec_trimmed = true;
	}
	if (rec->end + n <= GATHER_REC_MAX)
		return true;
	if (!g->rec_full)
		DEBUG_NOTICE("%s: spoken answer longer than %u s, the rest "
			     "is dropped\n",
			     g->call_id, GATHER_REC_MAX / 16000);
	g->rec_full = true;
	return false;
}

static void gather_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			    void *arg)
{
	(void)c;
	auto *g = static_cast<struct gather_action *>(arg);
	if (outbound || !g || !g->rec)
		return;
	struct mbuf *rec = g->rec;
	const size_t n = mbuf_get_left(pcm);
	if (!gather_rec_room(g, n))
		return;
	/* Grown by doubling as mbuf does, but never past the limit. */
	if (rec->end + n > rec->size &&
	    mbuf_resize(rec, std::min<size_t>(
				     GATHER_REC_MAX,
				     std::max(rec->size * 2, rec->end + n))))
		return;
	std::memcpy(rec->buf + rec->end, mbuf_buf(pcm), n);
	rec->end += n;
}

static void gather_tmr_handler(void *arg) noexcept
{
	auto *g = static_cast<struct gather_action *>(arg);
	struct call *c = g->call;
	time_t now = time(NULL);
	if (play_running(c))
		g->tm = now;
	if (g->mode != GATHER_DTMF && g->speech_timeout > 0 &&
	    g->speech_result == 2 && now - g->speech_tm >= g->speech_timeout)
		handle_gather_verb(c);
	if (g->mode != GATHER_VOICE) {
		if (g->num_digits > 0 && g->keys >= g->num_digits)
			g->end = true;
		if (now - g->tm > g->timeout)
			g->end = true;
	}
	if (g->end && c->act->gather == g) {
		c->act->gather = static_cast<struct gather_action *>(
			mem_deref(c->act->gather));
		return;
	}
	tmr_start(&g->tmr, GATHER_TIMER_MS, gather_tmr_handler, g);
}

void gather_start(struct call *c)
{
	struct gather_action *g = c->act->gather;
	g->tm = time(NULL);
	tmr_start(&g->tmr, GATHER_TIMER_MS, gather_tmr_handler, g);
	g->start = true;
	g->speech_result = 0;
	if (g->mode == GATHER_VOICE || g->mode == GATHER_BOTH) {
		c->vad_detect = true;
		c->speech_start_h = gather_start_h;
		c->speech_exit_h = gather_exit_h;
		c->rec_h = gather_record_h;
		g->rec = mbuf_alloc(100);
		c->rec_a = g;
	}
	if (g->mode == GATHER_DTMF || g->mode == GATHER_BOTH) {
		c->dtmf_h = gather_dtmf_handler;
		c->dtmf_a = nullptr;
	}
	DEBUG_INFO("starting gather  for call id %s \n", c->call_id);
	get_action(c->call_id);
}

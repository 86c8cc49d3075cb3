/*
 * The stream action. Each stream is a WebSocket client connection of the
 * main loop (ws_client.cpp). The caller's audio goes
 * to the server as base64 µ-law in "media" events; a two-way stream
 * appends the server's audio to its stream file, from which the stream's
 * pacing thread sends one 160-byte frame every 20 ms into the call (that
 * half is call_stream_play.cpp's).
 *
 * Threads: everything runs on the main thread except stream_thread, which
 * reads the stream file and the marks under the stream's lock, sends RTP
 * through call_rtp_send (locked), pushes the server's side into the
 * recorder (which takes pushes from any thread) and asks the main loop,
 * through streamq, to echo the marks whose audio has been sent.
 */
#include <re.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include "call/call.h"
#include "core/metrics.h"
#include "action/call_action.h"
#include "call/call_internal.h"
#include "action/action_dict.h"
#include "action/action_internal.h"
#include "action/call_stream.h"
#include "action/call_stream_internal.h"
#include "action/call_record.h"
#include "cxx/path.h"
#include "audio/codec.h"
#include "audio/g711.h"
#include "script/luacall.h"
#include "audio/recorder.h"
#include "websocket/ws_client.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/thread.h"

#define DEBUG_MODULE "call_stream"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* Longest message taken from a stream server: 4 MiB of base64 text is
 * about 6.5 minutes of audio; a longer one ends the stream. */
static constexpr size_t STREAM_MSG_MAX = 4 << 20;

/*
 * The stream clients' DNS client and TLS context; the main thread's own,
 * made on first use (the program's entry point owns the others, which the
 * call engine's library does not link).
 */
static struct dnsc *stream_dnsc;
static struct tls *stream_tls;
struct mqueue *streamq;
std::unordered_map<uint64_t, struct stream_action *> live_streams;
static uint64_t stream_serial;

static void stream_estab_handler(void *arg) noexcept;
static void stream_close_handler(int err, void *arg) noexcept;

/* "started" (rec_path none), or "stopped" with the recording's path and
 * the duration. */
static void stream_report(const struct stream_action *s, const char *rec_path,
			  long duration)
{
	int err;
	if (!rec_path)
		err = lua_request(
			"/call/stream_status", nullptr, nullptr, false,
			"{\"call_id\":\"%H\",\"stream_sid\":\"%H\","
			"\"stream_name\":\"%H\",\"event\":\"started\","
			"\"error\":false}",
			cxx::json_str, s->call_id, cxx::json_str, s->sid,
			cxx::json_str, s->name);
	else
		err = lua_request(
			"/call/stream_status", nullptr, nullptr, false,
			"{\"call_id\":\"%H\",\"stream_sid\":\"%H\","
			"\"stream_name\":\"%H\",\"rec_path\":\"%H\","
			"\"duration\":%ld,\"event\":\"stopped\",\"error\":%s}",
			cxx::json_str, s->call_id, cxx::json_str, s->sid,
			cxx::json_str, s->name, cxx::json_str, rec_path,
			duration, s->err ? "true" : "false");
	if (err)
		DEBUG_WARNING("%s: stream report dropped (%m)\n", s->call_id,
			      err);
}

static void stream_send_stop(struct stream_action *s)
{
	if (!s->connected || !s->conn)
		return;
	(void)ws_client_send(s->conn,
			     "{\"event\":\"stop\",\"streamId\":\"%s\","
			     "\"call_id\":\"%H\"}",
			     s->sid, cxx::json_str, s->call_id);
}

static void stream_destructor(void *arg) noexcept
{
	metrics_add(METRIC_STREAMS, -1);
	auto *s = static_cast<struct stream_action *>(arg);

	s->end = true;
	if (s->thr_start) {
		s->thr.request_stop();
		s->thr.join();
	}
	live_streams.erase(s->serial);
	stream_send_stop(s);

	std::string rec_path;
	if (s->recorder) {
		struct call *c = s->call;
		if (c && c->rec_a == s) {
			c->rec_h = nullptr;
			c->rec_a = nullptr;
		}
		try {
			const char *p = recorder_get_path(s->recorder);
			rec_path = p ? p : "";
		} catch (...) {
		}
		s->recorder =
			static_cast<struct recorder *>(mem_deref(s->recorder));
	}
	/* A stream that never connected has no start: it lasted nothing. */
	long duration = s->err || !s->start_tm
				? 0
				: static_cast<long>(time(NULL) - s->start_tm);
	stream_report(s, rec_path.c_str(), duration);

	s->conn = static_cast<struct ws_client *>(mem_deref(s->conn));
	mem_deref(s->name);
	mem_deref(s->url);
	mem_deref(s->params);
	mem_deref(s->call_id);
	mem_deref(s->pkt);
	if (s->sf)
		(void)fclose(s->sf);
	if (s->streamFile) {
		(void)unlink(s->streamFile);
		mem_deref(s->streamFile);
	}
	list_unlink(&s->le);
	re_printf("call stream destroyed \n");
	s->~stream_action();
}

/* Unlink the stream from its call and drop the list's reference. */
static void stream_release(struct stream_action *s)
{
	list_unlink(&s->le);
	mem_deref(s);
}

static int stream_alloc(struct stream_action **sp, struct call *c,
			const char *url, const char *name, const char *params)
{
	void *mem =
		mem_zalloc(sizeof(struct stream_action), stream_destructor);
	if (!mem)
		return ENOMEM;
	auto *s = new (mem) stream_action{};
	metrics_add(METRIC_STREAMS);
	s->call = c;
	s->call_id = static_cast<char *>(mem_ref(c->call_id));
	int err = 0;
	if (url)
		err |= str_dup(&s->url, url);
	if (name)
		err |= str_dup(&s->name, name);
	if (params)
		err |= str_dup(&s->params, params);
	s->serial = ++stream_serial;
	try {
		live_streams.emplace(s->serial, s);
	} catch (...) {
		err = ENOMEM;
	}
	if (err) {
		mem_deref(s);
		return ENOMEM;
	}
	*sp = s;
	return 0;
}

/* ---- the dispatcher's part ----------------------------------------- */

static void stream_stop(struct call *c, const char *name)
{
	struct le *le = c->act->streams.head;
	while (le) {
		auto *s = static_cast<struct stream_action *>(le->data);
		le = le->next;
		if (name && s->name && !std::strcmp(s->name, name))
			stream_release(s);
	}
}

/* The answer's "params" go into the start event as they are, which needs
 * a JSON value: none gives null, and text that is no JSON value is sent as
 * a JSON string instead of breaking the event. */
static bool json_value(const char *text)
{
	char *wrapped = nullptr;
	if (re_sdprintf(&wrapped, "{\"v\":%s}", text))
		return false;
	struct odict *o = nullptr;
	bool ok = !cxx::json_decode_object(&o, wrapped) && o &&
		  odict_lookup(o, "v") && odict_count(o, false) == 1;
	mem_deref(o);
	mem_deref(wrapped);
	return ok;
}

void stream_answer(struct call *c, const struct odict *dict)
{
	if (!c)
		return;
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	const char *url = cxx::odict_str(dict, "url");
	const char *name = cxx::odict_str(dict, "name");
	const char *params = cxx::odict_str(dict, "params");
	int action = dict_int(dict, "action", 0);
	int direction = dict_int(dict, "direction", 0);
	const struct odict_entry *rec = odict_lookup(dict, "record");
	bool record = rec && rec->type == ODICT_BOOL && rec->u.boolean;
	DEBUG_INFO("new stream connection %s %s %s \n", url, name, params);

	if (action != 0) {
		stream_stop(c, name);
		get_action(c->call_id);
		return;
	}
	if (!url) {
		get_action(c->call_id);
		return;
	}
	char *quoted = nullptr;
	if (params && !json_value(params)) {
		DEBUG_WARNING("%s: stream params are no JSON value, sent as "
			      "a string\n",
			      c->call_id);
		if (re_sdprintf(&quoted, "\"%H\"", cxx::json_str, params))
			quoted = nullptr;
	}
	struct stream_action *s = nullptr;
	int err = stream_alloc(&s, c, url, name, quoted ? quoted : params);
	mem_deref(quoted);
	if (err) {
		DEBUG_WARNING("%s: stream not created (%m)\n", c->call_id,
			      err);
		get_action(c->call_id);
		return;
	}
	s->direction = direction;
	s->record = record;
	re_printf("stream direction is %d \n", direction);
	list_append(&c->act->streams, &s->le, s);
	if (c->status == ESTABLISHED)
		stream_connect(c);
}

/* ---- connecting ------------------------------------------------------ */

/* The streams' DNS client and queue, made on first use; false on failure.
 * The TLS context is made by the first wss:// stream. */
static bool stream_clients(const char *url)
{
	if (!stream_dnsc) {
		struct sa srvv[16];
		uint32_t srvc = sizeof(srvv) / sizeof(srvv[0]);
		if (dns_srv_get(nullptr, 0, srvv, &srvc) ||
		    dnsc_alloc(&stream_dnsc, nullptr, srvv, srvc)) {
			DEBUG_WARNING("stream DNS client not created\n");
			stream_dnsc = nullptr;
			return false;
		}
	}
	if (!stream_tls && url && !strncasecmp(url, "wss:", 4) &&
	    tls_alloc(&stream_tls, TLS_METHOD_SSLV23, nullptr, nullptr))
		stream_tls = nullptr;
	if (!streamq && mqueue_alloc(&streamq, streamq_handler, nullptr))
		streamq = nullptr;
	return stream_dnsc && streamq;
}

void stream_connect(struct call *c)
{
	if (!c || c->status != ESTABLISHED || list_isempty(&c->act->streams))
		return;
	struct le *le = c->act->streams.head;
	while (le) {
		auto *s = static_cast<struct stream_action *>(le->data);
		le = le->next;
		if (s->start)
			continue;
		const int direction = s->direction;
		int err = ENOMEM;
		if (stream_clients(s->url))
			err = ws_client_connect(
				&s->conn, stream_dnsc, stream_tls, s->url,
				STREAM_MSG_MAX, stream_estab_handler,
				stream_recv_handler, stream_close_handler, s);
		if (err) {
			re_printf(
				"websock %s could not connected err %d %d \n",
				s->url, err, EINVAL);
			stream_release(s);
		} else {
			s->start = true;
		}
		if (err || direction == 0) {
			re_printf(
				"getting next action for  %s after stream \n",
				c->call_id);
			get_action(c->call_id);
		} else {
			break; /* a two-way stream holds the call */
		}
	}
}

/* ---- established ----------------------------------------------------- */

/* The stream file of a two-way stream: the call's, unless another stream
 * of the call already plays from that one. */
static int stream_file_open(struct stream_action *s)
{
	std::string base;
	try {
		base = "media/" + cxx::safe_name(s->call_id);
	} catch (...) {
		return ENOMEM;
	}
	bool taken = false;
	for (struct le *le = s->call->act->streams.head; le; le = le->next) {
		auto *o = static_cast<struct stream_action *>(le->data);
		if (o != s && o->streamFile)
			taken = true;
	}
	int err =
		taken ? re_sdprintf(&s->streamFile, "%s-%s.stream",
				    base.c_str(), s->sid)
		      : re_sdprintf(&s->streamFile, "%s.stream", base.c_str());
	if (err)
		return err;
	s->sf = fopen(s->streamFile, "wb+");
	err = s->sf ? 0 : errno;
	re_printf("stream file opened %d %s \n", err, s->streamFile);
	if (err)
		s->streamFile = static_cast<char *>(mem_deref(s->streamFile));
	return err;
}

static void stream_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			    void *arg) noexcept
{
	(void)c;
	auto *s = static_cast<struct stream_action *>(arg);
	if (!s || !s->connected || s->end || !s->recorder || !pcm)
		return;
	recorder_write_buffer(s->recorder,
			      reinterpret_cast<const int16_t *>(mbuf_buf(pcm)),
			      mbuf_get_left(pcm) / 2, outbound);
}

static void stream_record_start(struct stream_action *s)
{
	struct call *c = s->call;
	char dir[512], path[512];
	if (get_rec_path(dir, sizeof(dir), s->call_id) ||
	    re_snprintf(path, sizeof(path), "%s/%s.wav", dir, s->sid) < 0)
		return; /* the stream goes on without a recording */
	if (recorder_init(&s->recorder, path)) {
		s->recorder = nullptr;
		return; /* the stream goes on without a recording */
	}
	recorder_start(s->recorder);
	c->rec_h = stream_record_h;
	c->rec_a = s;
}

/* The pacing thread never takes the termination signals. */
static bool stream_thread_start(struct stream_action *s)
{
	cxx::signal_block blocked;
	try {
		s->thr = std::jthread(
			[s](std::stop_token st) { stream_thread(st, s); });
	} catch (...) {
		return false;
	}
	return true;
}

static void stream_estab_handler(void *arg) noexcept
{
	auto *s = static_cast<struct stream_action *>(arg);
	struct call *c = s->call;

	rand_str(s->sid, sizeof(s->sid));
	s->sequenceNumber = 0;
	s->connected = true;
	(void)ws_client_send(s->conn,
			     "{\"event\":\"connected\",\"protochol\":\"call\","
			     "\"version\":\"1.0.0\"}");
	s->start_tm = time(NULL);

	if (s->direction == 1 && c && !c->destroy) {
		if (!c->uac) {
			re_printf("answering call first %d \n", 200);
			(void)call_answer(c, 200, "OK");
		}
		s->codec = call_payload_type(c) == CODEC_PCMA ? CODEC_PCMA
							      : CODEC_PCMU;
		if (s->record)
			stream_record_start(s);
		if (!stream_file_open(s)) {
			s->pkt = mbuf_alloc(STREAM_HDR + STREAM_FRAME);
			if (s->pkt && stream_thread_start(s))
				s->thr_start = true;
			else
				DEBUG_WARNING(
					"%s: stream thread not started\n",
					s->call_id);
		}
	}
	stream_report(s, nullptr, 0);
}

/* ---- the caller's audio to the servers ------------------------------- */

static void send_stream_to_websocket(struct stream_action *s,
				     const char *payload, const char *track)
{
	(void)track; /* the track names the caller's side for the server */
	if (!s->connected)
		return;
	bool start_failed = false;
	if (s->sequenceNumber == 0) {
		start_failed =
			ws_client_send(
				s->conn,
				"{\"event\":\"start\",\"streamId\":\"%s\","
				"\"call_id\":\"%H\",\"params\":%s}",
				s->sid, cxx::json_str, s->call_id,
				s->params ? s->params : "null") != 0;
	}
	++s->sequenceNumber;
	if (start_failed)
		return;
	(void)ws_client_send(
		s->conn,
		"{\"event\":\"media\",\"streamId\":\"%s\","
		"\"sequenceNumber\":%d,\"media\":{\"track\":\"%s\","
		"\"payload\":\"%s\"}}",
		s->sid, s->sequenceNumber, "OUTBOUND", payload);
}

void send_stream(struct call *c, struct mbuf *mb, int pt)
{
	if (!c || !mb || list_isempty(&c->act->streams))
		return;
	/* Only G.711 can be sent as µ-law; other payloads are not streamed. */
	if (pt != CODEC_PCMU && pt != CODEC_PCMA)
		return;
	const size_t n = mbuf_get_left(mb);
	if (n == 0)
		return;
	const uint8_t *p = mbuf_buf(mb);
	std::string ulaw, text;
	try {
		if (pt == CODEC_PCMA) {
			ulaw.resize(n);
			for (size_t i = 0; i < n; ++i)
				ulaw[i] = static_cast<char>(g711_linear2ulaw(
					g711_alaw2linear(p[i])));
			p = reinterpret_cast<const uint8_t *>(ulaw.data());
		}
		size_t len = 4 * ((n + 2) / 3) + 1;
		text.resize(len);
		if (base64_encode(p, n, text.data(), &len))
			return;
		text.resize(len);
	} catch (...) {
		return;
	}
	for (struct le *le = c->act->streams.head; le; le = le->next)
		send_stream_to_websocket(
			static_cast<struct stream_action *>(le->data),
			text.c_str(), "INBOUND");
}

void stream_dtmf(struct call *c, int event)
{
	if (!c)
		return;
	const int digit = telev_code2digit(event);
	if (digit < 0)
		return;
	for (struct le *le = c->act->streams.head; le; le = le->next) {
		auto *s = static_cast<struct stream_action *>(le->data);
		if (!s->connected)
			continue;
		(void)ws_client_send(s->conn,
				     "{\"event\":\"dtmf\",\"streamId\":\"%s\","
				     "\"dtmf\":{\"digit\":\"%c\"}}",
				     s->sid, digit);
	}
}

/* ---- closing --------------------------------------------------------- */

/*
 * The server or the network ended the connection. A stream asks for the
 * next action once: a send-only one did when it began connecting; a
 * two-way one does when it never got connected, or when the switch ended
 * it for a frame it does not take; a two-way stream that the server ends
 * after it was connected leaves the call to the script.
 */
static void stream_close_handler(int err, void *arg) noexcept
{
	auto *s = static_cast<struct stream_action *>(arg);
	s->end = true;
	const bool was = s->connected;
	const bool refused = was && (err == EOVERFLOW || err == EPROTO);
	s->err = was && err > 0;
	s->connected = false;
	if (refused)
		DEBUG_WARNING(
			"%s: stream server sent %s, closing\n", s->call_id,
			err == EOVERFLOW ? "a frame over the size limit"
					 : "a frame that breaks the protocol");
	re_printf("websock disconnected \n");
	DEBUG_INFO("%s: stream %s closed (%m)\n", s->call_id, s->url, err);
	if (s->direction == 1 && (!was || refused))
		get_action(s->call_id);
	stream_release(s);
}

void stream_close(void)
{
	streamq = static_cast<struct mqueue *>(mem_deref(streamq));
	stream_tls = static_cast<struct tls *>(mem_deref(stream_tls));
	stream_dnsc = static_cast<struct dnsc *>(mem_deref(stream_dnsc));
	live_streams.clear();
}

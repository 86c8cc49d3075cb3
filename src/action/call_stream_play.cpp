/*
 * The stream action's other half: the server's audio into the call. A
 * two-way stream appends the server's "media" to its stream file, which
 * its pacing thread sends into the call a frame every 20 ms; "mark"
 * events are echoed once the audio before them has been sent, and
 * "clear" drops what is still queued. Main thread, except stream_thread.
 */
#include <re.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include "call/call.h"
#include "call/call_send.h"
#include "action/call_stream_internal.h"
#include "audio/codec.h"
#include "audio/g711.h"
#include "audio/recorder.h"
#include "websocket/ws_client.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"

#define DEBUG_MODULE "call_stream"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

static void stream_echo_mark(struct stream_action *s, const std::string &n)
{
	(void)ws_client_send(s->conn,
			     "{\"event\":\"mark\",\"streamId\":\"%s\","
			     "\"mark\":{\"name\":\"%H\"}}",
			     s->sid, cxx::json_str, n.c_str());
}

/* Echo the marks whose audio has been sent, in order; all of them when
 * everything queued was dropped. */
static void stream_echo_marks(struct stream_action *s)
{
	std::deque<stream_mark> due;
	{
		std::scoped_lock lk(s->l);
		while (!s->marks.empty() &&
		       s->marks.front().offset <= s->bytes_read) {
			due.push_back(std::move(s->marks.front()));
			s->marks.pop_front();
		}
	}
	for (const auto &m : due)
		stream_echo_mark(s, m.name);
}

void streamq_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)arg;
	auto it = live_streams.find(reinterpret_cast<uintptr_t>(data));
	if (it == live_streams.end())
		return; /* released meanwhile */
	struct stream_action *s = it->second;
	s->mark_due = false;
	try {
		stream_echo_marks(s);
	} catch (...) {
	}
}

/* Append the server's µ-law in the call's codec, in whole 2-byte units. */
static void stream_append(struct stream_action *s, const char *b64, size_t len)
{
	std::string audio;
	try {
		audio.resize(len * 3 / 4 + 1);
	} catch (...) {
		return;
	}
	size_t n = audio.size();
	if (base64_decode(b64, len, reinterpret_cast<uint8_t *>(audio.data()),
			  &n)) {
		DEBUG_INFO("%s: stream media payload is no base64\n",
			   s->call_id);
		return;
	}
	n &= ~size_t{1};
	if (s->codec == CODEC_PCMA) {
		for (size_t i = 0; i < n; ++i)
			audio[i] = static_cast<char>(
				g711_linear2alaw(g711_ulaw2linear(
					static_cast<uint8_t>(audio[i]))));
	}
	std::scoped_lock lk(s->l);
	if (!s->sf || n == 0)
		return;
	if (fseek(s->sf, 0, SEEK_END) ||
	    fwrite(audio.data(), 1, n, s->sf) != n) {
		DEBUG_WARNING("%s: stream file write failed\n", s->call_id);
		/* What was cut off is not counted: the thread reads up to
		 * the counted end only. */
		return;
	}
	s->bytes_written += n;
}

static void stream_mark(struct stream_action *s, const struct odict *m)
{
	const char *name = cxx::odict_str(m, "name");
	std::string n = name ? name : "";
	{
		std::scoped_lock lk(s->l);
		if (s->thr_start && s->bytes_read < s->bytes_written) {
			s->marks.push_back({s->bytes_written, std::move(n)});
			return;
		}
	}
	stream_echo_mark(s, n); /* nothing before it waits to be sent */
}

static void stream_clear(struct stream_action *s)
{
	{
		std::scoped_lock lk(s->l);
		s->bytes_read = s->bytes_written;
	}
	stream_echo_marks(s);
}

void stream_recv_handler(bool text, const uint8_t *p, size_t n,
			 void *arg) noexcept
{
	auto *s = static_cast<struct stream_action *>(arg);
	(void)text; /* JSON in either kind of frame */
	if (s->direction != 1)
		return;
	struct odict *o = nullptr;
	if (cxx::json_decode_object(&o, reinterpret_cast<const char *>(p),
				    n)) {
		re_printf("stream json decode failed \n");
		return;
	}
	const char *event = cxx::odict_str(o, "event");
	try {
		if (event && !std::strcmp(event, "media")) {
			const struct odict_entry *m = odict_lookup(o, "media");
			const char *pl =
				m && m->type == ODICT_OBJECT
					? cxx::odict_str(m->u.odict, "payload")
					: nullptr;
			if (pl)
				stream_append(s, pl, std::strlen(pl));
		} else if (event && !std::strcmp(event, "clear")) {
			stream_clear(s);
		} else if (event && !std::strcmp(event, "mark")) {
			const struct odict_entry *m = odict_lookup(o, "mark");
			stream_mark(s, m && m->type == ODICT_OBJECT
					       ? m->u.odict
					       : nullptr);
		} else {
			re_printf("stream event media not found \n");
		}
	} catch (...) {
	}
	mem_deref(o);
}

/*
 * Pacing thread of a two-way stream: every 20 ms on an absolute clock, the
 * next 160 bytes of the stream file go into the call as one packet, its
 * timestamp 160 after the previous packet's. A partial frame waits for
 * more audio, unless a mark follows it: then it is sent padded with
 * silence, so that the mark is not held back. The call outlives the
 * thread: its streams are released, and this joined, before its media.
 */
void stream_thread(std::stop_token stop, struct stream_action *s) noexcept
{
	using clock = std::chrono::steady_clock;
	const auto period = std::chrono::milliseconds(STREAM_PTIME_MS);
	struct call *c = s->call;
	struct mbuf *mb = s->pkt;
	const uint8_t silence = s->codec == CODEC_PCMA ? 0xd5 : 0xff;
	uint32_t ts = rand_u32();
	auto next = clock::now();
	std::unique_lock lk(s->l);

	while (!stop.stop_requested() && !s->end && !c->destroy) {
		uint8_t *frame = mb->buf + STREAM_HDR;
		size_t n = static_cast<size_t>(std::min<uint64_t>(
			s->bytes_written - s->bytes_read, STREAM_FRAME));
		bool flush = n > 0 && n < STREAM_FRAME && !s->marks.empty() &&
			     s->marks.front().offset <= s->bytes_read + n;
		if (n == STREAM_FRAME || flush) {
			if (fseeko(s->sf, static_cast<off_t>(s->bytes_read),
				   SEEK_SET) ||
			    fread(frame, 1, n, s->sf) != n)
				n = 0;
			s->bytes_read += n;
		} else {
			n = 0;
		}
		bool due = !s->marks.empty() &&
			   s->marks.front().offset <= s->bytes_read;
		lk.unlock();

		if (n) {
			std::memset(frame + n, silence, STREAM_FRAME - n);
			mb->pos = STREAM_HDR;
			mb->end = STREAM_HDR + STREAM_FRAME;
			(void)call_rtp_send(c, false, false, s->codec, ts, mb);
			ts += STREAM_FRAME;
			if (s->recorder) {
				int16_t pcm[STREAM_FRAME];
				for (size_t i = 0; i < STREAM_FRAME; ++i)
					pcm[i] = s->codec == CODEC_PCMA
							 ? g711_alaw2linear(
								   frame[i])
							 : g711_ulaw2linear(
								   frame[i]);
				recorder_write_buffer(s->recorder, pcm,
						      STREAM_FRAME, true);
			}
		}
		if (due && !s->mark_due.exchange(true) &&
		    mqueue_push(streamq, 0,
				reinterpret_cast<void *>(
					static_cast<uintptr_t>(s->serial))))
			s->mark_due = false;

		next += period;
		auto now = clock::now();
		if (now - next > std::chrono::milliseconds(STREAM_MAX_LAG_MS))
			next = now;
		lk.lock();
		s->cv.wait_until(lk, stop, next, [] { return false; });
	}
}

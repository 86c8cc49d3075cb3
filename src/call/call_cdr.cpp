/*
 * Call records: one JSON line per ended call, appended to
 * logs/cdr_<UTC date>.jsonl with a single write, so that lines of
 * concurrent writers never interleave and a reader never sees half a
 * line. Main thread, from the call's release.
 */
#include <re.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include "call/call.h"
#include "call/call_internal.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"

#define DEBUG_MODULE "call_cdr"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* A UNIX time, or null for an event that did not happen. */
static int time_print(struct re_printf *pf, void *arg)
{
	time_t t = *static_cast<const time_t *>(arg);
	return t ? re_hprintf(pf, "%lld", static_cast<long long>(t))
		 : re_hprintf(pf, "null");
}

static int cause_print(struct re_printf *pf, void *arg)
{
	auto *c = static_cast<const struct call *>(arg);
	if (c->end_cause)
		return re_hprintf(pf, "%s", c->end_cause);
	return re_hprintf(pf, "%d", c->end_code);
}

static int recordings_print(struct re_printf *pf, void *arg)
{
	auto *c = static_cast<const struct call *>(arg);
	int err = 0;
	bool first = true;
	for (const std::string &r : c->recordings) {
		err |= re_hprintf(pf, "%s\"%H\"", first ? "" : ",",
				  cxx::json_str, r.c_str());
		first = false;
	}
	return err;
}

/* A call id, or null for none. */
static int id_print(struct re_printf *pf, void *arg)
{
	auto *id = static_cast<const std::string *>(arg);
	return id->empty()
		       ? re_hprintf(pf, "null")
		       : re_hprintf(pf, "\"%H\"", cxx::json_str, id->c_str());
}

static int cdr_print(struct mbuf *mb, const struct call *c, bool established)
{
	const struct call_time &t = c->call_time;
	/* An inbound call rings from its INVITE: 180 goes out at once. */
	time_t ringing = c->uac ? t.ringing_time : t.connect_time;
	time_t answer = established ? t.establish_time : 0;
	time_t end = t.disconnect_time;
	long long duration = end - t.connect_time;
	long long talk = answer ? end - answer : 0;
	std::string from = c->caller_id ? c->caller_id : "";
	if (!c->uac && c->msg && pl_isset(&c->msg->from.uri.user))
		from = std::string(c->msg->from.uri.user.p,
				   c->msg->from.uri.user.l);
	const char *sip_id = c->sip_call_id.c_str();
	std::string in_id;
	if (!c->uac && c->msg) {
		in_id.assign(c->msg->callid.p, c->msg->callid.l);
		sip_id = in_id.c_str();
	}
	const uint32_t jitter_us =
		c->rx.jitter_us.load(std::memory_order_relaxed);
	/* A leg never bridged names the call it was placed for, if any. */
	const std::string &dial = c->partner_call_id.empty()
					  ? c->parent_call_id
					  : c->dial_call_id;
	return mbuf_printf(
		mb,
		"{\"call_id\":\"%H\",\"sip_call_id\":\"%H\","
		"\"direction\":\"%s\",\"from\":\"%H\",\"to\":\"%H\","
		"\"channel\":\"%H\",\"channel_id\":%d,"
		"\"connect_time\":%H,\"ringing_time\":%H,\"answer_time\":%H,"
		"\"end_time\":%H,\"duration\":%lld,\"talk_duration\":%lld,"
		"\"hangup_side\":\"%s\",\"cause\":\"%H\",\"codec\":%s%s%s,"
		"\"srtp\":%s,"
		"\"rtp\":{\"in\":{\"packets\":%llu,\"lost\":%llu,"
		"\"jitter_ms\":%u.%03u},\"out\":{\"packets\":%llu}},"
		"\"rtp_dropped\":%llu,\"recordings\":[%H],"
		"\"partner_call_id\":%H,\"dial_call_id\":%H,"
		"\"bridge_time\":%H,\"bridge_answer_time\":%H}\n",
		cxx::json_str, c->call_id, cxx::json_str, sip_id,
		c->uac ? "outbound" : "inbound", cxx::json_str, from.c_str(),
		cxx::json_str, c->to.c_str(), cxx::json_str, c->locationstr,
		c->channel_id, time_print, &t.connect_time, time_print,
		&ringing, time_print, &answer, time_print, &end, duration,
		talk, c->end_remote ? "remote" : "local", cause_print, c,
		c->codec ? "\"" : "", c->codec ? c->codec : "null",
		c->codec ? "\"" : "", c->srtp_on ? "true" : "false",
		static_cast<unsigned long long>(c->rx.packets.load()),
		static_cast<unsigned long long>(c->rx.lost.load()),
		jitter_us / 1000, jitter_us % 1000,
		static_cast<unsigned long long>(c->rtp_sent.load()),
		static_cast<unsigned long long>(c->rtp_dropped.load()),
		recordings_print, c, id_print, &c->partner_call_id, id_print,
		&dial, time_print, &c->bridge_time, time_print,
		&c->bridge_answer_time);
}

void call_cdr_bridge(struct call *c, struct call *p, bool linked,
		     const char *joining, bool up)
{
	struct call *legs[2] = {c, p};
	const time_t now = time(NULL);
	if (linked) {
		try {
			const std::string dial = joining ? joining : "";
			for (int i = 0; i < 2; ++i) {
				const char *other = legs[1 - i]->call_id;
				legs[i]->partner_call_id = other ? other : "";
				legs[i]->dial_call_id = dial;
				legs[i]->bridge_time = now;
				legs[i]->bridge_answer_time = 0;
			}
		} catch (...) {
			DEBUG_WARNING(
				"%s: bridge not noted for the call record\n",
				c->call_id);
		}
	}
	if (!up)
		return;
	for (struct call *x : legs)
		if (!x->bridge_answer_time)
			x->bridge_answer_time = now;
}

void call_cdr_write(const struct call *c, bool established)
{
	struct mbuf *mb = mbuf_alloc(1024);
	if (!mb)
		return;
	int err = 0;
	try {
		err = cdr_print(mb, c, established);
	} catch (...) {
		err = ENOMEM;
	}
	char file[64];
	struct tm tm;
	time_t now = time(NULL);
	if (!err &&
	    (!gmtime_r(&now, &tm) ||
	     !strftime(file, sizeof(file), "logs/cdr_%Y-%m-%d.jsonl", &tm)))
		err = EINVAL;
	if (err) {
		DEBUG_WARNING("%s: call record not written (%m)\n", c->call_id,
			      err);
		mem_deref(mb);
		return;
	}
	int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
	ssize_t n = -1;
	if (fd >= 0) {
		n = write(fd, mb->buf, mb->end);
		if (n < 0)
			err = errno;
		close(fd);
	} else {
		err = errno;
	}
	if (n != static_cast<ssize_t>(mb->end))
		DEBUG_WARNING("%s: call record not written to %s (%m)\n",
			      c->call_id, file, err);
	mem_deref(mb);
}

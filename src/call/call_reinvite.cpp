/*
 * Overlapping re-INVITEs (RFC 3261, 14.2): the dialogs with a re-INVITE
 * answered 2xx whose ACK has not come, and the 500 with Retry-After that
 * a later re-INVITE of such a dialog is answered with (see
 * call_reinvite.h). Main thread only.
 */
#include <re.h>
#include <string>
#include <unordered_map>
#include "call/call.h"
#include "call/call_internal.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* Calls with a re-INVITE whose ACK is awaited, by Call-ID and the
 * switch's own tag (a call that dials the switch shares its Call-ID with
 * the leg it reaches). */
static std::unordered_map<std::string, struct call *> reinvite_pending;

static std::string dialog_key(const struct sip_msg *msg)
{
	std::string key(msg->callid.p, msg->callid.l);
	key += '\n';
	key.append(msg->to.tag.p, msg->to.tag.l);
	return key;
}

void call_reinvite_answered(struct call *c, const struct sip_msg *msg)
{
	if (!c || !msg || !pl_isset(&msg->to.tag))
		return;
	try {
		std::string key = dialog_key(msg);
		call_reinvite_forget(c);
		reinvite_pending[key] = c;
		c->reinvite_key = std::move(key);
		c->reinvite_unacked = true;
		c->reinvite_cseq = msg->cseq.num;
	} catch (...) {
		/* Unnoted, a crossing re-INVITE is answered as before. */
	}
}

void call_reinvite_forget(struct call *c)
{
	if (!c || !c->reinvite_unacked)
		return;
	auto it = reinvite_pending.find(c->reinvite_key);
	if (it != reinvite_pending.end() && it->second == c)
		reinvite_pending.erase(it);
	c->reinvite_unacked = false;
	c->reinvite_key.clear();
}

bool call_reinvite_check(const struct sip_msg *msg)
{
	if (reinvite_pending.empty() || !msg || !pl_isset(&msg->to.tag))
		return false;
	const bool ack = !pl_strcmp(&msg->met, "ACK");
	if (!ack && pl_strcmp(&msg->met, "INVITE"))
		return false;
	struct call *c = nullptr;
	try {
		auto it = reinvite_pending.find(dialog_key(msg));
		if (it == reinvite_pending.end())
			return false;
		c = it->second;
	} catch (...) {
		return false;
	}
	if (ack) {
		if (msg->cseq.num == c->reinvite_cseq)
			call_reinvite_forget(c);
		return false;
	}
	/* A resend of the answered one is libre's to answer again. */
	if (msg->cseq.num <= c->reinvite_cseq)
		return false;
	DEBUG_INFO("%s: re-INVITE %u before the ACK of %u\n", c->call_id,
		   msg->cseq.num, c->reinvite_cseq);
	(void)sip_treplyf(NULL, NULL, sip, msg, false, 500,
			  "Server Internal Error",
			  "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
			  1 + rand_u32() % 10);
	return true;
}

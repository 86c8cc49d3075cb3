/*
 * What a control client of the WebSocket user agent sends: a JSON action
 * (REGISTER, CALL, ACCEPT, DTMF, HANGUP or anything else). The first byte
 * picks the use:
 *   0: the rest is an action; an accepted one must have what its SIP
 *      requests are built from (a usable user and host, a known verb);
 *   1: the rest is an allowed-destination entry, matched against the
 *      target of a fixed registration URL and of one the entry names;
 *   2: the rest is an action handed to the agent as a connected client's
 *      would be (no stack is running: each is refused and told).
 */
#include <re.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxx/json.h"
#include "websocket/sip_ua.h"
#include "websocket/sip_ua_action.h"
#include "websocket/sip_ua_internal.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	/* The agent prints each action it gets. */
	if (!freopen("/dev/null", "w", stdout))
		abort();
	return 0;
}

static void check_action(const char *text, size_t n)
{
	struct odict *o = nullptr;
	if (cxx::json_decode_object(&o, text, n))
		return;
	struct ua_action a;
	const char *why = sip_ua_action_parse(o, &a);
	if (!a.name)
		abort();
	if (!why) {
		switch (a.verb) {
		case UA_REGISTER:
			if (a.target.host.empty() || !a.target.port ||
			    !sip_ua_user_ok(a.user.c_str()) || !a.reg_url)
				abort();
			if (a.target.tp != SIP_TRANSP_UDP &&
			    a.target.tp != SIP_TRANSP_TCP)
				abort();
			break;
		case UA_CALL:
			if (!sip_ua_user_ok(a.dest))
				abort();
			break;
		case UA_DTMF:
			if (!a.digits || std::strlen(a.digits) != 1)
				abort();
			break;
		case UA_ACCEPT:
		case UA_HANGUP:
			break;
		case UA_NONE:
			abort(); /* an unknown action is refused */
		}
	}
	mem_deref(o);
}

static void check_dest(const char *text, size_t n)
{
	std::string s(text, n);
	struct ua_dest d;
	if (!sip_ua_dest_parse(s.c_str(), &d))
		return;
	if (!d.any && (d.host.empty() || !d.port))
		abort();
	struct ua_target t;
	t.host = "127.0.0.1";
	(void)sip_ua_target_allowed(t, {d});
	/* An entry allows the target it names. */
	if (!d.any) {
		t.tp = d.tp;
		t.host = d.host;
		t.port = d.port;
		if (!sip_ua_target_allowed(t, {d}))
			abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t mode = data[0] % 3;
	const char *text = reinterpret_cast<const char *>(data + 1);
	size_t n = size - 1;
	if (mode == 0) {
		check_action(text, n);
	} else if (mode == 1) {
		check_dest(text, n);
	} else {
		struct odict *o = nullptr;
		if (!cxx::json_decode_object(&o, text, n))
			sip_ua_process_sip("fuzz", o);
		mem_deref(o);
	}
	return 0;
}

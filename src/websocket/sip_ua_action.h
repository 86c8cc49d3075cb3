/*
 * The WebSocket user agent's JSON actions, read and checked before the
 * agent acts on them, and the destinations an account may reach. No
 * state: usable from any thread.
 */
#pragma once

#include <re.h>

#include <string>
#include <vector>

enum ua_verb { UA_NONE, UA_REGISTER, UA_CALL, UA_ACCEPT, UA_DTMF, UA_HANGUP };

/* Where a registration URL sends: transport, host as written, port. */
struct ua_target {
	enum sip_transp tp = SIP_TRANSP_UDP;
	std::string host;
	uint16_t port = 5060;
};

/* One allowed destination: "udp:HOST:PORT", "tcp:HOST:PORT" or "*". */
struct ua_dest {
	bool any = false;
	enum sip_transp tp = SIP_TRANSP_UDP;
	std::string host;
	uint16_t port = 0;
};

/* An action's fields, pointing into the decoded message. */
struct ua_action {
	enum ua_verb verb = UA_NONE;
	const char *name = "ERROR"; /* the event that answers it */
	const char *reg_url = nullptr;
	std::string user; /* "user", else the user part of reg_url */
	const char *pass = nullptr;
	const char *media = nullptr; /* REGISTER: call_id/media_client_id */
	const char *dest = nullptr;
	const char *digits = nullptr;
	const char *channel_id = nullptr;
	struct ua_target target; /* REGISTER */
};

/* A media client id: letters, digits, '-', '_' and '.', not leading. */
bool sip_ua_media_id_ok(const char *id);
/* A URI user part (RFC 3261 25.1 user): nothing that breaks a header. */
bool sip_ua_user_ok(const char *user);

/*
 * Read and check a client's action: nullptr when it may go on to the
 * agent, else the reason for refusing it (a constant text that names no
 * value of the message). The action's name is set either way.
 */
const char *sip_ua_action_parse(const struct odict *msg, struct ua_action *a);

/* Parse one allowed destination; false when it is not one. */
bool sip_ua_dest_parse(const char *s, struct ua_dest *d);

/* Whether one of the destinations allows the target. */
bool sip_ua_target_allowed(const struct ua_target &t,
			   const std::vector<ua_dest> &allowed);

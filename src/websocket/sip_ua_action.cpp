/*
 * The WebSocket user agent's JSON actions: which action, its fields, and
 * whether they are fit to go into SIP requests. Nothing here is logged
 * with the message's values: a REGISTER carries a password, and a
 * registration URL may carry one too.
 */
#include <re.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cxx/json.h"
#include "websocket/sip_ua_action.h"

enum {
	UA_PASS_MAX = 256, /* digest password, in characters */
	UA_URL_MAX = 512,  /* registration URL, in characters */
	UA_ID_MAX = 64,	   /* media client id, in characters */
	UA_USER_MAX = 128, /* URI user parts, in characters */
};

static const struct {
	const char *name;
	enum ua_verb verb;
} verbs[] = {
	{"REGISTER", UA_REGISTER}, {"CALL", UA_CALL},
	{"ACCEPT", UA_ACCEPT},	   {"DTMF", UA_DTMF},
	{"HANGUP", UA_HANGUP},
};

bool sip_ua_media_id_ok(const char *id)
{
	if (!id || !*id || *id == '.' || std::strlen(id) > UA_ID_MAX)
		return false;
	for (const char *p = id; *p; ++p) {
		auto c = static_cast<unsigned char>(*p);
		if (!isalnum(c) && c != '-' && c != '_' && c != '.')
			return false;
	}
	return true;
}

bool sip_ua_user_ok(const char *user)
{
	if (!user || !*user || std::strlen(user) > UA_USER_MAX)
		return false;
	for (const char *p = user; *p; ++p) {
		auto c = static_cast<unsigned char>(*p);
		if (c == '%') {
			if (!isxdigit(static_cast<unsigned char>(p[1])) ||
			    !isxdigit(static_cast<unsigned char>(p[2])))
				return false;
			p += 2;
			continue;
		}
		if (!isalnum(c) && !std::strchr("-_.!~*'()&=+$,;?/", c))
			return false;
	}
	return true;
}

/* The URL's parameters: transport=udp or transport=tcp, nothing else. */
static int param_check(const struct pl *name, const struct pl *val,
		       void *arg) noexcept
{
	auto *t = static_cast<struct ua_target *>(arg);
	if (pl_strcasecmp(name, "transport"))
		return EINVAL;
	if (!pl_strcasecmp(val, "udp"))
		t->tp = SIP_TRANSP_UDP;
	else if (!pl_strcasecmp(val, "tcp"))
		t->tp = SIP_TRANSP_TCP;
	else
		return EINVAL;
	return 0;
}

static const char *register_parse(const struct odict *msg, struct ua_action *a)
{
	a->reg_url = cxx::odict_str(msg, "reg_url");
	const char *user = cxx::odict_str(msg, "user");
	a->pass = cxx::odict_str(msg, "pass");
	a->media = cxx::odict_str(msg, "call_id");
	if (!a->media)
		a->media = cxx::odict_str(msg, "media_client_id");

	if (!a->reg_url || !*a->reg_url ||
	    std::strlen(a->reg_url) > UA_URL_MAX)
		return "reg_url is missing or too long";
	struct pl pl;
	struct uri url;
	pl_set_str(&pl, a->reg_url);
	if (uri_decode(&url, &pl) || pl_strcasecmp(&url.scheme, "sip") ||
	    !pl_isset(&url.host))
		return "reg_url is not a sip: URI";
	/* A password in the URL would go out in the request lines. */
	if (pl_isset(&url.password) || pl_isset(&url.headers) ||
	    pl_isset(&url.path))
		return "reg_url may not carry a password or headers";
	for (size_t i = 0; i < url.host.l; ++i) {
		auto c = static_cast<unsigned char>(url.host.p[i]);
		if (!isalnum(c) && c != '.' && c != '-' && c != ':')
			return "reg_url has a bad host";
	}
	if (url.params.l &&
	    uri_params_apply(&url.params, param_check, &a->target))
		return "reg_url parameters other than transport=udp or "
		       "transport=tcp";
	try {
		a->target.host.assign(url.host.p, url.host.l);
		if (user && *user)
			a->user = user;
		else if (pl_isset(&url.user))
			a->user.assign(url.user.p, url.user.l);
	} catch (const std::bad_alloc &) {
		return "out of memory";
	}
	a->target.port = url.port ? url.port : 5060;
	if (!sip_ua_user_ok(a->user.c_str()))
		return "user is missing or not a SIP user name";
	if (a->pass && std::strlen(a->pass) > UA_PASS_MAX)
		return "pass is too long";
	if (a->media && *a->media && !sip_ua_media_id_ok(a->media))
		return "bad media client id";
	return nullptr;
}

const char *sip_ua_action_parse(const struct odict *msg, struct ua_action *a)
{
	const char *action = cxx::odict_str(msg, "action");
	a->channel_id = cxx::odict_str(msg, "channel_id");
	if (!action)
		return "no action";
	for (const auto &v : verbs) {
		if (!std::strcmp(action, v.name)) {
			a->verb = v.verb;
			a->name = v.name;
		}
	}
	switch (a->verb) {
	case UA_REGISTER:
		return register_parse(msg, a);
	case UA_CALL:
		a->dest = cxx::odict_str(msg, "dest");
		if (!sip_ua_user_ok(a->dest))
			return "dest is missing or not a SIP user name";
		if (a->channel_id && *a->channel_id &&
		    !sip_ua_media_id_ok(a->channel_id))
			return "bad media client id";
		return nullptr;
	case UA_DTMF:
		a->digits = cxx::odict_str(msg, "digits");
		if (!a->digits || std::strlen(a->digits) != 1 ||
		    !std::strchr("0123456789*#ABCD", *a->digits))
			return "digits is not one DTMF digit";
		return nullptr;
	case UA_ACCEPT:
	case UA_HANGUP:
		return nullptr;
	case UA_NONE:
		break;
	}
	return "unknown action";
}

bool sip_ua_dest_parse(const char *s, struct ua_dest *d)
{
	if (!s)
		return false;
	if (!std::strcmp(s, "*")) {
		d->any = true;
		return true;
	}
	const char *colon = std::strchr(s, ':');
	const char *last = std::strrchr(s, ':');
	if (!colon || last == colon)
		return false;
	std::string tp(s, colon);
	if (!str_casecmp(tp.c_str(), "udp"))
		d->tp = SIP_TRANSP_UDP;
	else if (!str_casecmp(tp.c_str(), "tcp"))
		d->tp = SIP_TRANSP_TCP;
	else
		return false;
	char *end = nullptr;
	long port = std::strtol(last + 1, &end, 10);
	if (!last[1] || *end || port < 1 || port > 65535)
		return false;
	const char *host = colon + 1;
	size_t hl = static_cast<size_t>(last - host);
	if (hl > 1 && host[0] == '[' && host[hl - 1] == ']') {
		++host;
		hl -= 2;
	}
	if (!hl)
		return false;
	d->host.assign(host, hl);
	d->port = static_cast<uint16_t>(port);
	return true;
}

bool sip_ua_target_allowed(const struct ua_target &t,
			   const std::vector<ua_dest> &allowed)
{
	for (const ua_dest &d : allowed) {
		if (d.any)
			return true;
		if (d.tp == t.tp && d.port == t.port &&
		    !str_casecmp(d.host.c_str(), t.host.c_str()))
			return true;
	}
	return false;
}

/*
 * The WebSocket user agent's reading of a client's actions and of the
 * operator's allowed destinations: what may go into SIP requests, and
 * where they may go.
 */
#include <gtest/gtest.h>
#include <re.h>

#include <string>
#include <vector>

#include "cxx/json.h"
#include "websocket/sip_ua_action.h"

namespace
{

/* The refusal of a JSON action ("" when it is taken). */
std::string parse(const char *json, struct ua_action *a)
{
	struct odict *o = nullptr;
	if (cxx::json_decode_object(&o, json))
		return "<no json>";
	const char *why = sip_ua_action_parse(o, a);
	mem_deref(o);
	return why ? why : "";
}

TEST(sip_ua_action, registration_urls)
{
	struct {
		const char *url;
		bool ok;
		const char *host;
		uint16_t port;
		enum sip_transp tp;
	} cases[] = {
		{"sip:127.0.0.1", true, "127.0.0.1", 5060, SIP_TRANSP_UDP},
		{"sip:127.0.0.1:5070", true, "127.0.0.1", 5070,
		 SIP_TRANSP_UDP},
		{"sip:1000@pbx.example:5070;transport=TCP", true,
		 "pbx.example", 5070, SIP_TRANSP_TCP},
		{"sip:h:1;transport=udp", true, "h", 1, SIP_TRANSP_UDP},
		{"sip:h;transport=tls", false, "", 0, SIP_TRANSP_UDP},
		{"sip:h;maddr=10.0.0.1", false, "", 0, SIP_TRANSP_UDP},
		{"sip:h;lr", false, "", 0, SIP_TRANSP_UDP},
		{"sip:1000:secret@h", false, "", 0, SIP_TRANSP_UDP},
		{"sip:h?X=y", false, "", 0, SIP_TRANSP_UDP},
		{"sips:h", false, "", 0, SIP_TRANSP_UDP},
		{"http://h/", false, "", 0, SIP_TRANSP_UDP},
		{"", false, "", 0, SIP_TRANSP_UDP},
	};
	for (const auto &c : cases) {
		std::string json =
			std::string("{\"action\":\"REGISTER\","
				    "\"user\":\"u1\",\"reg_url\":\"") +
			c.url + "\"}";
		struct ua_action a;
		std::string why = parse(json.c_str(), &a);
		EXPECT_EQ(why.empty(), c.ok) << c.url << ": " << why;
		EXPECT_STREQ(a.name, "REGISTER");
		if (!c.ok)
			continue;
		EXPECT_EQ(a.target.host, c.host) << c.url;
		EXPECT_EQ(a.target.port, c.port) << c.url;
		EXPECT_EQ(a.target.tp, c.tp) << c.url;
	}
}

TEST(sip_ua_action, actions_and_their_fields)
{
	struct {
		const char *json, *name;
		bool ok;
	} cases[] = {
		{"{\"action\":\"REGISTER\",\"reg_url\":\"sip:1000@h\"}",
		 "REGISTER", true}, /* the user is the URL's */
		{"{\"action\":\"REGISTER\",\"reg_url\":\"sip:h\"}", "REGISTER",
		 false}, /* no user at all */
		{"{\"action\":\"CALL\",\"dest\":\"100\"}", "CALL", true},
		{"{\"action\":\"CALL\",\"dest\":\"a b\"}", "CALL", false},
		{"{\"action\":\"CALL\",\"dest\":\"1\",\"channel_id\":\"../"
		 "x\"}",
		 "CALL", false},
		{"{\"action\":\"DTMF\",\"digits\":\"#\"}", "DTMF", true},
		{"{\"action\":\"DTMF\",\"digits\":\"12\"}", "DTMF", false},
		{"{\"action\":\"DTMF\",\"digits\":\"x\"}", "DTMF", false},
		{"{\"action\":\"ACCEPT\"}", "ACCEPT", true},
		{"{\"action\":\"HANGUP\"}", "HANGUP", true},
		{"{\"action\":\"register\"}", "ERROR", false},
		{"{\"action\":7}", "ERROR", false},
		{"{}", "ERROR", false},
	};
	for (const auto &c : cases) {
		struct ua_action a;
		std::string why = parse(c.json, &a);
		EXPECT_EQ(why.empty(), c.ok) << c.json << ": " << why;
		EXPECT_STREQ(a.name, c.name) << c.json;
	}
	struct ua_action a;
	ASSERT_EQ(parse("{\"action\":\"REGISTER\",\"reg_url\":\"sip:1000@h\"}",
			&a),
		  "");
	EXPECT_EQ(a.user, "1000");
}

TEST(sip_ua_action, allowed_destinations)
{
	std::vector<ua_dest> allowed;
	for (const char *s : {"udp:127.0.0.1:5060", "tcp:PBX.example:5070",
			      "tcp:[::1]:5061"}) {
		ua_dest d;
		ASSERT_TRUE(sip_ua_dest_parse(s, &d)) << s;
		allowed.push_back(d);
	}
	for (const char *s :
	     {"", "127.0.0.1:5060", "tls:h:5061", "udp:h", "udp::5060",
	      "udp:h:0", "udp:h:65536", "udp:h:5x", "udp:h:"}) {
		ua_dest d;
		EXPECT_FALSE(sip_ua_dest_parse(s, &d)) << s;
	}
	struct {
		enum sip_transp tp;
		const char *host;
		uint16_t port;
		bool ok;
	} cases[] = {
		{SIP_TRANSP_UDP, "127.0.0.1", 5060, true},
		{SIP_TRANSP_TCP, "127.0.0.1", 5060, false},
		{SIP_TRANSP_UDP, "127.0.0.1", 5061, false},
		{SIP_TRANSP_UDP, "127.0.0.2", 5060, false},
		{SIP_TRANSP_TCP, "pbx.EXAMPLE", 5070, true},
		{SIP_TRANSP_TCP, "::1", 5061, true},
	};
	for (const auto &c : cases) {
		ua_target t;
		t.tp = c.tp;
		t.host = c.host;
		t.port = c.port;
		EXPECT_EQ(sip_ua_target_allowed(t, allowed), c.ok) << c.host;
	}
	ua_dest any;
	ASSERT_TRUE(sip_ua_dest_parse("*", &any));
	ua_target t;
	t.host = "203.0.113.9";
	EXPECT_TRUE(sip_ua_target_allowed(t, {any}));
	EXPECT_FALSE(sip_ua_target_allowed(t, {}));
}

} // namespace

/*
 * Unknown configuration keys: a warning for each, naming it and the known
 * key it most likely stands for, once at start-up.
 */
#include <re.h>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>
#include "core/config_keys.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "config"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/*
 * Every key some module reads (grep the configure and init functions for
 * odict_str, odict_int and odict_lookup on the configuration). A module
 * that reads a new key adds it here and to the README's settings table.
 */
static const char *const known_keys[] = {
	/* control API (varnock.cpp) */
	"http_listen",
	"http_allowed_origins",
	"http_allowed_hosts",
	/* script runner (luacall.cpp), store (memstore.cpp, redis.cpp) */
	"script_timeout",
	"script_memory_max",
	"script_threads",
	"script_get_threads",
	"script_websocket_threads",
	"script_preload",
	"store_key_max",
	"store_value_max",
	"store_size_max",
	"redis-config",
	/* script HTTP client (curl_cli.cpp), FastAGI (fastagi.cpp) */
	"http_timeout",
	"http_body_max",
	"http_download_max",
	"curl_max_redirects",
	"http_default_user",
	"http_default_password",
	"fastagi_timeout",
	/* WebSocket server (websock.cpp), metrics (metrics.cpp) */
	"websocket_max_clients",
	"websocket_max_message",
	"websocket_max_waiting",
	"websocket_max_per_source",
	"websocket_idle_timeout",
	"websocket_max_pings",
	/* WebSocket user agent (sip_ua*.cpp) */
	"ua_destinations",
	"ua_actions_per_second",
	"ua_call_unregistered",
	"ua_address",
	"metrics_path",
	/* SIP stack and engine (call_stack.cpp, engine.cpp), calls (call.cpp,
	 * call_action.cpp) */
	"udp_listen",
	"tcp_listen",
	"tls_listen",
	/* TLS certificate and trust store (sip/call_tls.cpp) */
	"tls_cert",
	"tls_key",
	"tls_ca_file",
	"rtp_start",
	"rtp_end",
	"stun_server",
	"shutdown_drain",
	"max_call_duration",
	"action_loop_max",
	"dial_max_legs",
	"srtp",
	"srtp_tls",
	"action_backoff_ms",
	/* registrar and trunks (channel.cpp) */
	"max_channels",
	"trunk_default_password",
};

bool config_key_known(const char *key)
{
	if (!key)
		return false;
	return std::any_of(
		std::begin(known_keys), std::end(known_keys),
		[key](const char *k) { return std::strcmp(k, key) == 0; });
}

/* Edit distance of two short texts (insert, delete, replace, swap). */
static size_t distance(std::string_view a, std::string_view b)
{
	std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1),
		cur(b.size() + 1);
	for (size_t j = 0; j <= b.size(); j++)
		prev[j] = j;
	for (size_t i = 1; i <= a.size(); i++) {
		cur[0] = i;
		for (size_t j = 1; j <= b.size(); j++) {
			size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
			cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1,
					   prev[j - 1] + cost});
			if (i > 1 && j > 1 && a[i - 1] == b[j - 2] &&
			    a[i - 2] == b[j - 1])
				cur[j] = std::min(cur[j], prev2[j - 2] + 1);
		}
		std::swap(prev2, prev);
		std::swap(prev, cur);
	}
	return prev[b.size()];
}

/* The known key within two edits of key, if there is one. */
static const char *nearest_key(const char *key)
{
	std::string_view k = key;
	if (k.size() > 64)
		return nullptr;
	const char *best = nullptr;
	size_t best_d = 3;
	for (const char *known : known_keys) {
		size_t d = distance(k, known);
		if (d < best_d) {
			best_d = d;
			best = known;
		}
	}
	return best;
}

void config_keys_check(const struct odict *conf)
{
	if (!conf)
		return;
	try {
		for (struct le *le = conf->lst.head; le; le = le->next) {
			auto *e = static_cast<const struct odict_entry *>(
				le->data);
			if (config_key_known(e->key))
				continue;
			const char *near = nearest_key(e->key);
			if (near)
				DEBUG_WARNING(
					"unknown configuration key \"%H\" "
					"ignored (did you mean \"%s\"?)\n",
					cxx::log_esc, e->key, near);
			else
				DEBUG_WARNING(
					"unknown configuration key \"%H\" "
					"ignored\n",
					cxx::log_esc, e->key);
		}
	} catch (const std::bad_alloc &) {
		DEBUG_WARNING("configuration keys not checked: no memory\n");
	}
}

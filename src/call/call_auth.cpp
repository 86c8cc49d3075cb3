/*
 * The credentials a call answers its far end's challenges with (see
 * call_internal.h). Main thread only.
 */
#include <re.h>
#include "call/call.h"
#include "call/call_internal.h"
#include "registrar/channel.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/*
 * Credentials a call may answer a challenge with: a trunk's, and only for
 * the trunk's own realm (learned when its registration was challenged,
 * else its host), never for whatever realm a far end names. The session
 * holds its own reference, so that a BYE challenged after the call is
 * gone still finds them.
 */
struct call_auth {
	char *user;  /* owned */
	char *pass;  /* owned */
	char *realm; /* owned */
};

static void call_auth_destructor(void *arg) noexcept
{
	auto *a = static_cast<struct call_auth *>(arg);
	mem_deref(a->user);
	mem_deref(a->pass);
	mem_deref(a->realm);
}

int call_auth_alloc(struct call_auth **ap, const struct sip_channel *ch)
{
	if (!ch->password || !pl_isset(&ch->url.user))
		return 0;
	auto *a = static_cast<struct call_auth *>(
		mem_zalloc(sizeof(struct call_auth), call_auth_destructor));
	if (!a)
		return ENOMEM;
	int err = pl_strdup(&a->user, &ch->url.user);
	err |= str_dup(&a->pass, ch->password);
	if (ch->realm)
		err |= str_dup(&a->realm, ch->realm);
	else
		err |= pl_strdup(&a->realm, &ch->url.host);
	if (err) {
		mem_deref(a);
		return ENOMEM;
	}
	*ap = a;
	return 0;
}

int auth_handler(char **user, char **pass, const char *realm,
		 void *arg) noexcept
{
	auto *a = static_cast<struct call_auth *>(arg);
	*user = nullptr;
	*pass = nullptr;
	if (!a || !realm || str_casecmp(realm, a->realm)) {
		DEBUG_WARNING("no credentials for realm \"%H\"\n",
			      cxx::log_esc, realm);
		return EAUTH;
	}
	int err = str_dup(user, a->user);
	err |= str_dup(pass, a->pass);
	if (err) {
		*user = static_cast<char *>(mem_deref(*user));
		*pass = static_cast<char *>(mem_deref(*pass));
	}
	return err;
}

/*
 * The SIP stack and the session socket of call_stack.cpp, for the call
 * engine's files that send and answer through them (call_internal.h, the
 * engine's start and stop): not for other modules, which hold the stack
 * they were given (channels_init) under the same name.
 */
#pragma once

#include <re.h>

/* Set up by sip_stack_alloc and sip_stack_listen, released by
 * sip_stack_close or sip_stack_destroy. */
extern struct sip *sip;		       /* owned */
extern struct sipsess_sock *sess_sock; /* owned */

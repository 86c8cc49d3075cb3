/*
 * Whether the libre at hand is the one the program's reliance on its
 * insides was checked against.
 *
 * The program replaces a few libre functions (libre_hooks.cpp) and reads
 * a few of its private records (libre_private.h). Both were written
 * against libre 1.1.0 and hold only there: another build may lay its
 * timers, sockets or helpers out otherwise, and a replacement would then
 * corrupt timers or routing without a word. Unless the version the
 * program was built with and the one it runs with are both that one, each
 * such path gives way, with a notice at start-up:
 *
 * - timers (tmr_init, tmr_start, tmr_cancel, tmr_poll, tmr_next_timeout,
 *   tmr_get_expire, tmr_status, tmr_debug): libre's own list, reached
 *   through dlsym(RTLD_NEXT), arguments passed on untouched;
 * - sip_dialog_route: libre's own (in-dialog requests go to the remote
 *   target, not down the peer's TCP or TLS connection);
 * - sip_msg_decode, http_msg_decode: libre's own, without the repairs
 *   (branchless Via, bad Content-Length; the early 413 for refused
 *   uploads);
 * - UDP sockets read in batches (SIP and relayed RTP): left to libre's
 *   reader, one datagram at a time;
 * - SRTP: a refused packet's changes to libre's streams stay (a stream
 *   made for its source, a roll-over counter it moved).
 *
 * tmr_jiffies, rand_bytes, rand_u32, re_regex and the dbg_* functions
 * stay the program's: they depend only on their public signatures, not on
 * any record of libre's. There is no switch that refuses to start: every
 * path above has libre's own behaviour to fall back on.
 *
 * VARNOCK_TEST_LIBRE_VERSION in the environment makes the check see that
 * version in place of the library's (for tests of the fallbacks).
 */
#pragma once

struct udp_sock;

/* The version the program's copies and replacements were checked with. */
#define LIBRE_VERIFIED_VERSION "1.1.0"

/* True when libre is the verified version at build and at run time;
 * decided once, on first use, from any thread. */
bool libre_verified(void);
/* Log what gives way, when libre_verified() is false; once. */
void libre_check_report(void);
/* Whether the helpers of us look like the program's copy of libre's
 * helper record (and libre is verified): a helper registered for the test
 * is read back through the copy. Probed once per process. */
bool libre_udp_helpers_ok(struct udp_sock *us);

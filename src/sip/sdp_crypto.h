/*
 * SDES keys of SRTP (RFC 4568, "a=crypto"): the reading of the far end's
 * lines, the choice of the one to answer, and the writing of the switch's
 * own lines with fresh keys. The readers are pure functions of their
 * arguments, so that they can be tested and fuzzed alone.
 *
 * An attribute value reads
 *   tag 1*WSP crypto-suite 1*WSP key-params *(1*WSP session-param)
 * with key-params "inline:" base64(master key || master salt), then an
 * optional "|" lifetime ("2^n" or decimal) and an optional "|" MKI
 * ("value:length"), several of them joined by ";" (RFC 4568, 9.1, 9.2).
 *
 * Keys are secrets: no log line prints one. A line is named in logs by
 * its tag and its suite (sdp_crypto's tag and suite_name), which the
 * reader keeps even for a line it refuses.
 */
#pragma once

#include <re.h>
#include <cstddef>
#include <cstdint>

/* The suites the switch protects media with (RFC 4568, 6.2). */
enum sdp_crypto_suite {
	SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80,
	SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32,
	SDP_CRYPTO_UNSUPPORTED, /* a well-formed name of another suite */
};

enum {
	SDP_CRYPTO_KEY_SALT = 30, /* 128-bit master key, 112-bit salt */
	SDP_CRYPTO_KEYS_MAX = 4,  /* key-params kept of one line */
	SDP_CRYPTO_SUITE_MAX = 48 /* suite_name's size, NUL included */
};

/* Session parameters of a line (RFC 4568, 6.3), as flags. */
enum sdp_crypto_param {
	SDP_CRYPTO_UNENCRYPTED_SRTCP = 1 << 0,
	SDP_CRYPTO_UNENCRYPTED_SRTP = 1 << 1,
	SDP_CRYPTO_UNAUTHENTICATED_SRTP = 1 << 2,
	SDP_CRYPTO_KDR = 1 << 3, /* a key derivation rate other than 0 */
	SDP_CRYPTO_MANDATORY = 1
			       << 4 /* an unknown one without a leading '-' */
};

/* One key-param: a master key and salt with its lifetime and MKI. */
struct sdp_crypto_key {
	uint8_t key_salt[SDP_CRYPTO_KEY_SALT];
	uint64_t lifetime; /* packets the key may protect; 0 when not given */
	uint64_t mki;	   /* the MKI's value, when mki_len is set */
	unsigned mki_len;  /* the MKI's length in bytes, 1-128; 0 for none */
};

/* One a=crypto line. Holds keys: clear it with sdp_crypto_clear. */
struct sdp_crypto {
	uint32_t tag;
	enum sdp_crypto_suite suite;
	char suite_name[SDP_CRYPTO_SUITE_MAX]; /* as written; safe to log */
	size_t nkeys;
	struct sdp_crypto_key keys[SDP_CRYPTO_KEYS_MAX];
	unsigned params; /* enum sdp_crypto_param flags */
	const char *why; /* a refusal's reason, for the log; static text */
};

/*
 * Read one a=crypto attribute value (what follows "a=crypto:"). 0 for a
 * well-formed line of a supported suite, whose keys are then exactly
 * SDP_CRYPTO_KEY_SALT bytes of strict base64; ENOTSUP for a well-formed
 * line of another suite or key method; EINVAL otherwise. On an error,
 * c->why says what was wrong, and c->tag and c->suite_name are kept as
 * far as they were read.
 */
int sdp_crypto_decode(struct sdp_crypto *c, const char *p, size_t n);

/*
 * Whether the switch can honour a line read by sdp_crypto_decode: one key
 * without MKI (libre's SRTP carries none), encrypted and authenticated
 * SRTP, a key derivation rate of 0 and no unknown mandatory parameter.
 * 0, or ENOTSUP with c->why set.
 */
int sdp_crypto_usable(struct sdp_crypto *c);

/*
 * The far end's first line the switch can honour, of n attribute values
 * in the order of the SDP (RFC 4568, 7.1.1: the offerer's preference).
 * Each refused line gets a log line naming who (a call id), its tag, its
 * suite and the reason. 0 with *out set; ENOENT when none is usable.
 */
int sdp_crypto_choose(const struct pl *vals, size_t n, struct sdp_crypto *out,
		      const char *who);

/*
 * A line of the switch's own with tag and suite (a supported one) and a
 * fresh key from the random source the program keeps for secrets
 * (rand_bytes). 0, or EINVAL for another suite.
 */
int sdp_crypto_local(struct sdp_crypto *c, uint32_t tag,
		     enum sdp_crypto_suite suite);

/*
 * The answer's line to an offered line that sdp_crypto_usable accepted:
 * the offer's tag, suite and UNENCRYPTED_SRTCP (declared by both sides,
 * RFC 4568, 6.3.2), with a fresh key of our own.
 */
int sdp_crypto_answer(struct sdp_crypto *c, const struct sdp_crypto *offer);

/*
 * re_printf handler (%H) writing c as an attribute value, key included:
 * for the SDP body (sdp_media_set_lattr(m, false, "crypto", "%H",
 * sdp_crypto_print, c)), never for a log line.
 */
int sdp_crypto_print(struct re_printf *pf, const struct sdp_crypto *c);

/* Wipe c's keys and salts, so that no copy outlives its use. */
void sdp_crypto_clear(struct sdp_crypto *c);

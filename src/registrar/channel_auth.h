/*
 * Stateless nonces and the digest challenge of the registrar. Pure
 * functions of their arguments, so that they can be checked without a
 * network; the registrar supplies the clock, the secret and the source.
 */
#pragma once

#include <re.h>
#include <cstdint>
#include <string>

enum {
	NONCE_EXPIRES = 3600, /* seconds a nonce stays good */
	NONCE_MIN_SIZE = 33,  /* 32 hex digits of MD5, then the time */
};

/* Realm of every challenge; responses may spell it in any letter case. */
#define PROXY_REALM "Quorrin"

/*
 * MD5 over the creation time and the secret (64-bit little-endian each),
 * followed by the bytes of the source IP address, so that a nonce is only
 * good from the address it was issued to.
 */
void nonce_digest(uint8_t out[MD5_SIZE], uint64_t t, uint64_t secret,
		  const struct sa *src);

/* The nonce text: 32 hex digits of the digest, then t in lower-case hex. */
std::string nonce_make(uint64_t t, uint64_t secret, const struct sa *src);

/*
 * 0 when valid; EINVAL when malformed, EAUTH when the digest does not
 * match (forged, other address, other process), ETIMEDOUT when older
 * than expires seconds or from the future.
 */
int nonce_check(const struct pl *nonce, uint32_t expires, uint64_t now,
		uint64_t secret, const struct sa *src);

/* Header text of the 407 challenge, Content-Length and blank line included. */
std::string proxy_challenge(const std::string &nonce, bool stale);

/*
 * Whether a digest response may be checked for this request at all: 0
 * when its algorithm is MD5 (or absent, which means MD5; any letter case)
 * and its uri is the Request-URI (RFC 3261 22.4: the same text, or the
 * same URI with scheme and host in other letter case); EBADMSG when the
 * header does not decode, ENOTSUP for another algorithm, EAUTH for
 * another uri. hval is the whole Proxy-Authorization value.
 */
int digest_resp_check(const struct pl *hval, const struct pl *ruri);

/*
 * hval decoded as httpauth_digest_response_decode does, in the same pass
 * noting whether an algorithm parameter names other than MD5 (*md5 false);
 * EBADMSG when it does not decode.
 */
int digest_resp_decode(struct httpauth_digest_resp *resp, bool *md5,
		       const struct pl *hval);

/* digest_resp_check for a response digest_resp_decode has decoded. */
int digest_resp_verify(const struct httpauth_digest_resp *resp, bool md5,
		       const struct pl *ruri);

/*
 * TLS of the SIP stack: certificate files, the CA store and the
 * verification of trunks' certificates (call_tls.h says what and why).
 * Main thread only.
 */
#include <re.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "sip/call_tls.h"
#include "cxx/json.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "tls"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

using cxx::log_esc;

#define TLS_CN "Quorrin"
#define TLS_CA_DEFAULT "/etc/ssl/certs/ca-certificates.crt"

enum {
	TLS_FILE_MAX = 1 << 20, /* a certificate or key file, in bytes */
};

extern "C" struct ssl_ctx_st *tls_openssl_context(const struct tls *tls);

/* A trunk reached over TLS. */
struct tls_peer {
	const void *owner; /* no ref: the trunk clears it before it goes */
	std::string host;
	bool verify;
};

/* The next outgoing connection's name, set by the send handler of a
 * request for a trunk, taken by the connection libre opens for it. */
struct tls_pending {
	bool set;
	struct sa dst;
	const struct tcp_conn *tcp; /* no ref: the connection opened for it */
	std::string host;
	bool verify;
};

/* A request for a trunk: its handlers and argument, and the name. The
 * request holds it through its body (the first member), so it lives
 * exactly as long as the request. */
struct tls_request {
	struct mbuf mb; /* the request's body; first member */
	sip_send_h *sendh;
	sip_resp_h *resph;
	void *arg;
	char host[256];
	bool verify;
};

static struct tls *tls_ctx;		/* borrowed: the stack's context */
static std::string cert_file, key_file; /* empty: self-signed */
static pthread_t owner_thread;
static std::vector<tls_peer> peers;
static tls_pending pending;

/* ---- certificate files ----------------------------------------------- */

static int file_read(std::string &out, const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return errno;
	out.clear();
	char buf[4096];
	size_t n;
	int err = 0;
	try {
		while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
			out.append(buf, n);
			if (out.size() > TLS_FILE_MAX) {
				err = EFBIG;
				break;
			}
		}
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	}
	if (!err && std::ferror(f))
		err = EIO;
	std::fclose(f);
	return err;
}

/* An encrypted key is not asked for on a terminal: it is refused. */
static int no_passphrase(char *buf, int size, int rwflag, void *u) noexcept
{
	(void)buf;
	(void)size;
	(void)rwflag;
	(void)u;
	return -1;
}

/* OpenSSL's reason for the last failure; the text names no key data. */
static const char *ssl_reason(void)
{
	unsigned long e = ERR_peek_last_error();
	const char *r = e ? ERR_reason_error_string(e) : nullptr;
	return r ? r : "no certificate or key found";
}

/*
 * Put the certificate (then its chain) and key of the named files into
 * ctx, replacing what it had; the files are read and checked before
 * anything of ctx changes. 0 or an error, logged with the file names.
 */
static int cert_load(SSL_CTX *ctx, const std::string &certf,
		     const std::string &keyf)
{
	std::string cert, key;
	int err = file_read(cert, certf);
	if (err) {
		DEBUG_WARNING("tls certificate %H cannot be read (%m)\n",
			      log_esc, certf.c_str(), err);
		return err;
	}
	err = keyf == certf ? (key = cert, 0) : file_read(key, keyf);
	if (err) {
		DEBUG_WARNING("tls key %H cannot be read (%m)\n", log_esc,
			      keyf.c_str(), err);
		return err;
	}

	ERR_clear_error();
	BIO *cbio = BIO_new_mem_buf(cert.data(), (int)cert.size());
	BIO *kbio = BIO_new_mem_buf(key.data(), (int)key.size());
	X509 *leaf = nullptr;
	EVP_PKEY *pkey = nullptr;
	STACK_OF(X509) *chain = sk_X509_new_null();
	if (!cbio || !kbio || !chain) {
		err = ENOMEM;
		goto out;
	}
	leaf = PEM_read_bio_X509(cbio, nullptr, no_passphrase, nullptr);
	if (!leaf) {
		DEBUG_WARNING("tls certificate %H: no PEM certificate (%s)\n",
			      log_esc, certf.c_str(), ssl_reason());
		err = EINVAL;
		goto out;
	}
	for (X509 *x; (x = PEM_read_bio_X509(cbio, nullptr, no_passphrase,
					     nullptr)) != nullptr;) {
		if (!sk_X509_push(chain, x)) {
			X509_free(x);
			err = ENOMEM;
			goto out;
		}
	}
	ERR_clear_error(); /* the end of the file ends the chain */
	pkey = PEM_read_bio_PrivateKey(kbio, nullptr, no_passphrase, nullptr);
	if (!pkey) {
		DEBUG_WARNING("tls key %H: no unencrypted PEM private key "
			      "(%s)\n",
			      log_esc, keyf.c_str(), ssl_reason());
		err = EINVAL;
		goto out;
	}
	if (X509_check_private_key(leaf, pkey) != 1) {
		DEBUG_WARNING("tls key %H does not match the certificate "
			      "%H\n",
			      log_esc, keyf.c_str(), log_esc, certf.c_str());
		err = EINVAL;
		goto out;
	}
	if (SSL_CTX_use_cert_and_key(ctx, leaf, pkey, chain, 1) != 1) {
		DEBUG_WARNING("tls certificate %H not usable (%s)\n", log_esc,
			      certf.c_str(), ssl_reason());
		err = EINVAL;
		goto out;
	}
out:
	OPENSSL_cleanse(key.data(), key.size());
	sk_X509_pop_free(chain, X509_free);
	X509_free(leaf);
	EVP_PKEY_free(pkey);
	BIO_free(cbio);
	BIO_free(kbio);
	ERR_clear_error();
	return err;
}

static void cert_log(SSL_CTX *ctx, const char *what)
{
	X509 *x = SSL_CTX_get0_certificate(ctx);
	char subj[256] = "";
	if (x)
		X509_NAME_oneline(X509_get_subject_name(x), subj,
				  sizeof(subj));
	DEBUG_INFO("tls certificate %s: %H (%H)\n", what, log_esc, subj,
		   log_esc, cert_file.c_str());
}

/* ---- verification ---------------------------------------------------- */

static bool is_ip(const char *host)
{
	struct sa sa;
	return !sa_set_str(&sa, host, 0);
}

/*
 * Every certificate check of the context's connections comes here. Those
 * that verify (the trunks') fail on the first error, logged with the name
 * they wanted (OpenSSL holds a host that is an address to the
 * certificate's IP addresses); the others keep their result, unlogged.
 */
static int verify_handler(int ok, X509_STORE_CTX *store) noexcept
{
	auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(
		store, SSL_get_ex_data_X509_STORE_CTX_idx()));
	if (ok || !ssl || !(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER))
		return ok;
	X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
	const char *host = X509_VERIFY_PARAM_get0_host(param, 0);
	char *ip = host ? nullptr : X509_VERIFY_PARAM_get1_ip_asc(param);
	int e = X509_STORE_CTX_get_error(store);
	DEBUG_WARNING("tls certificate of %H refused: %s (depth %d)\n",
		      log_esc,
		      host ? host
		      : ip ? ip
			   : "?",
		      X509_verify_cert_error_string(e),
		      X509_STORE_CTX_get_error_depth(store));
	OPENSSL_free(ip);
	return 0;
}

static const tls_peer *peer_find(const struct pl *host)
{
	const tls_peer *found = nullptr;
	for (const tls_peer &p : peers) {
		if (pl_strcasecmp(host, p.host.c_str()))
			continue;
		if (p.verify)
			return &p;
		found = &p;
	}
	return found;
}

int call_tls_peer_set(const void *owner, const struct pl *host, bool verify)
{
	call_tls_peer_clear(owner);
	if (!owner || !pl_isset(host))
		return EINVAL;
	try {
		peers.push_back(
			{owner, std::string(host->p, host->l), verify});
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return 0;
}

void call_tls_peer_clear(const void *owner)
{
	std::erase_if(peers,
		      [owner](const tls_peer &p) { return p.owner == owner; });
}

static bool own_thread(void)
{
	return tls_ctx && pthread_equal(owner_thread, pthread_self());
}

static int wrap_send_handler(enum sip_transp tp, const struct sa *src,
			     const struct sa *dst, struct mbuf *mb,
			     void *arg) noexcept
{
	auto *r = static_cast<struct tls_request *>(arg);
	if (tp == SIP_TRANSP_TLS && dst) {
		try {
			pending.host = r->host;
			pending.dst = *dst;
			pending.verify = r->verify;
			pending.tcp = nullptr;
			pending.set = true;
		} catch (const std::bad_alloc &) {
			return ENOMEM;
		}
	}
	return r->sendh ? r->sendh(tp, src, dst, mb, r->arg) : 0;
}

static void wrap_resp_handler(int err, const struct sip_msg *msg,
			      void *arg) noexcept
{
	auto *r = static_cast<struct tls_request *>(arg);
	if (r->resph)
		r->resph(err, msg, r->arg);
}

static void request_destructor(void *arg) noexcept
{
	auto *r = static_cast<struct tls_request *>(arg);
	mbuf_reset(&r->mb);
}

int call_tls_request_wrap(const struct uri *route, const struct mbuf *mb,
			  sip_send_h **sendh, sip_resp_h **resph, void **arg,
			  struct mbuf **named)
{
	*named = nullptr;
	if (!own_thread() || peers.empty() || !route || !mb)
		return 0;
	struct pl tp;
	if (msg_param_decode(&route->params, "transport", &tp) ||
	    pl_strcasecmp(&tp, "tls"))
		return 0;
	const tls_peer *p = peer_find(&route->host);
	if (!p)
		return 0;
	/* From here a failure fails the request: sent unnamed, it would go
	 * out unverified. */
	auto *r = static_cast<struct tls_request *>(
		mem_zalloc(sizeof(struct tls_request), request_destructor));
	if (!r)
		return ENOMEM;
	mbuf_init(&r->mb);
	if (mbuf_write_mem(&r->mb, mb->buf + mb->pos, mb->end - mb->pos)) {
		mem_deref(r);
		return ENOMEM;
	}
	r->mb.pos = 0;
	r->sendh = *sendh;
	r->resph = *resph;
	r->arg = *arg;
	r->verify = p->verify;
	str_ncpy(r->host, p->host.c_str(), sizeof(r->host));
	*sendh = wrap_send_handler;
	*resph = *resph ? wrap_resp_handler : nullptr;
	*arg = r;
	*named = &r->mb;
	return 0;
}

void call_tls_conn_opened(const struct tcp_conn *tcp, const struct sa *dst)
{
	if (!own_thread() || !pending.set)
		return;
	if (pending.tcp || !dst || !sa_cmp(dst, &pending.dst, SA_ALL)) {
		pending.set = false;
		return;
	}
	pending.tcp = tcp;
}

/* Fails every handshake it checks. */
static int refuse_handler(int ok, X509_STORE_CTX *store) noexcept
{
	(void)ok;
	(void)store;
	return 0;
}

void call_tls_conn_started(struct tls_conn *tc, const struct tls *tls,
			   const struct tcp_conn *tcp)
{
	if (!own_thread() || !pending.set)
		return;
	pending.set = false;
	if (tls != tls_ctx || !tc || !tcp || tcp != pending.tcp)
		return;
	const char *host = pending.host.c_str();
	if (!pending.verify) {
		DEBUG_NOTICE("tls connection to %J (%H): certificate not "
			     "verified, the trunk opts out\n",
			     &pending.dst, log_esc, host);
		return;
	}
	int err = tls_set_verify_server(tc, host);
	if (!err && !is_ip(host)) /* RFC 6066: no address in SNI */
		err = tls_set_servername(tc, host);
	if (err) {
		/* Unchecked is not what the trunk asked for: refuse the
		 * handshake. libre 1.1.0's connection record starts with
		 * its SSL (the hooks run only on that version). */
		DEBUG_WARNING("tls connection to %J: cannot verify %H (%m), "
			      "refused\n",
			      &pending.dst, log_esc, host, err);
		SSL_set_verify(*reinterpret_cast<SSL **>(tc), SSL_VERIFY_PEER,
			       refuse_handler);
		return;
	}
	DEBUG_INFO("tls connection to %J: verifying certificate for %H\n",
		   &pending.dst, log_esc, host);
}

/* ---- the context ------------------------------------------------------ */

int call_tls_alloc(struct tls **tlsp, const struct odict *conf)
{
	const char *cert = cxx::odict_str(conf, "tls_cert");
	const char *key = cxx::odict_str(conf, "tls_key");
	const char *ca = cxx::odict_str(conf, "tls_ca_file");
	if ((cert && !*cert) || (key && !*key) || (ca && !*ca)) {
		DEBUG_WARNING("tls_cert, tls_key and tls_ca_file name files: "
			      "an empty name is none\n");
		return EINVAL;
	}
	if (key && !cert) {
		DEBUG_WARNING("tls_key %H without tls_cert\n", log_esc, key);
		return EINVAL;
	}
	struct tls *tls = nullptr;
	int err = tls_alloc(&tls, TLS_METHOD_SSLV23, NULL, NULL);
	if (err) {
		DEBUG_WARNING("tls context failed (%m)\n", err);
		return err;
	}
	SSL_CTX *ctx = tls_openssl_context(tls);
	try {
		cert_file = cert ? cert : "";
		key_file = key ? key : cert_file;
	} catch (const std::bad_alloc &) {
		mem_deref(tls);
		return ENOMEM;
	}
	if (cert) {
		err = cert_load(ctx, cert_file, key_file);
		if (err) {
			mem_deref(tls);
			return err;
		}
		cert_log(ctx, "loaded");
	} else {
		/* Without it the TLS listeners fail, and say so; UDP
		 * and TCP go on. */
		err = tls_set_selfsigned_rsa(tls, TLS_CN, 2048);
		if (err) {
			DEBUG_WARNING("tls self-signed certificate failed "
				      "(%m)\n",
				      err);
			mem_deref(tls);
			return 0;
		}
	}

	/* Peers' chains, for the connections that verify them. */
	const char *cafile = ca ? ca : TLS_CA_DEFAULT;
	if (SSL_CTX_load_verify_locations(ctx, cafile, nullptr) != 1) {
		ERR_clear_error();
		if (ca) {
			DEBUG_WARNING("tls_ca_file %H cannot be read\n",
				      log_esc, ca);
			mem_deref(tls);
			return EINVAL;
		}
		DEBUG_WARNING("tls CA store %s cannot be read: trunks' "
			      "certificates will not verify\n",
			      cafile);
	}
	SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, verify_handler);

	tls_ctx = tls;
	owner_thread = pthread_self();
	*tlsp = tls;
	return 0;
}

void call_tls_reload(void)
{
	if (!tls_ctx || cert_file.empty())
		return;
	SSL_CTX *ctx = tls_openssl_context(tls_ctx);
	if (cert_load(ctx, cert_file, key_file)) {
		DEBUG_WARNING("tls certificate not reloaded: the one in use "
			      "stays\n");
		return;
	}
	cert_log(ctx, "reloaded");
}

void call_tls_close(void)
{
	tls_ctx = nullptr;
	peers.clear();
	pending = {};
}

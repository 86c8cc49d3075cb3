/*
 * Blocking HTTP requests for scripts, on libcurl's easy interface. Each
 * request owns its handle, answer buffer and file, so any thread may make
 * one; it blocks only the script thread that asked. Every request gives up
 * after "http_timeout" seconds, so a script blocked in a request still
 * ends. The default credentials of curl_post come from the configuration
 * and are never logged.
 */
#include <re.h>
#include <curl/curl.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include "script/curl_cli.h"
#include "cxx/json.h"

#define DEBUG_MODULE "curl_cli"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

enum {
	HTTP_TIMEOUT_DEFAULT = 30, /* seconds */
	HEAD_BUFFER_SIZE = 512,
	/* Redirects a request follows: libcurl has no limit of its own, and
	 * a server that redirects in a loop would hold the script's thread
	 * for all of http_timeout. */
	MAX_REDIRECTS_DEFAULT = 10,
	MAX_REDIRECTS_LIMIT = 100,
};

/* Most bytes of an answer body held in memory (and then handed to a
 * script's Lua state) and of a downloaded file. */
static constexpr long long HTTP_BODY_MAX_DEFAULT = 16ll << 20;
static constexpr long long HTTP_DOWNLOAD_MAX_DEFAULT = 256ll << 20;

static const char user_agent[] = "libcurl-agent/1.0";

/* Written by curl_cli_configure (start-up, control thread), read by every
 * script thread: the timeout is atomic, the credentials under a mutex. */
static std::atomic<long> http_timeout{HTTP_TIMEOUT_DEFAULT};
static std::atomic<curl_off_t> http_body_max{HTTP_BODY_MAX_DEFAULT};
static std::atomic<curl_off_t> http_download_max{HTTP_DOWNLOAD_MAX_DEFAULT};
static std::atomic<long> max_redirects{MAX_REDIRECTS_DEFAULT};
static std::mutex cred_lock;
static std::string default_user; /* empty: no default credentials */
static std::string default_password;

/* Whether curl_global_init has run; set and cleared on the main thread at
 * start and exit, around all script threads. */
static std::mutex global_lock;
static bool global_ready = false;

struct MemoryStruct {
	char *memory; /* malloc'd, always NUL-terminated */
	size_t size;  /* answer bytes, without the NUL */
	size_t max;   /* most answer bytes taken; one more ends the transfer */
};

/* The file of a download and how much of it may be written. */
struct download {
	FILE *fp; /* borrowed */
	size_t written;
	size_t max;
};

using easy_ptr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

int curl_cli_init(void)
{
	std::scoped_lock lock(global_lock);
	if (global_ready)
		return 0;
	if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
		DEBUG_WARNING("curl_global_init failed\n");
		return EIO;
	}
	global_ready = true;
	return 0;
}

void curl_cli_close(void)
{
	std::scoped_lock lock(global_lock);
	if (!global_ready)
		return;
	curl_global_cleanup();
	global_ready = false;
}

/* A byte limit from the configuration: the default when it is absent or
 * below 1, since libcurl reads 0 as "no limit". */
static curl_off_t limit_read(const struct odict *conf, const char *name,
			     long long def)
{
	long long v = cxx::odict_int(conf, name, def);
	if (v < 1) {
		DEBUG_WARNING("%s %lld is not a positive number of bytes, "
			      "using %lld\n",
			      name, v, def);
		return static_cast<curl_off_t>(def);
	}
	return static_cast<curl_off_t>(v);
}

void curl_cli_configure(const struct odict *conf)
{
	long long t =
		cxx::odict_int(conf, "http_timeout", HTTP_TIMEOUT_DEFAULT);
	if (t <= 0) {
		/* libcurl reads 0 as "no limit"; a request must end. */
		DEBUG_WARNING("http_timeout %lld is not a positive number of "
			      "seconds, using %d\n",
			      t, HTTP_TIMEOUT_DEFAULT);
		t = HTTP_TIMEOUT_DEFAULT;
	}
	if (t > 86400)
		t = 86400;
	http_timeout = static_cast<long>(t);
	http_body_max =
		limit_read(conf, "http_body_max", HTTP_BODY_MAX_DEFAULT);
	http_download_max = limit_read(conf, "http_download_max",
				       HTTP_DOWNLOAD_MAX_DEFAULT);

	long long r = cxx::odict_int(conf, "curl_max_redirects",
				     MAX_REDIRECTS_DEFAULT);
	if (r < 0 || r > MAX_REDIRECTS_LIMIT) {
		/* libcurl reads -1 as "no limit". */
		DEBUG_WARNING("curl_max_redirects %lld is not a number from 0 "
			      "to %d, using %d\n",
			      r, MAX_REDIRECTS_LIMIT, MAX_REDIRECTS_DEFAULT);
		r = MAX_REDIRECTS_DEFAULT;
	}
	max_redirects = static_cast<long>(r);

	const char *user = cxx::odict_str(conf, "http_default_user");
	const char *password = cxx::odict_str(conf, "http_default_password");
	try {
		std::scoped_lock lock(cred_lock);
		default_user = user ? user : "";
		default_password = password ? password : "";
	} catch (const std::bad_alloc &) {
		DEBUG_WARNING("no memory for the default HTTP credentials\n");
	}
}

/* libcurl write callback collecting the answer in a MemoryStruct. */
static size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb,
				  void *userp) noexcept
{
	size_t realsize = size * nmemb;
	auto *mem = static_cast<struct MemoryStruct *>(userp);

	/* Over the limit: nothing more is kept, and returning less than
	 * given ends the transfer before the rest of the body is read. */
	if (realsize > mem->max - mem->size)
		return 0;
	char *ptr = static_cast<char *>(
		std::realloc(mem->memory, mem->size + realsize + 1));
	if (!ptr) {
		std::printf("not enough memory (realloc returned NULL)\n");
		return 0; /* ends the transfer with a write error */
	}
	mem->memory = ptr;
	std::memcpy(&mem->memory[mem->size], contents, realsize);
	mem->size += realsize;
	mem->memory[mem->size] = '\0';
	return realsize;
}

static size_t void_write_cb(void *, size_t size, size_t nmemb, void *) noexcept
{
	return size * nmemb;
}

static size_t write_data(void *ptr, size_t size, size_t nmemb,
			 void *stream) noexcept
{
	auto *dl = static_cast<struct download *>(stream);
	size_t realsize = size * nmemb;
	if (realsize > dl->max - dl->written)
		return 0; /* over the limit: ends the transfer */
	size_t n = std::fwrite(ptr, size, nmemb, dl->fp);
	dl->written += n * size;
	return n;
}

/* Options every request shares: the URL, redirects, the time limit, and
 * max, the most body bytes taken (0: no body is read). */
static void set_common(CURL *curl, const char *url, curl_off_t max)
{
	curl_easy_setopt(curl, CURLOPT_URL, url);
	curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
	/* One redirect more fails the transfer (too many redirects). */
	curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects.load());
	/* A server must not redirect a script's request to a local file or
	 * another protocol. */
	curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, http_timeout.load());
	/* A body announced as larger is refused before it is read; one of
	 * unknown length is stopped by the write callback. */
	if (max > 0)
		curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, max);
	/* Threads: no signals for resolver time-outs. */
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

/* A fresh, empty answer buffer; false when out of memory. */
static bool buffer_init(struct MemoryStruct *chunk, size_t max)
{
	chunk->memory = static_cast<char *>(std::malloc(1));
	chunk->size = 0;
	chunk->max = max;
	if (!chunk->memory)
		return false;
	chunk->memory[0] = '\0';
	return true;
}

/*
 * GET (body none) or POST a request and collect its answer. Returns the
 * HTTP status (0 when none came); *answer is set only for a 200 whose
 * transfer completed, and *ok tells that case.
 */
static long fetch(const char *url, const char *body, const std::string &user,
		  const std::string &password, char **answer, bool *ok)
{
	*ok = false;
	const curl_off_t max = http_body_max.load();
	struct MemoryStruct chunk;
	if (!buffer_init(&chunk, static_cast<size_t>(max)))
		return 0;
	easy_ptr curl(curl_easy_init(), curl_easy_cleanup);
	if (!curl) {
		std::free(chunk.memory);
		return 0;
	}

	set_common(curl.get(), url, max);
	if (body) {
		curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body);
		curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
		if (!user.empty()) {
			curl_easy_setopt(curl.get(), CURLOPT_USERNAME,
					 user.c_str());
			curl_easy_setopt(curl.get(), CURLOPT_PASSWORD,
					 password.c_str());
		}
	}
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
			 WriteMemoryCallback);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &chunk);
	curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent);

	CURLcode res = curl_easy_perform(curl.get());
	long code = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);

	if (res == CURLE_OK && code == 200) {
		*answer = chunk.memory;
		*ok = true;
		return code;
	}
	std::free(chunk.memory);
	return code;
}

int curl_get(const char *url, char **answer)
{
	if (!url || !answer)
		return 1;
	bool ok;
	fetch(url, nullptr, {}, {}, answer, &ok);
	return ok ? 0 : 1;
}

int curl_post(const char *url, const char *body, char **answer,
	      const char *user, const char *password)
{
	if (!url || !body || !answer)
		return 1;

	std::string auth_user, auth_password;
	try {
		if (user && password) {
			auth_user = user;
			auth_password = password;
		} else {
			std::scoped_lock lock(cred_lock);
			auth_user = default_user;
			auth_password = default_password;
		}
	} catch (const std::bad_alloc &) {
		return 1;
	}

	bool ok;
	long code = fetch(url, body, auth_user, auth_password, answer, &ok);
	if (ok)
		return 0;
	return code > 0 ? static_cast<int>(code) : 1;
}

int curl_get_head(const char *url, char *buffer)
{
	if (!url || !buffer)
		return 1;

	easy_ptr curl(curl_easy_init(), curl_easy_cleanup);
	if (!curl)
		return 1;

	curl_easy_setopt(curl.get(), CURLOPT_HEADER, 1L);
	curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, void_write_cb);
	/* No body is read, so no limit on its announced length: telling it
	 * is the point. libcurl bounds the headers itself. */
	set_common(curl.get(), url, 0);
	curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent);

	if (curl_easy_perform(curl.get()) != CURLE_OK)
		return 1;

	char *ct = nullptr;
	CURLcode res_ct =
		curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &ct);
	if (res_ct == CURLE_OK && ct)
		std::printf("We received Content-Type: %s\n", ct);

	curl_off_t length = -1; /* -1 when the server gave none */
	CURLcode res_cl = curl_easy_getinfo(
		curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
	double cl = static_cast<double>(length);
	if (res_ct != CURLE_OK || res_cl != CURLE_OK)
		return 1;

	/* The type is the server's text: escaped for the JSON string, and
	 * empty when the server sent none. */
	std::string type;
	try {
		if (ct)
			cxx::json_escape(type, ct, std::strlen(ct));
	} catch (const std::bad_alloc &) {
		return 1;
	}
	char out[HEAD_BUFFER_SIZE];
	int n = std::snprintf(
		out, sizeof(out),
		"{\"Content-Type\":\"%s\",\"Content-Length\":%.0f}",
		type.c_str(), cl);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(out))
		return 1; /* a cut text would not be JSON */
	std::memcpy(buffer, out, static_cast<size_t>(n) + 1);
	return 0;
}

int curl_download_file(const char *url, const char *path)
{
	if (!url || !path)
		return 1;

	FILE *fp = std::fopen(path, "wb");
	if (!fp) {
		std::printf("could not open file for write \n");
		return -1;
	}
	std::unique_ptr<FILE, decltype(&std::fclose)> file(fp, std::fclose);

	easy_ptr curl(curl_easy_init(), curl_easy_cleanup);
	if (!curl)
		return 1;

	const curl_off_t max = http_download_max.load();
	struct download dl = {fp, 0, static_cast<size_t>(max)};
	set_common(curl.get(), url, max);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &dl);

	CURLcode res = curl_easy_perform(curl.get());
	long code = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
	return res == CURLE_OK && code == 200 ? 0 : 1;
}

/*
 * State and functions the files of the start-up and the control API
 * share: the entry point (varnock.cpp), the log's files (log_files.cpp),
 * the API's server and routes (control_api.cpp), its replies
 * (control_reply.cpp) and its commands (control_calls.cpp). Not for other
 * modules: they use varnock.h.
 */
#pragma once

#include <re.h>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/api_parse.h"

/* Descriptors each loop can watch. */
constexpr int MAX_FDS = 16384;

/* ---- log_files.cpp: main thread --------------------------------------- */

/* Delete all but the max_files newest rotated logs. */
void prune_old_logs(const char *log_dir, size_t max_files);
/* Move the live log aside under the start time (UTC). */
void rotate_log(void);
/* Open the live log through libre. */
void log_open(void);
/* Block SIGHUP in the calling thread and the threads it starts. */
void hup_block(void);
/* Reopen the live log on SIGHUP, read by the main loop; 0 or errno. */
int hup_listen(void);
/* Stop reading SIGHUP. */
void hup_close(void);

/* ---- control_api.cpp: the server and its routes ----------------------- */

/*
 * Control API state shared between its thread and the main thread. A
 * request whose script runs on a script thread holds a reference on its
 * connection until the reply has been written; if the API thread ends
 * first, it releases the connections itself and later results are
 * dropped.
 */
struct api_state {
	std::mutex lock;
	struct mqueue *httpq = nullptr; /* owned by the API thread */
	std::unordered_set<struct http_conn *> pending; /* one ref each */
	bool closed = true;
	std::vector<std::string> allowed_origins;
	std::vector<std::string> allowed_hosts; /* configured names */
	struct api_hosts hosts;			/* all names of the API */
};

extern struct api_state api;

/* The control API thread's body; it ends at once when the API cannot
 * listen. Its loop stops on SIGINT and SIGTERM with sigh, the entry
 * point's. */
int api_thread(struct sa addr, re_signal_h *sigh);
/* Wait until the API thread tells whether it listens; 0 or errno. */
int api_ready_wait(void);
/* Hand a command's status back to the API thread (main thread). */
void http_reply_status(struct http_conn *conn, int status);

/* ---- control_reply.cpp: replies and closing (API thread) -------------- */

extern struct list closers; /* api_closer; one ref each */

/* Close conn once its reply has gone out; nothing more is read from it. */
void api_conn_finish(struct http_conn *conn);
/* Reply with a body of any size; 0 or errno. */
int api_reply(struct http_conn *conn, uint16_t scode, const char *reason,
	      const char *ctype, const char *body, size_t len);
/* Refuse a request with an HTTP error and close its connection. */
void api_refuse(struct http_conn *conn, uint16_t scode);
/* Reply {"status":status} and close the connection. */
void api_status_reply(struct http_conn *conn, int status);
/* Reply the Prometheus exposition. */
void api_metrics_reply(struct http_conn *conn);
/* Reply a file of www/ for a GET of path; true when answered. */
bool http_static_reply(struct http_conn *conn, const std::string &path);

/* ---- control_calls.cpp: commands and workers (main thread) ------------ */

extern struct list workers; /* api_worker; one ref each */

/* The answer of a command script: carries out its command and hands the
 * status back to the API (a lua_resp_handler). */
void http_resp_handler(int err, const struct odict *dict, void *arg);

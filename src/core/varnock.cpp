/*
 * Program entry point and the control API.
 *
 * The main thread runs the first libre loop (SIP, calls, registrar, script
 * answers). The control API thread runs the second: the HTTP listener, the
 * WebSocket server and user agent, the queue on which command results come
 * back from the main thread, and a one-second housekeeping timer.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/api_parse.h"
#include "cxx/json.h"
#include "cxx/log_esc.h"
#include "cxx/ref.h"
#include "cxx/thread.h"
#include "call/call.h"
#include "call/call_script.h"
#include "registrar/channel.h"
#include "core/config_keys.h"
#include "script/curl_cli.h"
#include "script/fastagi.h"
#include "sip/libre_hooks.h"
#include "core/log.h"
#include "script/luacall.h"
#include "script/memstore.h"
#include "script/redis.h"
#include "websocket/sip_ua.h"
#include "core/varnock.h"
#include "websocket/websock.h"
#include "websocket/websock_script.h"

std::atomic<bool> running{true};

static struct dnsc *dnsc;	  /* owned */
static struct http_cli *http_cli; /* owned; main thread only */
static struct list workers;	  /* api_worker; one ref each */

enum HTTP_ACTION {
	HTTP_CALL_CREATE = 1,
	HTTP_CHANNEL_REGISTER = 2,
	HTTP_CALL_MODIFY = 3,
	HTTP_WORKER_CREATE = 4,
	HTTP_SET_SETTINGS = 5,
	HTTP_CHANNEL_UNREGISTER = 6,
};

/* A named periodic script; its timer runs on the main loop. */
struct api_worker {
	char *name; /* owned */
	int delay;  /* seconds */
	struct tmr tmr;
	struct le le; /* in workers */
};

/* Descriptors each loop can watch. */
static constexpr int MAX_FDS = 16384;

/* Let the process open as many descriptors as its hard limit allows. */
static void raise_fd_limit(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &rl);
	}
}

/* How long a replied connection may stall before it is closed. */
static constexpr uint64_t API_LINGER_MS = 5000;

/*
 * Control API state shared between its thread and the main thread. A
 * request whose script runs on a script thread holds a reference on its
 * connection until the reply has been written; if the API thread ends
 * first, it releases the connections itself and later results are
 * dropped.
 */
static struct {
	std::mutex lock;
	struct mqueue *httpq = nullptr; /* owned by the API thread */
	std::unordered_set<struct http_conn *> pending; /* one ref each */
	bool closed = true;
	std::vector<std::string> allowed_origins;
	std::vector<std::string> allowed_hosts; /* configured names */
	struct api_hosts hosts;			/* all names of the API */
} api;

/* ---- process-wide objects --------------------------------------------- */

void dnsc_get(struct dnsc **dnscp)
{
	if (dnscp)
		*dnscp = dnsc;
}

void http_cli_get(struct http_cli **clip)
{
	if (!http_cli) {
		int err = http_client_alloc(&http_cli, dnsc);
		if (err) {
			std::printf("http client alloc failed with err %d \n",
				    err);
			http_cli = nullptr;
		}
	}
	if (clip)
		*clip = http_cli;
}

/* ---- logs --------------------------------------------------------------- */

struct log_entry {
	std::string path;
	time_t mtime;
};

static int log_entry_cmp(const log_entry &a, const log_entry &b)
{
	if (a.mtime != b.mtime)
		return a.mtime > b.mtime ? -1 : 1;
	return std::strcmp(b.path.c_str(), a.path.c_str());
}

/* Delete all but the max_files newest rotated logs. */
static void prune_old_logs(const char *log_dir, size_t max_files)
{
	if (!log_dir || !max_files)
		return;
	DIR *dir = opendir(log_dir);
	if (!dir)
		return;

	std::vector<log_entry> logs;
	bool nomem = false;
	while (struct dirent *de = readdir(dir)) {
		std::string_view name = de->d_name;
		if (name.starts_with(".") || name == "varnock.log" ||
		    !name.starts_with("varnock_"))
			continue;
		auto dot = name.rfind('.');
		if (dot == std::string_view::npos ||
		    name.substr(dot) != ".log")
			continue;
		char path[4096];
		int n = std::snprintf(path, sizeof(path), "%s/%s", log_dir,
				      de->d_name);
		if (n < 0 || n > 4095)
			continue;
		struct stat st;
		if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		try {
			logs.push_back({path, st.st_mtime});
		} catch (const std::bad_alloc &) {
			nomem = true;
			break;
		}
	}
	closedir(dir);
	if (nomem) {
		DEBUG_WARNING(
			"Failed to allocate memory while pruning logs\n");
		return;
	}
	if (logs.size() <= max_files)
		return;
	std::sort(logs.begin(), logs.end(),
		  [](const log_entry &a, const log_entry &b) {
			  return log_entry_cmp(a, b) < 0;
		  });
	for (size_t i = max_files; i < logs.size(); ++i) {
		if (std::remove(logs[i].path.c_str()) == 0)
			DEBUG_INFO("Removed old log file %s\n",
				   logs[i].path.c_str());
		else
			DEBUG_WARNING("Failed to remove old log file %s\n",
				      logs[i].path.c_str());
	}
}

/* Move the live log aside under the start time (UTC). */
static void rotate_log(void)
{
	time_t now = time(nullptr);
	struct tm tm;
	if (!gmtime_r(&now, &tm))
		return;
	char name[64];
	if (strftime(name, sizeof(name), "varnock_%Y-%m-%d_%H-%M-%S.log",
		     &tm) == 0)
		return;
	char path[4096];
	int n = std::snprintf(path, sizeof(path), "logs/%s", name);
	if (n < 1 || n > 4095) {
		DEBUG_WARNING("Failed to build rotated log path\n");
		return;
	}
	if (std::rename("logs/varnock.log", path) != 0 && errno != ENOENT)
		DEBUG_WARNING("Failed to rotate log file to %s (errno=%d)\n",
			      path, errno);
}

/* ---- termination ------------------------------------------------------- */

/*
 * The first signal starts the stop: no new calls, the running ones end
 * within the drain time-out, the control API and the scripts go on
 * serving them. A further signal ends the drain at once. The control API
 * stops once the main loop has ended (see main).
 */
static void signal_handler(int sig)
{
	DEBUG_INFO("terminating on signal %d...\n", sig);
	sip_terminate();
}

/*
 * Script threads that were given up still run, and may use the store, the
 * call list, the log and the script engine's own objects at any moment:
 * none of that may be released under them, and exit() would run the
 * destructors of static objects and the leak check while they use them.
 * The log is written out and the process leaves at once; the operating
 * system takes back the rest.
 */
[[noreturn]] static void exit_abandoned(int status, unsigned runs)
{
	DEBUG_WARNING("exiting with %u script runs abandoned\n", runs);
	log_flush();
	_exit(status);
}

/*
 * libre installs its handlers for SIGINT and SIGTERM only as a loop
 * starts, after the control API has said it is ready: a stop asked for
 * before then (a service manager may ask the moment it sees the switch
 * ready) would otherwise kill the process outright. Until then the
 * signal is kept here and carried out by the main loop's first pass.
 */
static volatile sig_atomic_t early_signal;

static void early_signal_handler(int sig)
{
	early_signal = sig;
}

static void early_signals_catch(void)
{
	(void)signal(SIGINT, early_signal_handler);
	(void)signal(SIGTERM, early_signal_handler);
}

static void early_signal_tmr_handler(void *arg) noexcept
{
	(void)arg;
	if (early_signal)
		signal_handler(early_signal);
}

/* ---- log reopening, daemon and PID file -------------------------------- */

static const char LOG_FILE[] = "logs/varnock.log";

static bool log_set;	     /* libre writes the live log */
static int log_fd = -1;	     /* descriptor under libre's log FILE; no ref */
static int hup_fd = -1;	     /* signalfd for SIGHUP; owned; main loop */
static int ready_fd = -1;    /* daemon's pipe to the waiting parent; owned */
static const char *pid_file; /* from -p; borrowed from argv */
static bool pid_written;

/*
 * Open the live log through libre and find the descriptor its FILE writes
 * to. libre closes and replaces its FILE without its lock, so a reopen
 * must not go through it while other threads log: it swaps the file
 * under that descriptor instead (dup2 is atomic towards their writes,
 * and the lines buffered before the swap are written first).
 */
static void log_open(void)
{
	if (dbg_logfile_set(LOG_FILE) != 0)
		return;
	log_set = true;
	struct stat want;
	if (stat(LOG_FILE, &want) != 0)
		return;
	for (int fd = 0; fd < 1024; fd++) {
		struct stat st;
		if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev &&
		    st.st_ino == want.st_ino &&
		    (fcntl(fd, F_GETFL) & O_APPEND)) {
			log_fd = fd;
			return;
		}
	}
}

/* After logrotate moved the live log away: write to a new one. */
static void log_reopen(void)
{
	if (!log_set) {
		/* No log yet (logs/ was missing): nothing writes one. */
		log_open();
		if (log_set)
			DEBUG_INFO("log file %s opened\n", LOG_FILE);
		return;
	}
	if (log_fd < 0) {
		DEBUG_WARNING("log file cannot be reopened\n");
		return;
	}
	int fd = open(LOG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
		      0666);
	if (fd < 0) {
		DEBUG_WARNING("cannot reopen log file %s: %m\n", LOG_FILE,
			      errno);
		return;
	}
	log_flush();
	if (dup2(fd, log_fd) < 0)
		DEBUG_WARNING("cannot reopen log file %s: %m\n", LOG_FILE,
			      errno);
	else
		DEBUG_INFO("log file reopened\n");
	close(fd);
}

/* SIGHUP arrives here through its signalfd, on the main loop. */
static void hup_handler(int flags, void *arg) noexcept
{
	(void)flags;
	(void)arg;
	struct signalfd_siginfo si;
	bool hup = false;
	while (read(hup_fd, &si, sizeof(si)) == (ssize_t)sizeof(si))
		hup = true;
	if (hup)
		log_reopen();
}

/*
 * SIGHUP is blocked in every thread (they inherit the main thread's mask
 * from the start) and read from a signalfd by the main loop, beside
 * libre's own handlers for SIGINT, SIGTERM and SIGALRM.
 */
static void hup_block(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

static int hup_listen(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	hup_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (hup_fd < 0)
		return errno;
	int err = fd_listen(hup_fd, FD_READ, hup_handler, nullptr);
	if (err) {
		close(hup_fd);
		hup_fd = -1;
	}
	return err;
}

static void hup_close(void)
{
	if (hup_fd < 0)
		return;
	fd_close(hup_fd);
	close(hup_fd);
	hup_fd = -1;
}

/* The reason of a failed start, for whoever started the switch: the
 * configuration script's failure is its own status (1, or -1). */
static void start_failed_print(int status)
{
	std::fprintf(stderr, "varnock: start-up failed: %s\n",
		     status == 1 || status == -1
			     ? "the configuration script failed"
			     : strerror(status));
}

/* In the process that was started: wait for the daemon to tell how its
 * start-up went, and leave with that status (the daemon owns all else). */
[[noreturn]] static void daemon_wait(pid_t child, int fd)
{
	/* A stop asked of the waiting process ends it at once, as it would
	 * any program that has not started. */
	(void)signal(SIGINT, SIG_DFL);
	(void)signal(SIGTERM, SIG_DFL);
	if (early_signal)
		(void)raise(early_signal);
	/* The session leader leaves at once; reap it here, as no init may
	 * be there to do it (a container). */
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
		;
	int32_t v = 0;
	size_t got = 0;
	while (got < sizeof(v)) {
		ssize_t n = read(fd, reinterpret_cast<char *>(&v) + got,
				 sizeof(v) - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += size_t(n);
	}
	int status = got == sizeof(v) ? v : EPIPE; /* it died */
	if (status) {
		start_failed_print(status);
		if (!(status & 0xff))
			status = 1;
	}
	_exit(status);
}

/*
 * Detach: the process that was started waits on a pipe until the daemon
 * reports readiness (the control API listens) or failure, and exits with
 * that status, so that whoever started it (a shell, a service manager)
 * knows the switch is up. The daemon leads a new session, then forks once
 * more so that it can never take a terminal again. It keeps the working
 * directory (scripts, recordings and logs are relative to it) and the
 * file-creation mask of whoever started it.
 */
static int daemonise(void)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return errno;
	std::fflush(stdout);
	std::fflush(stderr);
	pid_t pid = fork();
	if (pid < 0) {
		int err = errno;
		close(fds[0]);
		close(fds[1]);
		return err;
	}
	if (pid > 0) {
		close(fds[1]);
		daemon_wait(pid, fds[0]);
	}
	close(fds[0]);
	ready_fd = fds[1];
	if (setsid() < 0)
		return errno;
	pid = fork();
	if (pid < 0)
		return errno;
	if (pid > 0)
		_exit(0);
	return 0;
}

/* Tell the waiting parent the start-up status, once; from then on the
 * daemon has no terminal output. */
static void daemon_report(int status)
{
	if (ready_fd < 0)
		return;
	const int32_t v = status;
	ssize_t n;
	do
		n = write(ready_fd, &v, sizeof(v));
	while (n < 0 && errno == EINTR);
	close(ready_fd);
	ready_fd = -1;
	std::fflush(stdout);
	std::fflush(stderr);
	(void)!std::freopen("/dev/null", "r", stdin);
	(void)!std::freopen("/dev/null", "w", stdout);
	(void)!std::freopen("/dev/null", "w", stderr);
}

static int pid_file_write(void)
{
	if (!pid_file)
		return 0;
	FILE *f = std::fopen(pid_file, "we");
	if (!f)
		return errno;
	int err = std::fprintf(f, "%d\n", int(getpid())) < 0 ? EIO : 0;
	if (std::fclose(f) != 0 && !err)
		err = errno;
	if (err) {
		(void)unlink(pid_file);
		return err;
	}
	pid_written = true;
	return 0;
}

static void pid_file_remove(void)
{
	if (pid_written && unlink(pid_file) != 0)
		DEBUG_WARNING("cannot remove PID file %s: %m\n", pid_file,
			      errno);
	pid_written = false;
}

/* Whether the control API listens, told by its thread to the main one. */
static struct {
	std::mutex lock;
	std::condition_variable cv;
	bool told = false;
	int err = 0;
} api_ready;

static void api_ready_tell(int err)
{
	std::scoped_lock lk(api_ready.lock);
	api_ready.told = true;
	api_ready.err = err;
	api_ready.cv.notify_all();
}

static int api_ready_wait(void)
{
	std::unique_lock lk(api_ready.lock);
	api_ready.cv.wait(lk, [] { return api_ready.told; });
	return api_ready.err;
}

/* ---- workers (main thread) --------------------------------------------- */

static void worker_timer(void *arg);

static void worker_destructor(void *arg) noexcept
{
	auto *w = static_cast<struct api_worker *>(arg);
	tmr_cancel(&w->tmr);
	DEBUG_INFO("worker name %s destroyed \n", w->name);
	mem_deref(w->name);
	list_unlink(&w->le);
}

static void worker_resp_handler(int err, const struct odict *dict, void *arg)
{
	auto *w = static_cast<struct api_worker *>(arg);
	/* Two runs overlapped (a create command restarted the timer while a
	 * run was out) and the other one's answer ended the worker. */
	if (!list_contains(&workers, &w->le))
		return;
	if (!err) {
		w->delay = api_retry_decode(dict);
		if (w->delay > 0) {
			tmr_start(&w->tmr, (uint64_t)w->delay * 1000,
				  worker_timer, w);
			return;
		}
	}
	if (tmr_isrunning(&w->tmr))
		return; /* a create command restarted it meanwhile */
	lua_request("/worker/destroy", nullptr, nullptr, false,
		    "{\"name\":\"%H\"}", cxx::json_str, w->name);
	list_unlink(&w->le);
	mem_deref(w);
}

static void worker_timer(void *arg)
{
	auto *w = static_cast<struct api_worker *>(arg);
	lua_request("/worker/run", worker_resp_handler, w, true,
		    "{\"name\":\"%H\"}", cxx::json_str, w->name);
}

static struct api_worker *worker_find(const char *name)
{
	for (struct le *le = workers.head; le; le = le->next) {
		auto *w = static_cast<struct api_worker *>(le->data);
		if (!std::strcmp(w->name, name))
			return w;
	}
	return nullptr;
}

static void worker_create(const struct odict *dict, const struct api_cmd *cmd)
{
	const char *name = cxx::odict_str(dict, "name");
	if (!name)
		return;
	struct api_worker *w = worker_find(name);
	if (!w) {
		w = static_cast<struct api_worker *>(
			mem_zalloc(sizeof(*w), worker_destructor));
		if (!w)
			return;
		tmr_init(&w->tmr);
		if (str_dup(&w->name, name)) {
			mem_deref(w);
			return;
		}
		list_append(&workers, &w->le, w);
		DEBUG_INFO("created worker %s \n", name);
	}
	if (cmd->has_delay)
		w->delay = cmd->delay;
	w->delay = std::clamp(w->delay, 1, 3600);
	tmr_start(&w->tmr, (uint64_t)w->delay * 1000, worker_timer, w);
}

/* ---- control API: commands (main thread) ------------------------------- */

/* Hand the status back to the API thread, unless it has already ended. */
static void http_reply_status(struct http_conn *conn, int status)
{
	std::scoped_lock lk(api.lock);
	if (api.closed || !api.pending.count(conn))
		return;
	if (mqueue_push(api.httpq, status, conn))
		DEBUG_WARNING("control API reply could not be queued\n");
}

static void http_resp_handler(int err, const struct odict *dict, void *arg)
{
	auto *conn = static_cast<struct http_conn *>(arg);
	struct api_cmd cmd;
	int status = err;
	if (dict) {
		int cerr = api_cmd_decode(&cmd, dict);
		if (cerr) {
			DEBUG_WARNING("command refused: a number is %s\n",
				      cerr == ERANGE ? "out of range"
						     : "no integer");
			http_reply_status(conn, cerr);
			return;
		}
	} else {
		cmd = {};
	}

	switch (cmd.code) {
	case HTTP_CALL_CREATE: {
		const char *to = cxx::odict_str(dict, "to");
		const char *id = cxx::odict_str(dict, "call_id");
		const char *from = cxx::odict_str(dict, "from");
		status = send_call(to, id, cmd.channel_id, from, cmd.timeout,
				   cxx::odict_str(dict, "parent_call_id"));
		DEBUG_INFO("sent call to %s call id %s error code %d \n", to,
			   id, status);
		break;
	}
	case HTTP_CHANNEL_REGISTER:
		add_channel(cxx::odict_str(dict, "registrar"),
			    cxx::odict_str(dict, "from"), cmd.channel_id,
			    cmd.reg, cxx::odict_str(dict, "password"));
		break;
	case HTTP_CALL_MODIFY: {
		const char *id = cxx::odict_str(dict, "call_id");
		status = modify_call(id);
		DEBUG_INFO("modify call %s error code %d \n", id, status);
		break;
	}
	case HTTP_WORKER_CREATE:
		worker_create(dict, &cmd);
		break;
	case HTTP_SET_SETTINGS:
		set_sip_settings(dict);
		break;
	case HTTP_CHANNEL_UNREGISTER:
		if (cmd.has_channel) {
			remove_channel(cmd.channel_id);
			DEBUG_INFO("Removed channel %d \n", cmd.channel_id);
		}
		break;
	default:
		break;
	}
	http_reply_status(conn, status);
}

/* ---- control API: HTTP (API thread) ------------------------------------ */

/*
 * A connection whose reply has been queued. libre's http_conn_close frees
 * the socket at once: what its send queue still held was lost (a large
 * answer lost its tail), and a request not read to its end made the kernel
 * reset the connection (a refused upload lost its 413). The closer takes
 * the TCP connection over from libre's server instead: once the queue has
 * drained it shuts down the sending side, and it reads and drops whatever
 * the peer still sends until the peer closes or the connection stalls.
 */
struct api_closer {
	struct le le; /* in closers */
	struct tmr tmr;
	struct tcp_conn *tc; /* owned */
	size_t txqsz;	     /* still queued at the last look */
	bool shut;
};

static struct list closers; /* api_closer; one ref each; API thread */

static void closer_destructor(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	list_unlink(&c->le);
	tmr_cancel(&c->tmr);
	mem_deref(c->tc);
}

static void closer_shut(struct api_closer *c)
{
	if (c->shut)
		return;
	c->shut = true;
	(void)shutdown(tcp_conn_fd(c->tc), SHUT_WR);
}

static void closer_send_handler(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	(void)tcp_set_send(c->tc, nullptr);
	closer_shut(c);
}

static void closer_recv_handler(struct mbuf *mb, void *arg) noexcept
{
	(void)mb; /* the rest of a refused request, or a request too many */
	(void)arg;
}

static void closer_close_handler(int err, void *arg) noexcept
{
	(void)err;
	mem_deref(arg);
}

static void closer_timer(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	size_t q = tcp_conn_txqsz(c->tc);
	if (q && q < c->txqsz) { /* the peer is still reading */
		c->txqsz = q;
		tmr_start(&c->tmr, API_LINGER_MS, closer_timer, c);
		return;
	}
	mem_deref(c);
}

/* Close conn once its reply has gone out; nothing more is read from it. */
static void api_conn_finish(struct http_conn *conn)
{
	struct tcp_conn *tc = http_conn_tcp(conn);
	if (!tc)
		return;
	auto *c = static_cast<struct api_closer *>(
		mem_zalloc(sizeof(struct api_closer), closer_destructor));
	if (!c) {
		http_conn_close(conn);
		return;
	}
	c->tc = static_cast<struct tcp_conn *>(mem_ref(tc));
	list_append(&closers, &c->le, c);
	tcp_set_handlers(tc, nullptr, closer_recv_handler,
			 closer_close_handler, c);
	/* libre's connection lets go of the socket (and, inside the request
	 * handler, is freed without reading a further request). */
	http_conn_close(conn);
	c->txqsz = tcp_conn_txqsz(tc);
	if (!c->txqsz || tcp_set_send(tc, closer_send_handler))
		closer_shut(c);
	tmr_start(&c->tmr, API_LINGER_MS, closer_timer, c);
}

/*
 * Reply with a body of any size: libre's send queue takes 512 KiB by
 * default and refuses the rest of a larger answer.
 */
static int api_reply(struct http_conn *conn, uint16_t scode,
		     const char *reason, const char *ctype, const char *body,
		     size_t len)
{
	struct tcp_conn *tc = http_conn_tcp(conn);
	if (!tc)
		return ENOTCONN;
	tcp_conn_txqsz_set(tc, std::max<size_t>(len + 4096, 524288));
	return http_reply(conn, scode, reason,
			  "Content-Type: %s\r\n"
			  "Content-Length: %zu\r\n"
			  "Connection: close\r\n"
			  "\r\n"
			  "%b",
			  ctype, len, body ? body : "", len);
}

static const char *http_reason(uint16_t scode)
{
	switch (scode) {
	case 400:
		return "Bad Request";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 411:
		return "Length Required";
	case 413:
		return "Payload Too Large";
	case 414:
		return "URI Too Long";
	default:
		return "Internal Server Error";
	}
}

/* Refuse a request with an HTTP error and close its connection. */
static void api_refuse(struct http_conn *conn, uint16_t scode)
{
	char text[64];
	(void)re_snprintf(text, sizeof(text), "%u %s\n", scode,
			  http_reason(scode));
	(void)api_reply(conn, scode, http_reason(scode), "text/plain", text,
			std::strlen(text));
	api_conn_finish(conn);
}

static void api_status_reply(struct http_conn *conn, int status)
{
	char text[32];
	(void)re_snprintf(text, sizeof(text), "{\"status\":%d}", status);
	(void)api_reply(conn, 200, "OK", "application/json", text,
			std::strlen(text));
	api_conn_finish(conn);
}

static void http_queue_handler(int id, void *data, void *arg) noexcept
{
	(void)arg;
	auto *conn = static_cast<struct http_conn *>(data);
	{
		std::scoped_lock lk(api.lock);
		if (!api.pending.erase(conn))
			return;
	}
	api_status_reply(conn, id);
	mem_deref(conn);
}

/* Answer of a GET script, on the API thread; nothing when the API has
 * already let the connection go. */
static void http_get_handler(int result, const char *text, void *arg)
{
	auto *conn = static_cast<struct http_conn *>(arg);
	{
		std::scoped_lock lk(api.lock);
		if (!api.pending.erase(conn))
			return;
	}
	if (result == 0 && text)
		(void)api_reply(conn, 200, "OK", "application/json", text,
				std::strlen(text));
	else
		(void)api_reply(conn, 200, "OK", "application/json",
				"{\"error\":1}", 11);
	api_conn_finish(conn);
	mem_deref(conn);
}

/*
 * A page in a local browser can reach the API's loopback address too: a
 * command from a web origin runs only when the operator allowed it.
 */
static bool origin_allowed(const struct http_msg *msg)
{
	const struct http_hdr *h = http_msg_xhdr(msg, "Origin");
	if (!h)
		return true;
	std::string_view origin = cxx::sv(h->val);
	std::scoped_lock lk(api.lock);
	return std::find(api.allowed_origins.begin(),
			 api.allowed_origins.end(),
			 origin) != api.allowed_origins.end();
}

/*
 * Checks made before any script runs: a page of a DNS-rebound name reaches
 * a loopback API with its own Host, a refused body must not be read as a
 * request, and only lua/<path>.lua runs. 0, or the status of the refusal.
 */
static uint16_t http_request_check(std::string &path,
				   const struct http_msg *msg)
{
	uint16_t st;
	{
		std::scoped_lock lk(api.lock);
		st = api_host_check(&api.hosts, msg);
	}
	if (st) {
		DEBUG_WARNING("refused %r %r: Host is not this API's (%u)\n",
			      &msg->met, &msg->path, st);
		return st;
	}
	st = api_body_check(msg);
	if (st) {
		DEBUG_WARNING("refused %r %r: body (%u)\n", &msg->met,
			      &msg->path, st);
		return st;
	}
	if (!pl_strcmp(&msg->met, "GET") &&
	    metrics_path_match(cxx::sv(msg->path)))
		return 0; /* served by the switch itself */
	st = api_script_path(path, cxx::sv(msg->path));
	if (st)
		DEBUG_WARNING("refused %r: the target names no script (%u)\n",
			      &msg->met, st);
	return st;
}

/* The Prometheus exposition, built here on the API thread. */
static void api_metrics_reply(struct http_conn *conn)
{
	struct mbuf *mb = mbuf_alloc(8192);
	if (!mb || metrics_print(mb)) {
		mem_deref(mb);
		api_refuse(conn, 500);
		return;
	}
	(void)api_reply(conn, 200, "OK", "text/plain; version=0.0.4",
			reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	api_conn_finish(conn);
}

/*
 * A GET of a path that names a regular file in www/ gets that file (a page
 * such as the softphone); true when answered. Any other path is a
 * script's, as without the folder.
 */
static bool http_static_reply(struct http_conn *conn, const std::string &path)
{
	std::string body;
	int err = api_static_read(body, "www", path);
	if (err == ENOENT)
		return false;
	if (err) {
		DEBUG_WARNING("static file www%s not served: %m\n",
			      path.c_str(), err);
		api_refuse(conn, 500);
		return true;
	}
	DEBUG_INFO("static file www%s (%zu bytes) to %J\n", path.c_str(),
		   body.size(), http_conn_peer(conn));
	(void)api_reply(conn, 200, "OK", api_content_type(path), body.data(),
			body.size());
	api_conn_finish(conn);
	return true;
}

static void http_api_handler(struct http_conn *conn,
			     const struct http_msg *msg, void *arg) noexcept
{
	(void)arg;
	{
		/* A further request on a connection whose reply is still
		 * due is not read: the reply closes the connection. */
		std::scoped_lock lk(api.lock);
		if (api.pending.count(conn))
			return;
	}
	std::string path;
	uint16_t st = http_request_check(path, msg);
	if (st) {
		api_refuse(conn, st);
		return;
	}
	/* Scrapes come every few seconds and say nothing new: not logged. */
	if (!pl_strcmp(&msg->met, "GET") &&
	    metrics_path_match(cxx::sv(msg->path))) {
		api_metrics_reply(conn);
		return;
	}
	/* A WebSocket's query carries its client's token: not logged. */
	static const struct pl hidden = PL("(not shown)");
	DEBUG_INFO("got api request from %J  %s  params %r method %r \n",
		   http_conn_peer(conn), path.c_str(),
		   path == "/ws" ? &hidden : &msg->prm, &msg->met);

	if (pl_strcmp(&msg->met, "GET")) {
		if (!origin_allowed(msg)) {
			DEBUG_WARNING("refused %r %s from origin %r\n",
				      &msg->met, path.c_str(),
				      &http_msg_xhdr(msg, "Origin")->val);
			api_refuse(conn, 403);
			return;
		}
		size_t len = msg->mb ? mbuf_get_left(msg->mb) : 0;
		{
			std::scoped_lock lk(api.lock);
			try {
				api.pending.insert(conn);
			} catch (...) {
				api_refuse(conn, 500);
				return;
			}
			mem_ref(conn);
		}
		int err = lua_request(path.c_str(), http_resp_handler, conn,
				      false, "%b",
				      len ? mbuf_buf(msg->mb) : nullptr, len);
		if (err) {
			/* The script will never answer: reply now. */
			{
				std::scoped_lock lk(api.lock);
				api.pending.erase(conn);
			}
			api_status_reply(conn, err);
			mem_deref(conn);
		}
		return;
	}

	struct pl query = msg->prm;
	if (query.l && query.p[0] == '?') {
		++query.p;
		--query.l;
	}
	if (path == "/ws") {
		/* A page may open a WebSocket to any address: only the
		 * switch's own pages and the allowed origins may connect. */
		if (http_msg_hdr_has_value(msg, HTTP_HDR_UPGRADE,
					   "websocket") &&
		    !websock_origin_own(conn, msg) && !origin_allowed(msg)) {
			DEBUG_WARNING("refused WebSocket from origin %H\n",
				      cxx::log_esc_pl,
				      &http_msg_xhdr(msg, "Origin")->val);
			api_refuse(conn, 403);
			return;
		}
		if (websock_accept_client(conn, msg) == 0)
			return;
	}

	if (http_static_reply(conn, path))
		return;
	/* Browsers ask every page's host for its icon: without a file in
	 * www/ (or a script of that name) the answer is no icon, not a
	 * failed script. */
	if (path == "/favicon.ico" && access("lua/favicon.ico.lua", F_OK)) {
		(void)http_reply(conn, 204, "No Content",
				 "Connection: close\r\n\r\n");
		api_conn_finish(conn);
		return;
	}

	/* The script runs on a script thread; this loop goes on serving and
	 * replies when its answer comes back (http_get_handler). */
	int err = 0;
	{
		std::scoped_lock lk(api.lock);
		try {
			api.pending.insert(conn);
			mem_ref(conn);
		} catch (...) {
			err = ENOMEM;
		}
	}
	if (!err) {
		err = lua_get_request(path.c_str(), http_get_handler, conn,
				      "%r", &query);
		if (err) {
			std::scoped_lock lk(api.lock);
			api.pending.erase(conn);
			mem_deref(conn);
		}
	}
	if (err) {
		(void)api_reply(conn, 200, "OK", "application/json",
				"{\"error\":1}", 11);
		api_conn_finish(conn);
	}
}

/* Housekeeping, every second on the API thread. */
static void timer_call(void *arg)
{
	auto *t = static_cast<struct tmr *>(arg);
	if (!running.load(std::memory_order_acquire)) {
		tmr_cancel(t);
		re_cancel();
		return;
	}
	tmr_start(t, 1000, timer_call, t);
	memstore_timer_prune();
}

/* The thread ends at once when the API cannot listen: the start fails. */
static int api_thread(struct sa addr)
{
	int err = re_thread_init();
	if (err) {
		DEBUG_WARNING("control API loop: %m\n", err);
		api_ready_tell(err);
		return err;
	}

	fd_setsize(MAX_FDS);

	struct http_sock *sock = nullptr;
	err = http_listen(&sock, &addr, http_api_handler, nullptr);
	if (err)
		DEBUG_WARNING("control API cannot listen on %J: %m\n", &addr,
			      err);
	api_ready_tell(err);
	if (err) {
		re_thread_close();
		return err;
	}
	websock_init();
	DEBUG_INFO("listening on api %J \n", &addr);

	struct tmr tmr;
	tmr_init(&tmr);
	tmr_start(&tmr, 1000, timer_call, &tmr);

	{
		std::scoped_lock lk(api.lock);
		err = mqueue_alloc(&api.httpq, http_queue_handler, nullptr);
		if (err)
			DEBUG_WARNING("control API reply queue: %m\n", err);
		api.closed = err != 0;
	}
	sip_ua_init(dnsc);

	err = re_main(signal_handler);

	sip_ua_destroy();
	websock_destroy();
	list_flush(&closers);
	tmr_cancel(&tmr);
	{
		std::scoped_lock lk(api.lock);
		api.closed = true;
		for (struct http_conn *conn : api.pending)
			mem_deref(conn);
		api.pending.clear();
		api.httpq = static_cast<struct mqueue *>(mem_deref(api.httpq));
	}
	mem_deref(sock);
	luacall_close_loop();
	re_thread_close();
	return err;
}

/* The strings of a configured array; others are left out. */
static void string_list(std::vector<std::string> &out,
			const struct odict *conf, const char *key)
{
	const struct odict_entry *e = odict_lookup(conf, key);
	if (!e || e->type != ODICT_ARRAY)
		return;
	for (struct le *le = e->u.odict->lst.head; le; le = le->next) {
		auto *v = static_cast<const struct odict_entry *>(le->data);
		if (v->type == ODICT_STRING)
			out.emplace_back(v->u.str);
	}
}

/* Settings that other modules read from the configuration; a preload
 * that fails is the only one that stops the start. */
static int configure(const struct odict *conf)
{
	int err = luacall_configure(conf);
	curl_cli_configure(conf);
	fastagi_configure(conf);
	websock_configure(conf);
	metrics_configure(conf);
	sip_ua_address_configure(conf);

	std::scoped_lock lk(api.lock);
	string_list(api.allowed_origins, conf, "http_allowed_origins");
	string_list(api.allowed_hosts, conf, "http_allowed_hosts");
	return err;
}

static const char USAGE[] =
	"usage: varnock [-d] [-p FILE] [-v] [-h]\n"
	"Runs the switch in the current directory: lua/load_config.lua\n"
	"gives its configuration, logs/varnock.log is its log.\n"
	"  -d          detach; exits once the control API listens,\n"
	"              non-zero when the start failed\n"
	"  -p FILE     write the process id to FILE, remove it at exit\n"
	"  -v          print the version and exit\n"
	"  -h, --help  print this text and exit\n";

int main(int argc, char **argv)
{
	static const struct option long_opts[] = {
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	bool daemon = false;
	int opt;
	/* -c is accepted and has no effect. */
	const char *opts = "dvchp:";
	while ((opt = getopt_long(argc, argv, opts, long_opts, nullptr)) !=
	       -1) {
		switch (opt) {
		case 'd':
			daemon = true;
			break;
		case 'p':
			pid_file = optarg;
			break;
		case 'v':
			std::printf("Varnock V. %s\n", VARNOCK_VERSION);
			return 0;
		case 'h':
			std::fputs(USAGE, stdout);
			return 0;
		case 'c':
			break;
		default: /* getopt has said what is wrong */
			std::fputs(USAGE, stderr);
			return 2;
		}
	}
	if (optind < argc) {
		std::fprintf(stderr, "varnock: unexpected argument '%s'\n",
			     argv[optind]);
		std::fputs(USAGE, stderr);
		return 2;
	}

	int status = 0;
	int api_status = 0;
	bool started = false;
	std::thread api_thrd;
	char *conf_text = nullptr;
	struct odict *conf = nullptr;
	struct sa api_addr;
	struct sa srvv[16];
	uint32_t srvc = 16;

	/* Console lines go out as they are printed, also into a pipe or a
	 * file that collects them, whole and with one write each (stderr is
	 * unbuffered by default). The log's own lines are buffered by
	 * log.cpp. */
	setvbuf(stdout, nullptr, _IOLBF, 0);
	setvbuf(stderr, nullptr, _IOLBF, 0);
	/* Before any thread exists, so that all of them inherit the mask. */
	hup_block();
	early_signals_catch();
	sys_coredump_set(true);
	int err = libre_init();
	if (err) {
		std::fprintf(stderr, "re init failed: %s\n", strerror(err));
		status = err;
		goto out;
	}
	dbg_init(DBG_INFO, DBG_NONE);
	raise_fd_limit();
	/* Each call holds an RTP and an RTCP socket besides its SIP traffic;
	 * libre's loop otherwise tracks only 1024 descriptors. */
	fd_setsize(MAX_FDS);
	list_init(&workers);
	curl_cli_init();
	memstore_init(false);

	rotate_log();
	log_open();
	prune_old_logs("logs", 10);
	DEBUG_INFO("Varnock Version %s starting\n", VARNOCK_VERSION);
	if (!libre_hooks_start()) {
		status = ENOSYS;
		goto out;
	}

	err = dns_srv_get(nullptr, 0, srvv, &srvc);
	if (err) {
		std::fprintf(stderr, "unable to get dns servers: %s\n",
			     strerror(err));
		status = err;
		goto out;
	}
	err = dnsc_alloc(&dnsc, nullptr, srvv, srvc);
	if (err) {
		std::fprintf(stderr, "unable to create dns client: %s\n",
			     strerror(err));
		status = err;
		goto out;
	}

	luacall_init();
	websock_script_register(); /* scripts' functions from above script/ */
	call_script_register();
	/* No script thread may start before the process has forked. */
	luacall_hold(true);

	status = lua_get(&conf_text, "/load_config", "{}");
	if (status) {
		conf_text = static_cast<char *>(mem_deref(conf_text));
		goto out;
	}
	err = cxx::json_decode_object(&conf, conf_text);
	if (err) {
		DEBUG_WARNING("load config failed \n");
		status = err;
		goto out;
	}
	config_keys_check(conf);
	err = configure(conf);
	if (err) {
		DEBUG_WARNING("script preload failed: not starting\n");
		status = err;
		goto out;
	}

	{
		const char *listen = cxx::odict_str(conf, "http_listen");
		if (!listen || sa_decode(&api_addr, listen, strlen(listen))) {
			DEBUG_WARNING("config http api decode failed %s \n",
				      listen);
			sa_set_str(&api_addr, "127.0.0.1", 5001);
		}
		std::scoped_lock lk(api.lock);
		err = api_hosts_set(&api.hosts, &api_addr, api.allowed_hosts);
		if (err) {
			status = err;
			goto out;
		}
	}
	redis_init(cxx::odict_str(conf, "redis-config"));
	err = sip_init(dnsc, conf);
	if (err) {
		DEBUG_WARNING("SIP stack cannot start: %m\n", err);
		status = err;
		goto out;
	}

	if (daemon) {
		err = daemonise();
		if (err) {
			status = err;
			goto out;
		}
	}
	err = pid_file_write();
	if (err) {
		DEBUG_WARNING("cannot write PID file %s: %m\n", pid_file, err);
		status = err;
		goto out;
	}
	err = hup_listen();
	if (err)
		DEBUG_WARNING("log reopening on SIGHUP unavailable: %m\n",
			      err);
	luacall_hold(false);

	{
		std::scoped_lock lk(api.lock);
		api.closed = true;
	}
	if (cxx::start_thread(api_thrd, [api_addr, &api_status] {
		    api_status = api_thread(api_addr);
	    })) {
		/* The switch is ready once its control API listens. */
		err = api_ready_wait();
		if (err) {
			api_thrd.join();
			status = err;
			goto out;
		}
	} else {
		DEBUG_WARNING("control API thread could not be started\n");
		status = EAGAIN;
		goto out;
	}
	started = true;
	daemon_report(0);

	conf = static_cast<struct odict *>(mem_deref(conf));
	conf_text = static_cast<char *>(mem_deref(conf_text));

	/* Runs in the loop's first pass, once libre's handlers are in place:
	 * a signal before them has been kept by early_signal_handler. */
	struct tmr early_tmr;
	tmr_init(&early_tmr);
	tmr_start(&early_tmr, 0, early_signal_tmr_handler, nullptr);
	status = re_main(signal_handler);
	tmr_cancel(&early_tmr);
	running.store(false, std::memory_order_release);
	if (api_thrd.joinable()) {
		api_thrd.join();
		status = api_status;
	}

out:
	/* Only a failed start-up still has a parent waiting; without one,
	 * the reason goes to whoever started the switch. */
	if (!started && status && ready_fd < 0)
		start_failed_print(status);
	daemon_report(status ? status : EINVAL);
	pid_file_remove();
	hup_close();
	list_flush(&workers);
	{
		/* Scripts list the calls until the last run has ended. */
		unsigned abandoned = luacall_stop();
		if (!abandoned) {
			sip_destroy();
			abandoned = luacall_destroy();
		}
		if (abandoned)
			exit_abandoned(status, abandoned);
	}
	redis_destroy();
	http_cli = static_cast<struct http_cli *>(mem_deref(http_cli));
	dnsc = static_cast<struct dnsc *>(mem_deref(dnsc));
	memstore_init(true);
	mem_deref(conf);
	mem_deref(conf_text);
	curl_cli_close();
	libre_close();
	tmr_debug();
	mem_debug();
	return status;
}

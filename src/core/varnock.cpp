/*
 * Program entry point: the process's start-up and stop, its signals, the
 * daemon and the process-wide objects.
 *
 * The main thread runs the first libre loop (SIP, calls, registrar, script
 * answers). The control API thread runs the second (control_api.cpp): the
 * HTTP listener, the WebSocket server and user agent, the queue on which
 * command results come back from the main thread, and a one-second
 * housekeeping timer.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/api_parse.h"
#include "cxx/json.h"
#include "cxx/ref.h"
#include "cxx/thread.h"
#include "call/call.h"
#include "call/call_script.h"
#include "core/config_keys.h"
#include "core/core_internal.h"
#include "core/engine.h"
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

/* Let the process open as many descriptors as its hard limit allows. */
static void raise_fd_limit(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &rl);
	}
}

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

/* ---- termination ------------------------------------------------------- */

/*
 * The first signal starts the stop: no new calls, the running ones end
 * within the drain time-out, the control API and the scripts go on
 * serving them. A further signal ends the drain at once. The control API
 * stops once the main loop has ended (see main). Both loops run this
 * handler; the control API thread is handed it as it starts.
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

/* ---- daemon and PID file ---------------------------------------------- */

static int ready_fd = -1;    /* daemon's pipe to the waiting parent; owned */
static const char *pid_file; /* from -p; borrowed from argv */
static bool pid_written;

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
	sip_ua_configure(conf);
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
	/* The control API's scrapes count the calls of the registry. */
	metrics_calls_handler_set(call_count_states);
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
		    api_status = api_thread(api_addr, signal_handler);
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

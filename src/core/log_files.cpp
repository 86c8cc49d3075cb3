/*
 * The log's files: the live log logs/varnock.log, moved aside under its
 * start time when the switch starts, the oldest of those pruned, and a
 * new live log opened on SIGHUP after logrotate moved the old one away.
 * Runs on the main thread; log.cpp writes the lines.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/core_internal.h"
#include "core/log.h"
#include "sip/call_tls.h"

/* ---- the rotated logs ------------------------------------------------- */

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
void prune_old_logs(const char *log_dir, size_t max_files)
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
void rotate_log(void)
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

/* ---- the live log: opened at the start, reopened on SIGHUP ------------ */

static const char LOG_FILE[] = "logs/varnock.log";

static bool log_set;	/* libre writes the live log */
static int log_fd = -1; /* descriptor under libre's log FILE; no ref */
static int hup_fd = -1; /* signalfd for SIGHUP; owned; main loop */

/*
 * Open the live log through libre and find the descriptor its FILE writes
 * to. libre closes and replaces its FILE without its lock, so a reopen
 * must not go through it while other threads log: it swaps the file
 * under that descriptor instead (dup2 is atomic towards their writes,
 * and the lines buffered before the swap are written first).
 */
void log_open(void)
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
	if (hup) {
		log_reopen();
		call_tls_reload(); /* renewed certificates, if named */
	}
}

/*
 * SIGHUP is blocked in every thread (they inherit the main thread's mask
 * from the start) and read from a signalfd by the main loop, beside
 * libre's own handlers for SIGINT, SIGTERM and SIGALRM.
 */
void hup_block(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int hup_listen(void)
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

void hup_close(void)
{
	if (hup_fd < 0)
		return;
	fd_close(hup_fd);
	close(hup_fd);
	hup_fd = -1;
}

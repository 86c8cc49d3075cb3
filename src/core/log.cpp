/*
 * The log writer, in place of libre's dbg output. The program exports
 * these dbg_* functions (src/CMakeLists.txt), so libre's and librem's own
 * lines come here as well; linked into the program only.
 *
 * libre formats each line twice and writes it twice at once, the file copy
 * with a flush of its stream: two system calls for every line, a large
 * part of the main thread's cost of a registration. Here a line is
 * formatted once and kept in a buffer behind the lines before it. A
 * warning (or worse) is written at once, with everything before it, before
 * its dbg call returns, so it is in the file even if the process is killed
 * right after. So is every line of a thread that runs no libre loop. A
 * loop's other lines wait for the end of its pass (log_pass_end), so that
 * a busy loop writes the lines of many messages at once while a quiet one
 * writes them before it sleeps, before anything the pass handed to another
 * thread is likely done; a writer thread writes them after LOG_DELAY_MS if
 * the pass takes longer. A full buffer, exit, fork, a reopened log and a
 * fatal signal write them too.
 *
 * stderr gets the whole line (with libre's colour codes and time stamp
 * when dbg_init asks for them). The file gets each line after the wall
 * clock time it was logged at, in UTC with milliseconds
 * ("2027-01-04T20:18:22.123Z "), so that a line can be matched to the
 * peers' logs and to the calls; the text after the stamp is the console's.
 */
#define DEBUG_MODULE "log"
#define DEBUG_LEVEL 5
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "cxx/thread.h"

namespace
{

constexpr int LOG_DELAY_MS = 50;	  /* longest wait of a buffered line */
constexpr size_t LOG_FLUSH_AT = 32768;	  /* buffered bytes written at once */
constexpr size_t LOG_FILE_LINE_MAX = 8192; /* longer lines are cut */

/*
 * Lock order: write_lock, then lock. Lines are added under lock only;
 * whoever writes takes the buffers out under both and writes them under
 * write_lock alone, so lines keep their order and a thread adding a line
 * never waits for a write that is not its own.
 */
struct log_state {
	std::mutex write_lock; /* serialises writes to the descriptors */
	std::mutex lock;       /* the pending buffers and the settings */
	std::condition_variable wake;  /* the writer thread waits here */
	std::string con;	       /* pending console bytes */
	std::string file;	       /* pending log file bytes */
	std::string con_out, file_out; /* being written; under write_lock */
	int fd = -1;		       /* the log file; owned */
	std::atomic<int> level{DBG_INFO};
	std::atomic<bool> pending{false}; /* lines wait in the buffers */
	int flags = DBG_ANSI;
	uint64_t tick = 0;
	dbg_print_h *ph = nullptr;
	void *arg = nullptr;
	bool file_bol = true;  /* the file's next byte begins a line */
	time_t stamp_sec = -1; /* second of stamp_text */
	char stamp_text[32];   /* "YYYY-MM-DDTHH:MM:SS." of stamp_sec */
	bool writer = false;   /* the writer thread runs in this process */
	bool armed = false;    /* it has been asked to write soon */
};

/* Made with the first line and never freed: threads may log until the
 * process has gone. */
log_state *state;

/* This thread runs a libre loop, which writes its lines at pass ends. */
thread_local bool loop_thread;

void write_all(int fd, const std::string &s) noexcept
{
	size_t off = 0;
	while (fd >= 0 && off < s.size()) {
		ssize_t n = write(fd, s.data() + off, s.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return; /* nowhere to write it: the lines are lost */
		off += static_cast<size_t>(n);
	}
}

/* Write what is pending; write_lock held, lock not. */
void flush_locked(log_state *s) noexcept
{
	int fd;
	{
		std::scoped_lock lk(s->lock);
		s->con_out.swap(s->con);
		s->file_out.swap(s->file);
		s->pending.store(false, std::memory_order_relaxed);
		fd = s->fd;
	}
	write_all(STDERR_FILENO, s->con_out);
	write_all(fd, s->file_out);
	s->con_out.clear();
	s->file_out.clear();
}

void flush(log_state *s) noexcept
{
	std::scoped_lock lk(s->write_lock);
	flush_locked(s);
}

void writer_loop(log_state *s) noexcept
{
	std::unique_lock lk(s->lock);
	for (;;) {
		s->wake.wait(lk, [s] { return s->armed; });
		lk.unlock();
		std::this_thread::sleep_for(
			std::chrono::milliseconds(LOG_DELAY_MS));
		flush(s);
		lk.lock();
		s->armed = false;
		if (!s->con.empty() || !s->file.empty())
			s->armed = true; /* added while writing */
	}
}

/* ---- fatal signals, fork and exit -------------------------------------- */

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction fatal_old[sizeof(fatal_signals) / sizeof(int)];

/*
 * The process is going down: write what is pending without locks (the
 * thread that crashed may hold them), then let the signal take its
 * earlier course (a sanitizer's report, the default core dump).
 */
void fatal_handler(int sig)
{
	log_state *s = state;
	if (s) {
		write_all(STDERR_FILENO, s->con);
		write_all(s->fd, s->file);
	}
	for (size_t i = 0; i < sizeof(fatal_signals) / sizeof(int); ++i) {
		if (fatal_signals[i] == sig)
			(void)sigaction(sig, &fatal_old[i], nullptr);
	}
	(void)raise(sig);
}

void fork_prepare()
{
	flush(state);
	state->write_lock.lock();
	state->lock.lock();
}

void fork_parent()
{
	state->lock.unlock();
	state->write_lock.unlock();
}

/* Only the forking thread goes on in the child: it writes its lines
 * itself until it needs a writer thread of its own. */
void fork_child()
{
	state->writer = false;
	state->armed = false;
	/* The parent's writer may have been waiting: a fresh variable
	 * knows of no waiter that the child does not have. */
	new (&state->wake) std::condition_variable;
	state->lock.unlock();
	state->write_lock.unlock();
}

void exit_flush()
{
	flush(state);
}

log_state *get_state() noexcept
{
	static std::once_flag once;
	std::call_once(once, [] {
		state = new (std::nothrow) log_state;
		if (!state)
			return;
		state->con.reserve(LOG_FLUSH_AT * 2);
		state->file.reserve(LOG_FLUSH_AT * 2);
		(void)pthread_atfork(fork_prepare, fork_parent, fork_child);
		(void)std::atexit(exit_flush);
		struct sigaction sa;
		std::memset(&sa, 0, sizeof(sa));
		sa.sa_handler = fatal_handler;
		sigemptyset(&sa.sa_mask);
		for (size_t i = 0; i < sizeof(fatal_signals) / sizeof(int);
		     ++i)
			(void)sigaction(fatal_signals[i], &sa, &fatal_old[i]);
	});
	return state;
}

/* Ask for a write within LOG_DELAY_MS; lock held. false if no writer
 * thread can be started: the caller then writes at once. */
bool arm_writer(log_state *s) noexcept
{
	if (s->armed)
		return true;
	if (!s->writer) {
		std::thread t;
		if (!cxx::start_thread(t, [s] { writer_loop(s); }))
			return false;
		t.detach();
		s->writer = true;
	}
	s->armed = true;
	s->wake.notify_one();
	return true;
}

int append_handler(const char *p, size_t size, void *arg) noexcept
{
	try {
		static_cast<std::string *>(arg)->append(p, size);
	} catch (...) {
		return ENOMEM;
	}
	return 0;
}

/* The stamp of a line logged now, "2027-01-04T20:18:22.123Z " (lock held:
 * the text of the last second is kept, so gmtime runs once a second). */
size_t stamp_make(log_state *s, char *out, size_t size) noexcept
{
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return 0;
	if (ts.tv_sec != s->stamp_sec) {
		struct tm tm;
		if (!gmtime_r(&ts.tv_sec, &tm) ||
		    !strftime(s->stamp_text, sizeof(s->stamp_text),
			      "%Y-%m-%dT%H:%M:%S.", &tm))
			return 0;
		s->stamp_sec = ts.tv_sec;
	}
	int n = re_snprintf(out, size, "%s%03ldZ ", s->stamp_text,
			    ts.tv_nsec / 1000000);
	return n > 0 ? static_cast<size_t>(n) : 0;
}

/* Text for the file, each line that begins in it after the stamp (lock
 * held). A line may come in parts (a dbg call without its newline); only
 * its first part is stamped. */
void file_append(log_state *s, std::string &out, const char *p,
		 size_t n) noexcept
{
	char stamp[40];
	size_t sl = 0;
	while (n) {
		if (s->file_bol) {
			if (!sl)
				sl = stamp_make(s, stamp, sizeof(stamp));
			(void)append_handler(stamp, sl, &out);
		}
		const auto *nl =
			static_cast<const char *>(std::memchr(p, '\n', n));
		size_t len = nl ? static_cast<size_t>(nl - p) + 1 : n;
		(void)append_handler(p, len, &out);
		s->file_bol = nl != nullptr;
		p += len;
		n -= len;
	}
}

void log_vprintf(int level, const char *fmt, va_list ap) noexcept
{
	log_state *s = get_state();
	if (!s || level > s->level.load(std::memory_order_relaxed))
		return;
	bool now = level <= DBG_WARNING || !loop_thread;
	{
		std::scoped_lock lk(s->lock);
		std::string &con = s->con;
		const size_t start = con.size();
		const bool console = !s->ph;
		if (console && (s->flags & DBG_ANSI)) {
			static const char *const colour[] = {
				"\x1b[31m", "\x1b[33m", "\x1b[32m"};
			if (level >= DBG_WARNING && level <= DBG_INFO)
				(void)append_handler(
					colour[level - DBG_WARNING],
					std::strlen(
						colour[level - DBG_WARNING]),
					&con);
		}
		if (console && (s->flags & DBG_TIME)) {
			const uint64_t ticks = tmr_jiffies();
			if (!s->tick)
				s->tick = ticks;
			char ts[32];
			int n = re_snprintf(ts, sizeof(ts), "[%09llu] ",
					    static_cast<unsigned long long>(
						    ticks - s->tick));
			if (n > 0)
				(void)append_handler(
					ts, static_cast<size_t>(n), &con);
		}
		const size_t text = con.size();
		int err = re_vhprintf(fmt, ap, append_handler, &con);
		const size_t len = con.size() - text;
		/* The file gets the whole line (a script error carries its
		 * request data); only a runaway one is cut, marked and ended. */
		if (!err && len > 0) {
			static constexpr char cut[] = " [...]\n";
			const size_t keep = std::min(len, LOG_FILE_LINE_MAX);
			if (s->ph)
				s->ph(level, con.data() + text, keep, s->arg);
			if (s->fd >= 0) {
				file_append(s, s->file, con.data() + text,
					    keep);
				if (keep < len)
					file_append(s, s->file, cut,
						    sizeof(cut) - 1);
			}
		}
		if (!console)
			con.resize(start);
		else if ((s->flags & DBG_ANSI) && level < DBG_DEBUG)
			(void)append_handler("\x1b[;m", 4, &con);
		if (con.size() + s->file.size() >= LOG_FLUSH_AT)
			now = true;
		if (!now && !arm_writer(s))
			now = true;
		if (!now)
			s->pending.store(true, std::memory_order_relaxed);
	}
	if (now)
		flush(s);
}

} /* namespace */

void log_pass_end(void)
{
	loop_thread = true;
	log_state *s = state;
	if (s && s->pending.load(std::memory_order_relaxed))
		flush(s);
}

void log_flush(void)
{
	log_state *s = get_state();
	if (s)
		flush(s);
}

extern "C" void dbg_init(int level, enum dbg_flags flags)
{
	log_state *s = get_state();
	if (!s)
		return;
	std::scoped_lock lk(s->lock);
	s->level.store(level, std::memory_order_relaxed);
	s->flags = flags;
	s->tick = tmr_jiffies();
}

extern "C" void dbg_close(void)
{
	log_state *s = get_state();
	if (!s)
		return;
	std::scoped_lock wl(s->write_lock);
	flush_locked(s);
	std::scoped_lock lk(s->lock);
	if (s->fd >= 0)
		(void)close(s->fd);
	s->fd = -1;
}

/* Opened for appending like libre's "a+", with libre's first line. */
extern "C" int dbg_logfile_set(const char *name)
{
	dbg_close();
	if (!name)
		return 0;
	log_state *s = get_state();
	if (!s)
		return ENOMEM;
	int fd = open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return errno;
	time_t t = time(nullptr);
	char when[64];
	char line[96];
	/* A line the file's last writer left unended is ended first, so that
	 * this one begins with its stamp. */
	char last = '\n';
	const off_t size = lseek(fd, 0, SEEK_END);
	if (size > 0 && pread(fd, &last, 1, size - 1) != 1)
		last = '\n';
	int n = re_snprintf(line, sizeof(line), "%s===== Log Started: %s",
			    last == '\n' ? "" : "\n",
			    ctime_r(&t, when) ? when : "\n");
	std::string head;
	std::scoped_lock wl(s->write_lock);
	{
		std::scoped_lock lk(s->lock);
		s->file_bol = true;
		if (n > 0)
			file_append(s, head, line, static_cast<size_t>(n));
		s->file_bol = true;
	}
	/* Lines go to the file only once it is set, after this one. */
	write_all(fd, head);
	std::scoped_lock lk(s->lock);
	s->fd = fd;
	return 0;
}

extern "C" void dbg_handler_set(dbg_print_h *ph, void *arg)
{
	log_state *s = get_state();
	if (!s)
		return;
	std::scoped_lock lk(s->lock);
	s->ph = ph;
	s->arg = arg;
}

extern "C" void dbg_printf(int level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprintf(level, fmt, ap);
	va_end(ap);
}

extern "C" void dbg_warning(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprintf(DBG_WARNING, fmt, ap);
	va_end(ap);
}

extern "C" void dbg_notice(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprintf(DBG_NOTICE, fmt, ap);
	va_end(ap);
}

extern "C" void dbg_info(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprintf(DBG_INFO, fmt, ap);
	va_end(ap);
}

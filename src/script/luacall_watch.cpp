/*
 * Change notices for the script tree. One thread reads inotify events for
 * lua/ and every directory below it and moves a generation number; a
 * compiled script is good while the number it was compiled under is still
 * the current one and no notice waits to be read, so a run looks at no
 * file: it asks the kernel only whether a notice is queued (one poll of
 * one descriptor), and a file written just before the run is never taken
 * for unchanged, even when the watcher has not yet woken. Directories that
 * appear later are watched as they appear. Whatever makes the notices
 * incomplete (a lost event queue, no watch left, the tree itself moved
 * away) turns the number to 0, and the runner checks files again.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 5
#include <re.h>
#include <re_dbg.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "cxx/thread.h"
#include "script/luacall_watch.h"

static constexpr uint32_t WATCH_MASK =
	IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
	IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
	IN_ONLYDIR;

static struct {
	int ifd = -1;	  /* inotify; owned */
	int stopfd = -1;  /* eventfd that ends the thread; owned */
	std::string root; /* resolved path of the tree; fixed while running */
	std::unordered_map<int, std::string> dirs; /* watch -> path; thread */
	int root_wd = -1;
	luacall_watch_h *changeh = nullptr;
	void *arg = nullptr;
	std::thread thread;
	std::atomic<uint64_t> gen{0};
	uint64_t next = 1; /* the watcher's count, never 0 */
} w;

/* Watch dir and the directories below it; false when one cannot be. */
static bool watch_tree(const std::string &dir)
{
	int wd = inotify_add_watch(
		w.ifd, dir.c_str(),
		WATCH_MASK | (dir == w.root ? 0 : IN_DONT_FOLLOW));
	if (wd < 0) {
		/* Gone again before it could be watched: nothing to miss. */
		if (errno == ENOENT || errno == ENOTDIR)
			return true;
		DEBUG_WARNING("cannot watch %s for script changes: %m\n",
			      dir.c_str(), errno);
		return false;
	}
	try {
		w.dirs[wd] = dir;
	} catch (...) {
		return false;
	}
	DIR *d = opendir(dir.c_str());
	if (!d)
		return true;
	bool ok = true;
	while (struct dirent *de = readdir(d)) {
		if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN)
			continue;
		if (!std::strcmp(de->d_name, ".") ||
		    !std::strcmp(de->d_name, ".."))
			continue;
		std::string sub = dir + "/" + de->d_name;
		if (de->d_type == DT_UNKNOWN) {
			DIR *probe = opendir(sub.c_str());
			if (!probe)
				continue;
			closedir(probe);
		}
		if (!watch_tree(sub)) {
			ok = false;
			break;
		}
	}
	closedir(d);
	return ok;
}

/* Notices can no longer be trusted: runs check their files from now on. */
static void watch_lost(const char *why)
{
	if (w.gen.exchange(0) != 0)
		DEBUG_WARNING("script changes no longer watched (%s): scripts "
			      "are checked on every run\n",
			      why);
}

static void watch_event(const struct inotify_event *ev)
{
	if (ev->mask & IN_Q_OVERFLOW) {
		/* Events were lost, new directories among them perhaps. */
		if (!watch_tree(w.root))
			watch_lost("no watch left");
		w.changeh(nullptr, ev->mask, w.arg);
		return;
	}
	auto it = w.dirs.find(ev->wd);
	if (it == w.dirs.end())
		return;
	if (ev->mask & IN_IGNORED) {
		if (ev->wd == w.root_wd)
			watch_lost("the tree is gone");
		w.dirs.erase(it);
		return;
	}
	if (ev->wd == w.root_wd &&
	    (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
		watch_lost("the tree was moved or removed");
	std::string path = it->second;
	if (ev->len && ev->name[0])
		path += std::string("/") + ev->name;
	const bool dir = ev->mask & IN_ISDIR;
	if (dir && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !watch_tree(path))
		watch_lost("no watch left");
	w.changeh(dir ? nullptr : path.c_str(), ev->mask, w.arg);
}

static void watch_thread() noexcept
{
	alignas(struct inotify_event) char buf[16384];
	struct pollfd fds[2] = {{w.ifd, POLLIN, 0}, {w.stopfd, POLLIN, 0}};
	for (;;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			watch_lost("poll failed");
			return;
		}
		if (fds[1].revents)
			return;
		/* Moved before the read too: a run that finds no notice
		 * waiting and the number unchanged knows that nothing
		 * changed since its script was compiled. */
		const bool tracked = w.gen.load() != 0;
		if (tracked)
			w.gen.store(++w.next, std::memory_order_release);
		ssize_t n = read(w.ifd, buf, sizeof(buf));
		if (n <= 0)
			continue;
		try {
			for (ssize_t off = 0; off < n;) {
				auto *ev = reinterpret_cast<
					struct inotify_event *>(buf + off);
				watch_event(ev);
				off += sizeof(*ev) + ev->len;
			}
		} catch (...) {
			watch_lost("out of memory");
		}
		/* After the new directories are watched: a script compiled
		 * before that is not taken for current. */
		if (tracked && w.gen.load() != 0)
			w.gen.store(++w.next, std::memory_order_release);
	}
}

int luacall_watch_start(const char *dir, luacall_watch_h *changeh, void *arg)
{
	if (!dir || !changeh)
		return EINVAL;
	if (w.ifd >= 0)
		return EALREADY;
	char real[PATH_MAX];
	if (!realpath(dir, real))
		return errno;
	w.ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	w.stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	int err = 0;
	try {
		w.root = real;
		w.changeh = changeh;
		w.arg = arg;
		if (w.ifd < 0 || w.stopfd < 0)
			err = errno;
		else if (!watch_tree(w.root))
			err = ENOSPC;
	} catch (...) {
		err = ENOMEM;
	}
	if (!err) {
		for (const auto &[wd, path] : w.dirs)
			if (path == w.root)
				w.root_wd = wd;
		w.gen.store(++w.next);
		if (!cxx::start_thread(w.thread, watch_thread))
			err = EAGAIN;
	}
	if (err) {
		luacall_watch_stop();
		return err;
	}
	return 0;
}

void luacall_watch_stop(void)
{
	w.gen.store(0);
	if (w.thread.joinable()) {
		uint64_t one = 1;
		if (write(w.stopfd, &one, sizeof(one)) < 0)
			DEBUG_WARNING("script watcher stop: %m\n", errno);
		w.thread.join();
	}
	if (w.ifd >= 0)
		close(w.ifd);
	if (w.stopfd >= 0)
		close(w.stopfd);
	w.ifd = w.stopfd = -1;
	w.dirs.clear();
	w.root_wd = -1;
}

uint64_t luacall_watch_gen(void)
{
	return w.gen.load(std::memory_order_acquire);
}

bool luacall_watch_pending(void)
{
	struct pollfd p = {w.ifd, POLLIN, 0};
	return poll(&p, 1, 0) != 0;
}

bool luacall_watch_covers(const char *path)
{
	if (!path || luacall_watch_gen() == 0)
		return false;
	char real[PATH_MAX];
	if (!realpath(path, real))
		return false;
	const size_t n = w.root.size();
	return !std::strncmp(real, w.root.c_str(), n) && real[n] == '/';
}

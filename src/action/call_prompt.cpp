/*
 * The prompt cache: prompt files by name, read whole and kept up to a
 * total size, the files no play uses leaving first (see call_prompt.h).
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include "action/call_prompt.h"

/* Prompt files up to this size are kept in memory, shared by all their
 * plays (1 MiB holds over two minutes of G.711); larger ones are read a
 * few packets at a time by each play. */
static constexpr size_t PROMPT_KEEP_MAX = 1 << 20;
/* The bytes kept for all prompt files together. */
static constexpr size_t PROMPTS_KEEP_MAX = 64 << 20;

/* Prompt files read so far, by name; any pacing thread. */
static std::mutex prompts_lock;
static std::unordered_map<std::string, prompt_ref> prompts;
static size_t prompts_bytes; /* under prompts_lock */

static bool prompt_same(const struct prompt_file *f, const struct stat *st)
{
	return f->dev == st->st_dev && f->ino == st->st_ino &&
	       f->size == st->st_size &&
	       f->mtime.tv_sec == st->st_mtim.tv_sec &&
	       f->mtime.tv_nsec == st->st_mtim.tv_nsec;
}

/* Read a whole prompt file of the size st gives; 0 or an errno. */
static int prompt_read(struct prompt_file *f, const char *name,
		       const struct stat *st)
{
	int fd = open(name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	size_t len = 0, want = static_cast<size_t>(st->st_size);
	int err = 0;
	f->bytes.resize(want);
	while (len < want) {
		ssize_t n = read(fd, f->bytes.data() + len, want - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err = errno;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	close(fd);
	/* Shortened while it was read: what there was. */
	f->bytes.resize(len);
	f->dev = st->st_dev;
	f->ino = st->st_ino;
	f->size = st->st_size;
	f->mtime = st->st_mtim;
	return err;
}

int prompt_get(prompt_ref *fp, const char *name) noexcept
{
	struct stat st;
	if (stat(name, &st))
		return errno;
	if (!S_ISREG(st.st_mode))
		return EISDIR;
	if (static_cast<uint64_t>(st.st_size) > PROMPT_KEEP_MAX)
		return EFBIG;
	try {
		std::string key(name);
		{
			std::scoped_lock lk(prompts_lock);
			auto it = prompts.find(key);
			if (it != prompts.end() &&
			    prompt_same(it->second.get(), &st)) {
				*fp = it->second;
				return 0;
			}
		}
		/* Read without the lock: other plays go on meanwhile. */
		auto f = std::make_shared<struct prompt_file>();
		int err = prompt_read(f.get(), name, &st);
		if (err)
			return err;
		std::scoped_lock lk(prompts_lock);
		auto it = prompts.find(key);
		if (it != prompts.end()) {
			prompts_bytes -= it->second->bytes.size();
			prompts.erase(it);
		}
		/* Over the limit, the files no play uses go first; when
		 * that is not enough, this one is not kept. */
		for (it = prompts.begin();
		     prompts_bytes + f->bytes.size() > PROMPTS_KEEP_MAX &&
		     it != prompts.end();) {
			if (it->second.use_count() > 1) {
				++it;
				continue;
			}
			prompts_bytes -= it->second->bytes.size();
			it = prompts.erase(it);
		}
		if (prompts_bytes + f->bytes.size() <= PROMPTS_KEEP_MAX) {
			prompts.emplace(std::move(key), f);
			prompts_bytes += f->bytes.size();
		}
		*fp = std::move(f);
	} catch (...) {
		return ENOMEM;
	}
	return 0;
}

void prompt_cache_clear(void)
{
	std::scoped_lock lk(prompts_lock);
	prompts.clear();
	prompts_bytes = 0;
}

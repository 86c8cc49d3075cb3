/*
 * The prompt files the plays send: each read once and kept in memory,
 * shared by every play of it, while it stays as it was. Any thread (the
 * pacing threads read through the cache, the main thread clears it).
 */
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

/* A prompt file's bytes as they were when read, and what tells whether
 * the file has changed since. Shared, read-only, by the plays of the file
 * and the cache. */
struct prompt_file {
	std::vector<uint8_t> bytes;
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime;
};
using prompt_ref = std::shared_ptr<const prompt_file>;

/*
 * The bytes of a prompt file, read once and shared by every play of it
 * while the file stays as it was (same inode, size and modification time:
 * a file replaced or rewritten is read again at its next pass). EFBIG for
 * a file too big to keep, which the play reads itself. Pacing thread.
 */
int prompt_get(prompt_ref *fp, const char *name) noexcept;
/* Forget every kept file; once the plays are gone. */
void prompt_cache_clear(void);

/* A thread's own time slice, which the C library has no call for. */
#pragma once

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace cxx
{

/* The kernel's struct sched_attr (whose header clashes with the C
 * library's sched.h), as far as sched_setattr reads it for a thread that
 * is not a deadline task. */
struct sched_attr_head {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime;
	uint64_t sched_deadline;
	uint64_t sched_period;
};

constexpr uint64_t SCHED_FLAG_RESET_ON_FORK = 0x01;

/*
 * Ask for a time slice of ns for the calling thread, keeping its policy,
 * niceness and reset-on-fork flag: 0, or -1 with errno set. Only that
 * flag is kept, since the others name fields this shorter record does
 * not have. A task with a shorter slice than the one running on its CPU
 * takes the CPU when it wakes (Linux 6.12 and later).
 */
inline int set_time_slice(uint64_t ns) noexcept
{
	struct sched_attr_head a = {};
	if (syscall(SYS_sched_getattr, 0, &a, sizeof(a), 0) != 0)
		return -1;
	a.size = sizeof(a);
	a.sched_runtime = ns;
	a.sched_flags &= SCHED_FLAG_RESET_ON_FORK;
	return syscall(SYS_sched_setattr, 0, &a, 0) == 0 ? 0 : -1;
}

} /* namespace cxx */

/*
 * The pacing of the plays that call_play_action.cpp makes, starts and
 * ends: a few threads shared by all plays send each play's packets on its
 * own grid, read pass after pass from its prompt file (through the cache
 * of call_prompt.cpp), a batch at a time. Pacing threads, except
 * pacer_join, pacer_leave, pacer_close and play_close (main thread).
 */
#include <re.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>
#include "call/call.h"
#include "core/metrics.h"
#include "call/call_internal.h"
#include "call/call_send.h"
#include "action/call_play_internal.h"
#include "action/call_prompt.h"
#include "cxx/sched_slice.h"
#include "cxx/thread.h"

#define DEBUG_MODULE "call_action"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	/* Behind the clock by more than this, a play starts pacing afresh
	 * instead of sending a burst. */
	PLAY_MAX_LAG_MS = 200,
};

/*
 * Prompts are paced by a few threads shared by all plays instead of one
 * thread per playing call. Each play keeps its own due time (monotonic ms,
 * advanced by one pause per packet), so calls started at different moments
 * keep their own phase. The plays wait in one wheel by due time: one idle
 * thread (the leader) sleeps until the earliest due time, and a thread
 * that finds packets due takes a batch of them and sends them with one
 * system call, waking an idle thread to help while more are due and to
 * keep watch while it sends. A thread held up by the scheduler so delays a few
 * packets, not a fixed share of the calls.
 */
enum {
	PLAY_PACERS_MAX = 4,
	/* Scheduling niceness of the pacing threads. */
	PLAY_PACER_NICE = -10,
	/* Their time slice: a woken pacing thread with a slice shorter than
	 * that of the task on its CPU takes the CPU from it at once (kernels
	 * from 6.12); with the default slice it may wait until that task's
	 * slice ends, up to a few milliseconds. */
	PLAY_PACER_SLICE_NS = 100000,
	/* Packets a thread takes, and sends with one system call, at once:
	 * fewer turns of the lock and of the kernel, while the others still
	 * share a burst. Threads share PLAY_BATCH_MAX, each taking at least
	 * PLAY_BATCH: a thread alone on its CPU has no one to share a burst
	 * with, and sends it in one system call (at 2,000 plays, 100
	 * packets are due each millisecond). */
	PLAY_BATCH = 64,
	PLAY_BATCH_MAX = 256,
	/* How late a play's first packet may go, so that it goes with
	 * others due then. */
	PLAY_START_SLACK_MS = 1,
};
/* The largest payload of a packet (G.711). */
static constexpr size_t PLAY_PACKET_MAX = 160;

/*
 * The plays waiting for their next packet, in a bucket per millisecond of
 * due time. A bucket is an array of plays: taking the due ones out reads
 * only the array, so the batch can then ask for all their memory at once
 * (a bucket linked through its plays made each take wait for the play
 * before it to arrive from memory, and a heap of a thousand plays moved
 * ten of them at every packet). Plays due in the same millisecond go out
 * in any order. Due times lie within a pause of the clock, or behind it
 * when the threads are late: those are due at once. The earliest bucket
 * in use is never after the present. Under pacer::lock.
 */
class play_wheel
{
public:
	bool empty() const noexcept { return count_ == 0; }
	/* The earliest due time; the wheel must not be empty. */
	uint64_t top_due() const noexcept
	{
		uint64_t t = cursor_;
		while (bucket_[t % SPAN].empty())
			++t;
		return t;
	}
	/* Take a play due at the earliest time out, without reading it; the
	 * wheel must not be empty. */
	struct play_action *pop() noexcept
	{
		cursor_ = top_due();
		auto &b = bucket_[cursor_ % SPAN];
		struct play_action *p = b.back();
		b.pop_back();
		--count_;
		return p;
	}
	/* Add a play due at the given time (monotonic ms, now the present);
	 * false when its bucket could not grow. */
	bool push(struct play_action *p, uint64_t due, uint64_t now) noexcept
	{
		uint64_t cursor = count_ ? cursor_ : std::min(due, now);
		due = std::clamp(due, cursor, cursor + SPAN - 1);
		auto slot = static_cast<uint32_t>(due % SPAN);
		try {
			bucket_[slot].push_back(p);
		} catch (const std::bad_alloc &) {
			return false;
		}
		cursor_ = cursor;
		p->wslot = slot;
		++count_;
		return true;
	}
	/* Take a play out wherever it is, if it is in (a search of its
	 * bucket: plays leave early only when stopped). */
	void remove(struct play_action *p) noexcept
	{
		auto &b = bucket_[p->wslot % SPAN];
		auto it = std::find(b.begin(), b.end(), p);
		if (it == b.end())
			return;
		*it = b.back();
		b.pop_back();
		--count_;
	}

private:
	/* More than the longest pause and the longest lag. */
	static constexpr size_t SPAN = 256;
	std::vector<struct play_action *> bucket_[SPAN];
	uint64_t cursor_ = 0; /* the earliest bucket that may be in use */
	size_t count_ = 0;
};

/* The pacing threads and the plays they serve. */
struct pacer {
	std::mutex lock;
	std::condition_variable lead;	/* the leader: earlier due, or stop */
	std::condition_variable follow; /* other idle threads */
	std::condition_variable idle;	/* a play's packet has gone out */
	play_wheel due;
	bool leader = false;	/* an idle thread watches the clock */
	uint64_t lead_due = 0;	/* until then; UINT64_MAX: no play */
	unsigned followers = 0; /* idle threads without a deadline */
	bool stop = false;

	struct worker {
		std::thread thr;
		/* A packet buffer for each play of a batch (owned). */
		struct mbuf *mb[PLAY_BATCH_MAX] = {};
		/* The plays taken from the wheel, sending[0..busy) while the
		 * thread sends their packets; under lock. */
		struct play_action *sending[PLAY_BATCH_MAX] = {};
		size_t busy = 0;
	};
	std::vector<worker> workers;
	size_t batch = PLAY_BATCH; /* packets a thread takes at once */

	/* Is a thread sending the play's packet now? Under lock. */
	bool in_flight(const struct play_action *p) const noexcept
	{
		for (const worker &w : workers)
			for (size_t i = 0; i < w.busy; ++i)
				if (w.sending[i] == p)
					return true;
		return false;
	}

	~pacer()
	{
		{
			std::scoped_lock lk(lock);
			stop = true;
		}
		lead.notify_all();
		follow.notify_all();
		for (auto &w : workers) {
			if (w.thr.joinable())
				w.thr.join();
			for (struct mbuf *mb : w.mb)
				mem_deref(mb);
		}
	}
};

/* Started at the first play, stopped by call_action_close (main thread). */
static std::unique_ptr<struct pacer> pacing;

/* Start a pass over the play's file: its kept bytes, or its descriptor
 * for a large one; false when it cannot be read. */
static bool play_open(struct play_action *p)
{
	p->sent_pass = false;
	p->data_pos = 0;
	p->buf_pos = p->buf_len = 0;
	int err = prompt_get(&p->data, p->file);
	if (err == EFBIG || err == ENOMEM) {
		p->fd = open(p->file, O_RDONLY | O_CLOEXEC);
		err = p->fd < 0 ? errno : 0;
	}
	if (err) {
		/* The line operators and their log filters know. */
		DEBUG_WARNING("file pointer is null %s \n", p->file);
		return false;
	}
	return true;
}

static bool play_fill(struct play_action *p);

/* Has the pass a whole packet left? */
static bool play_left(struct play_action *p)
{
	if (p->data)
		return p->data->bytes.size() - p->data_pos >= p->size;
	return play_fill(p);
}

/* The pass is over. */
void play_close(struct play_action *p)
{
	p->data.reset();
	if (p->fd >= 0)
		close(p->fd);
	p->fd = -1;
}

/*
 * Have a whole packet in the play's read-ahead buffer; false at the end of
 * the file (or a read error), when less than a packet is left. Prompt
 * files are read with plain descriptors, a few packets at a time: a stdio
 * stream is linked into the process's list of open streams, and closing
 * one walks that list, which with a thousand prompts playing cost more
 * than reading them.
 */
static bool play_fill(struct play_action *p)
{
	if (p->buf_len - p->buf_pos >= p->size)
		return true;
	size_t left = p->buf_len - p->buf_pos;
	std::memmove(p->buf, p->buf + p->buf_pos, left);
	p->buf_pos = 0;
	p->buf_len = left;
	const size_t cap = p->size * PLAY_READ_PACKETS;
	while (p->buf_len < cap) {
		ssize_t n = read(p->fd, p->buf + p->buf_len, cap - p->buf_len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		p->buf_len += static_cast<size_t>(n);
	}
	return p->buf_len >= p->size;
}

/* A packet of the batch has gone out, or failed (pacing thread). */
static void play_sent_handler(void *arg, int err) noexcept
{
	if (!err)
		call_rtp_counted(static_cast<struct call *>(arg));
}

/*
 * Put the play's next packet, built in mb, whose buffer has room for the
 * RTP header and the largest payload, into the batch, and set its next
 * due time. False when the play ended instead. Pacing thread, without its
 * lock; the batch is sent before the play goes back in the wheel.
 */
static bool play_packet(struct play_action *p, struct mbuf *mb,
			struct send_batch *sb, uint64_t now)
{
	uint8_t *payload = mb->buf + RTP_HEADER_SIZE;
	for (;;) {
		if (!p->data && p->fd < 0 && !play_open(p)) {
			play_finish(p);
			return false;
		}
		if (play_left(p))
			break;
		/* A short last piece is not sent. */
		play_close(p);
		++p->num_play;
		/* A file without one whole packet is played out at once,
		 * however many times it should loop. */
		if (p->num_play >= p->max_play || !p->sent_pass) {
			play_finish(p);
			return false;
		}
	}
	if (p->data) {
		std::memcpy(payload, p->data->bytes.data() + p->data_pos,
			    p->size);
		p->data_pos += p->size;
	} else {
		std::memcpy(payload, p->buf + p->buf_pos, p->size);
		p->buf_pos += p->size;
	}
	p->sent_pass = true;
	mb->pos = RTP_HEADER_SIZE;
	mb->end = RTP_HEADER_SIZE + p->size;
	struct sa dst;
	if (!sb)
		(void)call_rtp_send(p->call, false, false, p->pt, p->ts, mb);
	else if (!call_rtp_prepare(p->call, p->pt, p->ts, mb, nullptr, &dst))
		(void)send_batch_add(
			sb, sa_af(&dst) == AF_INET6 ? p->sock6 : p->sock4,
			&dst, mbuf_buf(mb), mbuf_get_left(mb), p->call);
	p->ts += p->step;
	p->next += p->pause;
	if (now > p->next + PLAY_MAX_LAG_MS)
		p->next = now;
	return true;
}

static std::chrono::steady_clock::time_point play_time(uint64_t ms)
{
	/* The monotonic clock of call_clock_ms. */
	return std::chrono::steady_clock::time_point(
		std::chrono::milliseconds(ms));
}

/* Does the leader sleep past a play now due in the wheel? Under
 * pc->lock. */
static bool pacer_late(const struct pacer *pc)
{
	return pc->leader && !pc->due.empty() &&
	       pc->due.top_due() < pc->lead_due;
}

/* Wake the leader if it sleeps past a play now due. Under pc->lock. */
static void pacer_watch(struct pacer *pc)
{
	if (pacer_late(pc))
		pc->lead.notify_one();
}

/*
 * A packet that waits for a busy core arrives late, and the far end hears
 * it. Pacing threads ask the scheduler for precedence over the switch's
 * other work, and for a short time slice, which lets a woken one preempt
 * whatever runs on its CPU (the machine's own kernel threads among them);
 * where the process may not raise its priority, they run as they are.
 */
static void pacer_priority(void)
{
	errno = 0;
	if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()),
			PLAY_PACER_NICE) != 0)
		DEBUG_INFO("prompt pacing at normal priority (%m)\n", errno);
	if (cxx::set_time_slice(PLAY_PACER_SLICE_NS) != 0)
		DEBUG_INFO("prompt pacing with the default time slice (%m)\n",
			   errno);
}

/* Body of a pacing thread: send the packets that are due, a few at a time,
 * else watch the clock as the leader or wait as a follower. */
static void play_thread(struct pacer *pc, struct pacer::worker *w) noexcept
{
	/* Named, so that top -H and the benchmarks tell them apart. */
	(void)pthread_setname_np(pthread_self(), "varnock-pacer");
	pacer_priority();
	/* The thread's own: an io_uring may only take submissions from the
	 * thread that made it. Without one, packets go one by one. */
	struct send_batch *sb = nullptr;
	if (send_batch_alloc(&sb, static_cast<unsigned>(pc->batch)))
		sb = nullptr;
	struct play_action **batch = w->sending;
	bool more[PLAY_BATCH_MAX];
	std::unique_lock lk(pc->lock);
	while (!pc->stop) {
		uint64_t now = call_clock_ms();
		size_t n = 0;
		while (n < pc->batch && !pc->due.empty() &&
		       pc->due.top_due() <= now)
			batch[n++] = pc->due.pop();
		if (n) {
			w->busy = n;
			bool more_due =
				!pc->due.empty() && pc->due.top_due() <= now;
			if ((more_due || !pc->leader) && pc->followers)
				pc->follow.notify_one();
			lk.unlock();
			/* Each play and its call lie in memory of their own, so
			 * the batch asks for all of it before it is used. */
			for (size_t i = 0; i < n; ++i) {
				__builtin_prefetch(batch[i], 1);
				__builtin_prefetch(&batch[i]->next, 1);
			}
			for (size_t i = 0; i < n; ++i)
				call_rtp_prefetch(batch[i]->call, false);
			for (size_t i = 0; i < n; ++i)
				call_rtp_prefetch(batch[i]->call, true);
			for (size_t i = 0; i < n; ++i)
				more[i] = play_packet(batch[i], w->mb[i], sb,
						      now);
			size_t sent = send_batch_flush(sb, play_sent_handler);
			if (sent)
				metrics_add(METRIC_RTP_SENT,
					    static_cast<int64_t>(sent));
			lk.lock();
			/* Back in the wheel. */
			bool gone = false;
			for (size_t i = 0; i < n; ++i) {
				struct play_action *p = batch[i];
				if (p->gone) {
					gone = true;
				} else if (more[i] &&
					   !pc->due.push(p, p->next, now)) {
					DEBUG_WARNING("%s: prompt stopped: out of "
						      "memory\n",
						      p->call->call_id);
					play_finish(p);
				}
			}
			w->busy = 0;
			if (gone)
				pc->idle.notify_all();
			pacer_watch(pc);
			continue;
		}
		if (pc->leader) {
			++pc->followers;
			pc->follow.wait(lk);
			--pc->followers;
			continue;
		}
		pc->leader = true;
		pc->lead_due =
			pc->due.empty() ? UINT64_MAX : pc->due.top_due();
		if (pc->lead_due == UINT64_MAX)
			pc->lead.wait(lk);
		else
			pc->lead.wait_until(lk, play_time(pc->lead_due));
		pc->leader = false;
	}
	lk.unlock();
	mem_deref(sb);
}

/*
 * How many pacing threads: one for each CPU the process may run on, up to
 * PLAY_PACERS_MAX. A process held to fewer CPUs than the machine has (by
 * taskset, a cpuset or its service unit) gains nothing from more: they
 * would take turns on the same CPUs, and each hand-over of the wheel
 * between them would cost a switch of the processor.
 */
static unsigned pacer_count(void)
{
	unsigned n = 0;
	cpu_set_t set;
	CPU_ZERO(&set);
	if (!sched_getaffinity(0, sizeof(set), &set))
		n = static_cast<unsigned>(CPU_COUNT(&set));
	if (!n)
		n = std::thread::hardware_concurrency();
	return std::clamp(n, 1u, static_cast<unsigned>(PLAY_PACERS_MAX));
}

/* The pacing threads, started at the first play; none when not one of
 * them could be started. */
static struct pacer *pacer_get(void)
{
	if (pacing)
		return pacing.get();
	const unsigned n = pacer_count();
	try {
		auto pc = std::make_unique<struct pacer>();
		pc->batch = std::clamp<size_t>(PLAY_BATCH_MAX / n, PLAY_BATCH,
					       PLAY_BATCH_MAX);
		pc->workers.reserve(n);
		for (unsigned i = 0; i < n; ++i) {
			pc->workers.emplace_back();
			auto *w = &pc->workers.back();
			bool ok = true;
			for (size_t k = 0; k < pc->batch; ++k) {
				/* Room for SRTP's tag, which protecting
				 * the packet appends. */
				w->mb[k] = ok ? mbuf_alloc(RTP_HEADER_SIZE +
							   PLAY_PACKET_MAX +
							   16)
					      : nullptr;
				ok = ok && w->mb[k];
			}
			struct pacer *raw = pc.get();
			if (!ok || !cxx::start_thread(w->thr, [raw, w] {
				    play_thread(raw, w);
			    }))
				break;
		}
		if (pc->workers.empty() || !pc->workers[0].thr.joinable())
			return nullptr;
		pacing = std::move(pc);
	} catch (...) {
		return nullptr;
	}
	return pacing.get();
}

/* Hand a play to the pacing threads; 0 or an error. */
int pacer_join(struct play_action *p)
{
	struct pacer *pc = pacer_get();
	if (!pc)
		return EAGAIN;
	bool wake;
	{
		std::scoped_lock lk(pc->lock);
		if (!pc->due.push(p, p->next, call_clock_ms()))
			return ENOMEM;
		p->thr = pc;
		/* The thread watching the clock wakes in a moment anyway
		 * (under load, every millisecond): the first packet goes
		 * then, instead of waking it now for this one packet. The
		 * play keeps its own phase, so that plays do not gather on
		 * the milliseconds that already have the most. */
		wake = pacer_late(pc) &&
		       pc->lead_due - pc->due.top_due() > PLAY_START_SLACK_MS;
	}
	/* Woken under the lock, a pacing thread sharing this CPU would take
	 * it at once (its priority is higher) only to wait for the lock. */
	if (wake)
		pc->lead.notify_one();
	return 0;
}

/* Take a play from the pacing threads; if one of them is sending its
 * packet right now, wait for it. None touches the play afterwards. */
void pacer_leave(struct play_action *p)
{
	struct pacer *pc = p->thr;
	if (!pc || pc != pacing.get())
		return; /* never paced, or the threads have been stopped */
	std::unique_lock lk(pc->lock);
	p->gone = true;
	pc->due.remove(p);
	pc->idle.wait(lk, [pc, p] { return !pc->in_flight(p); });
}

/* Stop the pacing threads; every play is gone. */
void pacer_close(void)
{
	pacing.reset();
}

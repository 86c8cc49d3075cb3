/* Call recorder: two inputs mixed into one mono WAV file. Callers push
 * audio into either input from any thread; every 20 ms one mixer thread,
 * shared by every recording of the process, takes a frame of each input
 * of each recording, adds the two clipped to 16 bits (loud speech on both
 * sides must not wrap round to the opposite sign) and writes the sum. One
 * thread waking 50 times a second serves any number of recordings, where
 * a mixer each would wake a thread per recording. Each input buffers as
 * librem's audio buffers do for its own mixer: it plays silence until
 * 120 ms are queued (and again after an underrun) and drops the oldest
 * audio beyond 240 ms. The buffer is a ring of plain samples under its
 * own lock, not librem's aubuf: that one hands each pushed frame over as
 * a mem object and drops the pusher's reference after its lock, while the
 * mixer drops the frame's other one, and libre's reference counts are
 * not atomic (frames leaked). Here no libre object changes hands between
 * the threads. Release a recorder only after every thread that pushes
 * into it has stopped. */
#include <re.h>
#include <rem.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#include "cxx/thread.h"
#include "audio/recorder.h"

enum {
	RECORDER_SRATE = 8000,
	RECORDER_CHANNELS = 1,
	RECORDER_PTIME = 20,
	RECORDER_FRAME = RECORDER_SRATE * RECORDER_PTIME / 1000,
	/* Bytes of an input's buffer: 6 frames before it plays, 12 at
	 * most. */
	RECORDER_BUF_MIN = RECORDER_FRAME * 2 * 6,
	RECORDER_BUF_MAX = RECORDER_FRAME * 2 * 12,

	/* Samples of an input's buffer. */
	RECORDER_SAMP_MIN = RECORDER_BUF_MIN / 2,
	RECORDER_SAMP_MAX = RECORDER_BUF_MAX / 2,
};

/* One input: the newest RECORDER_SAMP_MAX samples pushed, oldest first
 * from head. Pushers and the mixer meet only here, under lock. */
struct rec_input {
	std::mutex lock;
	int16_t ring[RECORDER_SAMP_MAX];
	size_t head = 0;     /* index of the oldest sample */
	size_t count = 0;    /* samples queued */
	bool filling = true; /* silent until RECORDER_SAMP_MIN are queued */

	void write(const int16_t *samples, size_t n);
	void read(int16_t *out, size_t n);
};

void rec_input::write(const int16_t *samples, size_t n)
{
	/* Beyond the buffer's size only the newest count. */
	if (n > RECORDER_SAMP_MAX) {
		samples += n - RECORDER_SAMP_MAX;
		n = RECORDER_SAMP_MAX;
	}
	std::scoped_lock lk(lock);
	const size_t over = count + n > RECORDER_SAMP_MAX
				    ? count + n - RECORDER_SAMP_MAX
				    : 0;
	head = (head + over) % RECORDER_SAMP_MAX;
	count -= over;
	size_t tail = (head + count) % RECORDER_SAMP_MAX;
	for (size_t i = 0; i < n; ++i) {
		ring[tail] = samples[i];
		tail = tail + 1 == RECORDER_SAMP_MAX ? 0 : tail + 1;
	}
	count += n;
}

void rec_input::read(int16_t *out, size_t n)
{
	std::scoped_lock lk(lock);
	if (count < (filling ? size_t{RECORDER_SAMP_MIN} : n)) {
		filling = true;
		std::fill(out, out + n, int16_t{0});
		return;
	}
	filling = false;
	for (size_t i = 0; i < n; ++i) {
		out[i] = ring[head];
		head = head + 1 == RECORDER_SAMP_MAX ? 0 : head + 1;
	}
	count -= n;
}

struct recorder {
	struct rec_input *in;  /* owned; pushed with in == true */
	struct rec_input *out; /* owned; pushed with in == false */
	bool start;	       /* in the mixer's list */
	struct aufile *aufile; /* owned; written by the mixer while listed */
	char *rec_path;	       /* owned */
	/* Mixer thread only: the period's frames. */
	int16_t frame_in[RECORDER_FRAME];
	int16_t frame_out[RECORDER_FRAME];
	int16_t mix[RECORDER_FRAME];
};

namespace
{

/* The shared mixer: alive while any recording is started. Made with new
 * and never left behind at exit (the last recording joins its thread). */
struct mixer {
	std::condition_variable cond; /* the list emptied or stop is set */
	std::vector<struct recorder *> active; /* no refs: each leaves it
						  before it is freed */
	bool stop = false;
	std::thread thread;
};

std::mutex mixer_lock;	 /* guards the mixer and its list */
struct mixer *mixer_cur; /* the running mixer, or nullptr */

} /* namespace */

void recorder_take_period(struct recorder *rec, int16_t *mix)
{
	rec->in->read(rec->frame_in, RECORDER_FRAME);
	rec->out->read(rec->frame_out, RECORDER_FRAME);
	for (size_t i = 0; i < RECORDER_FRAME; ++i)
		mix[i] = static_cast<int16_t>(std::clamp(
			int32_t{rec->frame_in[i]} + rec->frame_out[i],
			int32_t{INT16_MIN}, int32_t{INT16_MAX}));
}

/* The mixer's thread, under mixer_lock: one period of one recording. */
static void recorder_mix(struct recorder *rec)
{
	recorder_take_period(rec, rec->mix);
	aufile_write(rec->aufile, reinterpret_cast<const uint8_t *>(rec->mix),
		     sizeof(rec->mix));
}

/* Every 20 ms on the monotonic clock, every listed recording; a late
 * period is caught up at once, so each file keeps pace with the time it
 * ran. */
static void mixer_loop(struct mixer *m)
{
	auto next = std::chrono::steady_clock::now();
	std::unique_lock lk(mixer_lock);
	while (!m->stop) {
		for (struct recorder *rec : m->active)
			recorder_mix(rec);
		next += std::chrono::milliseconds(RECORDER_PTIME);
		m->cond.wait_until(lk, next, [m] { return m->stop; });
	}
}

static void mixer_leave(struct recorder *rec)
{
	struct mixer *done = nullptr;
	{
		std::scoped_lock lk(mixer_lock);
		struct mixer *m = mixer_cur;
		if (!m)
			return;
		auto it = std::find(m->active.begin(), m->active.end(), rec);
		if (it != m->active.end())
			m->active.erase(it);
		if (m->active.empty()) {
			m->stop = true;
			m->cond.notify_all();
			mixer_cur = nullptr;
			done = m;
		}
	}
	/* Outside the lock: the thread takes it to see stop. */
	if (done) {
		done->thread.join();
		delete done;
	}
}

/* Join the running mixer, starting one if none runs; false when it
 * could not be started. */
static bool mixer_join(struct recorder *rec)
{
	std::scoped_lock lk(mixer_lock);
	struct mixer *m = mixer_cur;
	try {
		if (!m) {
			m = new struct mixer;
			if (!cxx::start_thread(m->thread,
					       [m] { mixer_loop(m); })) {
				delete m;
				return false;
			}
			mixer_cur = m;
		}
		m->active.push_back(rec);
	} catch (...) {
		/* The list had no room: a new mixer without a thread is
		 * already gone, a running one goes on. */
		return false;
	}
	return true;
}

static void recorder_destructor(void *arg) noexcept
{
	auto *rec = static_cast<struct recorder *>(arg);

	/* Out of the mixer's list, no period writes the file any more and
	 * it can be completed. */
	if (rec->start)
		mixer_leave(rec);
	delete rec->in;
	delete rec->out;
	mem_deref(rec->aufile);
	mem_deref(rec->rec_path);
	re_printf("recorder destroyed \n");
}

int recorder_init(struct recorder **recp, const char *path)
{
	if (!recp || !path)
		return EINVAL;

	auto *rec = static_cast<struct recorder *>(
		mem_zalloc(sizeof(struct recorder), recorder_destructor));
	if (!rec)
		return -1;

	struct aufile_prm prm = {RECORDER_SRATE, RECORDER_CHANNELS,
				 AUFMT_S16LE};
	int err = 0;
	rec->in = new (std::nothrow) rec_input;
	rec->out = new (std::nothrow) rec_input;
	if (!rec->in || !rec->out) {
		err = ENOMEM;
		re_printf("error in audio buffers \n");
		goto out;
	}
	err = aufile_open(&rec->aufile, &prm, path, AUFILE_WRITE);
	if (err) {
		re_printf("error in audio file open \n");
		goto out;
	}
	err = str_dup(&rec->rec_path, path);

out:
	if (err)
		mem_deref(rec);
	else
		*recp = rec;
	re_printf("recorder started file %s err %d \n", path, err);
	return err;
}

void recorder_start(struct recorder *rec)
{
	if (!rec || rec->start)
		return;
	rec->start = mixer_join(rec);
	if (!rec->start)
		re_printf("recorder %s: no mixer, nothing is recorded \n",
			  rec->rec_path);
}

void recorder_write_buffer(struct recorder *rec, const int16_t *samples,
			   size_t count, bool in)
{
	if (!rec || !samples || !count)
		return;
	(in ? rec->in : rec->out)->write(samples, count);
}

const char *recorder_get_path(const struct recorder *rec)
{
	return rec ? rec->rec_path : nullptr;
}

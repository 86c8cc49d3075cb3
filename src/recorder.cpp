/* Call recorder on librem's mixer. Callers push frames into two inputs from
 * any thread; every 20 ms the mixer's own thread takes a frame of each and
 * calls each source's handler with the sum of the other sources. librem
 * adds 16-bit samples without saturation, so loud speech on both sides
 * would wrap round: the recorder takes each input as the other input's
 * handler hears it (the output source adds only silence) and mixes the
 * two itself, clipped, once all three handlers of the period have run.
 * The file is therefore written by one thread only. Release a recorder
 * only after every thread that pushes into it has stopped. */
#include <re.h>
#include <rem.h>
#include <algorithm>
#include <cstring>
#include "cxx/thread.h"
#include "recorder.h"

enum {
	RECORDER_SRATE = 8000,
	RECORDER_CHANNELS = 1,
	RECORDER_PTIME = 20,
	RECORDER_FRAME = RECORDER_SRATE * RECORDER_PTIME / 1000,
	RECORDER_SOURCES = 3,
};

struct recorder {
	struct aumix *aumix;	      /* owned */
	struct aumix_source *src_out; /* owned; pushed with in == false */
	struct aumix_source *src_in;  /* owned; pushed with in == true */
	struct aumix_source *dst;     /* owned; receives the mix */
	bool start;		      /* the sources have been enabled */
	struct aufile *aufile;	      /* owned; written by the mixer thread */
	char *rec_path;		      /* owned */
	/* Mixer thread only: the period's frame of each input, as heard by
	 * the other input, and how many handlers of the period have run. */
	int16_t frame_in[RECORDER_FRAME];
	int16_t frame_out[RECORDER_FRAME];
	int16_t mix[RECORDER_FRAME];
	size_t frame_len;
	unsigned heard;
};

/* The mixer's thread only. Once every source's handler of the period has
 * run, both inputs are known: write their sum, clipped to 16 bits. */
static void recorder_heard(struct recorder *rec, int16_t *keep,
			   const int16_t *samples, size_t count)
{
	if (count > RECORDER_FRAME)
		count = RECORDER_FRAME;
	if (keep && samples) {
		std::memcpy(keep, samples, count * sizeof(int16_t));
		rec->frame_len = count;
	}
	if (++rec->heard < RECORDER_SOURCES)
		return;
	rec->heard = 0;
	for (size_t i = 0; i < rec->frame_len; ++i)
		rec->mix[i] = static_cast<int16_t>(std::clamp(
			int32_t{rec->frame_in[i]} + rec->frame_out[i],
			int32_t{INT16_MIN}, int32_t{INT16_MAX}));
	aufile_write(rec->aufile, reinterpret_cast<const uint8_t *>(rec->mix),
		     rec->frame_len * sizeof(int16_t));
}

/* The input side's handler hears the output side, and the other way
 * round (plus the output source's silence). */
static void src_in_handler(const int16_t *samples, size_t count, void *arg)
{
	auto *rec = static_cast<struct recorder *>(arg);
	recorder_heard(rec, rec->frame_out, samples, count);
}

static void src_out_handler(const int16_t *samples, size_t count, void *arg)
{
	auto *rec = static_cast<struct recorder *>(arg);
	recorder_heard(rec, rec->frame_in, samples, count);
}

static void recorder_destructor(void *arg) noexcept
{
	auto *rec = static_cast<struct recorder *>(arg);

	/* Disabling takes the mixer's lock, so no frame handler runs after
	 * this and the file can be completed safely. The sources hold
	 * references on the mixer: its thread is joined with the last one. */
	if (rec->src_in)
		aumix_source_enable(rec->src_in, false);
	if (rec->src_out)
		aumix_source_enable(rec->src_out, false);
	if (rec->dst)
		aumix_source_enable(rec->dst, false);
	mem_deref(rec->src_out);
	mem_deref(rec->src_in);
	mem_deref(rec->dst);
	mem_deref(rec->aumix);
	mem_deref(rec->aufile);
	mem_deref(rec->rec_path);
	re_printf("recorder destroyed \n");
}

/* The mixer starts its thread at once; it must not take the termination
 * signals, which belong to the main thread. */
static int mixer_alloc(struct aumix **mixp)
{
	cxx::signal_block blocked;
	return aumix_alloc(mixp, RECORDER_SRATE, RECORDER_CHANNELS,
			   RECORDER_PTIME);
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
	int err = mixer_alloc(&rec->aumix);
	if (err) {
		re_printf("error in aumix \n");
		goto out;
	}
	err = aumix_source_alloc(&rec->src_in, rec->aumix, src_in_handler,
				 rec);
	if (err) {
		re_printf("error in src in \n");
		goto out;
	}
	err = aumix_source_alloc(&rec->src_out, rec->aumix, src_out_handler,
				 rec);
	if (err) {
		re_printf("error in src out \n");
		goto out;
	}
	err = aumix_source_alloc(&rec->dst, rec->aumix, aumix_frame_handler,
				 rec);
	if (err) {
		re_printf("error in dst \n");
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
	if (!rec)
		return;
	rec->start = true;
	aumix_source_enable(rec->src_in, true);
	aumix_source_enable(rec->src_out, true);
	aumix_source_enable(rec->dst, true);
}

void recorder_write_buffer(struct recorder *rec, const int16_t *samples,
			   size_t count, bool in)
{
	if (!rec || !samples || !count)
		return;
	aumix_source_put(in ? rec->src_in : rec->src_out, samples, count);
}

const char *recorder_get_path(const struct recorder *rec)
{
	return rec ? rec->rec_path : nullptr;
}

void aumix_frame_handler(const int16_t *samples, size_t count, void *arg)
{
	auto *rec = static_cast<struct recorder *>(arg);
	if (!rec)
		return;
	/* The wrapped sum of the inputs: the mix is made from the inputs. */
	(void)count;
	recorder_heard(rec, nullptr, samples, 0);
}

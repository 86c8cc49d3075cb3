/* Resampling of mono 16-bit linear PCM between 8, 16 and 48 kHz, to carry
 * audio between legs of different codecs and to and from the 8 kHz PCM
 * that actions and detectors use. */
#pragma once

#include <re.h>
#include <cstdint>

/* One direction of one stream: it keeps the filter's history between
 * frames, so a stream's frames go through the same one in order. Used by
 * one thread at a time. */
struct resamp;

/* A resampler from irate to orate (each 8000, 16000 or 48000; the same
 * rate copies); EINVAL for another rate, ENOMEM. mem_deref frees it. */
int resamp_alloc(struct resamp **rsp, uint32_t irate, uint32_t orate);
/* Samples that inc input samples give (inc a whole number of the lower
 * rate's ratio to the higher, as every 2.5 ms frame is). */
size_t resamp_outc(const struct resamp *rs, size_t inc);
/* Resample inc samples into out, which holds *outc; on return *outc is the
 * number written. EINVAL for an input that is not a whole number of the
 * ratio, EOVERFLOW when out is too short. */
int resamp_run(struct resamp *rs, int16_t *out, size_t *outc,
	       const int16_t *in, size_t inc);

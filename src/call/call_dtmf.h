/* In-band DTMF digits in a call's received audio (16-bit linear PCM at
 * 8000 Hz mono): one detector per call, fed from the RTP path on the main
 * thread. Each tone burst is reported once, at its start. */
#pragma once

#include <re.h>
#include <cstddef>
#include <cstdint>

struct inband_dtmf;

/* One digit: '0'-'9', '*', '#' or 'A'-'D'. Runs inside inband_dtmf_probe. */
typedef void(inband_dtmf_h)(char digit, void *arg);

/* A detector for srate Hz (only 8000; EINVAL otherwise); a mem_zalloc
 * object, released with mem_deref. */
int inband_dtmf_alloc(struct inband_dtmf **detp, unsigned srate,
		      inband_dtmf_h *h, void *arg);
/* Forget buffered samples and any digit in progress. */
void inband_dtmf_reset(struct inband_dtmf *det);
/* Feed sampc samples of any count; calls the handler for each new digit.
 * Does not allocate. */
void inband_dtmf_probe(struct inband_dtmf *det, const int16_t *sampv,
		       size_t sampc);

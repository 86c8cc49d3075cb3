/*
 * The record action: the caller's audio into a WAV file until they have
 * spoken and then stayed silent, reported to "/call/post". Main thread.
 */
#pragma once

#include <re.h>
#include <cstddef>

struct call;
struct record_action;

/* Size of the buffers that hold a recording path. */
enum { REC_PATH_SIZE = 512 };

/* The call's recording directory "records/<id>" into path, made when
 * missing ("records" itself must exist); 0 or an errno. */
int get_rec_path(char *path, size_t size, const char *call_id);

/* Carry out a record answer: replace the call's recording with a new one
 * (the old one reports its file) and start it once the call is up. */
void record(struct call *c, const struct odict *dict);
/* True once the recording has its file and hooks. */
bool record_started(const struct record_action *r);
/* Start the call's stored recording; false when its file could not be
 * opened (the action is gone and the error has been reported). */
bool record_start(struct call *c);
/* Once a second: the silence time-out and the length limit. */
void record_timer(struct call *c);

/*
 * Datagrams sent in batches: many sockets, one system call. A batch
 * belongs to one thread (any thread, it needs no loop).
 */
#pragma once

#include <cstddef>

struct io_uring;
struct sa;
struct send_batch;

/* Called by send_batch_flush for each queued datagram: 0 or an errno. */
typedef void(send_batch_h)(void *arg, int err);

/*
 * A batch of up to max datagrams, sent through one io_uring submission
 * where the kernel allows it, else by one sendto each (logged once, also
 * when VARNOCK_NO_IO_URING is set in the environment).
 */
int send_batch_alloc(struct send_batch **bp, unsigned max);
/* Queue a datagram from the socket fd; buf stays untouched until the flush
 * returns. False when the batch is full or the arguments are bad. */
bool send_batch_add(struct send_batch *b, int fd, const struct sa *dst,
		    const void *buf, size_t len, void *arg);
/* Send what is queued and empty the batch, reporting each datagram to
 * doneh (if given); the number sent. */
size_t send_batch_flush(struct send_batch *b, send_batch_h *doneh);
/* Datagrams queued and not yet flushed. */
size_t send_batch_count(const struct send_batch *b);
/* True when the batch goes through io_uring. */
bool send_batch_uring(const struct send_batch *b);

/* For tests: what submits a ring and waits for completions, in place of
 * io_uring_submit_and_wait (nullptr puts that back). */
typedef int(send_batch_submit_fn)(struct io_uring *ring, unsigned wait_nr);
void send_batch_set_submit(send_batch_submit_fn *fn);

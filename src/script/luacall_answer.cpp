/*
 * Script runner: answers on their way back. A script thread puts the
 * outcome of a run in the answer queue of the loop that asked for it
 * (apiq on the main loop for lua_request, a queue of its own on each loop
 * that runs GET scripts), and that loop hands it to the request's handler;
 * a lua_request answer is decoded from JSON on the script thread already.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "cxx/json.h"
#include "script/luacall.h"
#include "script/luacall_internal.h"

struct answer_queue apiq;		 /* main loop */
thread_local struct answer_queue *loopq; /* owned; GET answers */

void luaresp_destructor(void *arg) noexcept
{
	auto *r = static_cast<struct lua_resp *>(arg);
	mem_deref(r->resp);
	mem_deref(r->dict);
	if (r->aref)
		mem_deref(r->arg);
}

/* Hand an answer to its loop; under load one wake-up carries many
 * answers. A full queue is retried for a while. */
void answer_push(struct answer_queue *q, struct lua_resp *r, int id) noexcept
{
	r->id = id;
	{
		std::scoped_lock lk(q->lock);
		list_append(&q->answers, &r->le, r);
		if (q->woken)
			return;
		q->woken = true;
	}
	for (int i = 0; i < 2000; ++i) {
		int err = mqueue_push(q->mq, 0, nullptr);
		if (!err)
			return;
		if (err != EAGAIN)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	/* The answers stay listed: the next answer tries the wake-up again,
	 * and shutdown releases whatever is left. */
	{
		std::scoped_lock lk(q->lock);
		q->woken = false;
	}
	DEBUG_WARNING("script answer could not be queued\n");
}

int luacall_answer_decode(struct odict **dictp, const char *text)
{
	return cxx::json_decode_object(dictp, text);
}

static void api_queue_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)data;
	auto *q = static_cast<struct answer_queue *>(arg);
	struct list batch;
	list_init(&batch);
	{
		std::scoped_lock lk(q->lock);
		batch = q->answers;
		list_init(&q->answers);
		q->woken = false;
	}
	/* The list head moved: its elements still point at the old one. */
	for (struct le *le = batch.head; le; le = le->next)
		le->list = &batch;
	const bool several = batch.head && batch.head != batch.tail;
	if (several)
		luacall_defer(true);
	while (batch.head) {
		auto *r = static_cast<struct lua_resp *>(batch.head->data);
		list_unlink(&r->le);
		if (r->text_h) {
			r->text_h(r->id, r->resp, r->arg);
			mem_deref(r);
			continue;
		}
		r->resp_h(r->err, r->err ? nullptr : r->dict,
			  r->arg ? r->arg : &r->id);
		mem_deref(r);
	}
	if (several)
		luacall_defer(false);
}

int queue_open(struct answer_queue *q)
{
	list_init(&q->answers);
	q->woken = false;
	return mqueue_alloc(&q->mq, api_queue_handler, q);
}

/* Release a queue on its loop, with the answers nobody will read. */
void queue_close(struct answer_queue *q)
{
	for (;;) {
		struct lua_resp *r = nullptr;
		{
			std::scoped_lock lk(q->lock);
			if (q->answers.head) {
				r = static_cast<struct lua_resp *>(
					q->answers.head->data);
				list_unlink(&r->le);
			}
		}
		if (!r)
			break;
		mem_deref(r);
	}
	q->mq = static_cast<struct mqueue *>(mem_deref(q->mq));
}

/* The calling loop's queue of answers, made on first use. */
int loop_queue_open(void)
{
	if (loopq)
		return 0;
	loopq = new (std::nothrow) answer_queue;
	if (!loopq)
		return ENOMEM;
	int err = queue_open(loopq);
	if (err) {
		delete loopq;
		loopq = nullptr;
	}
	return err;
}

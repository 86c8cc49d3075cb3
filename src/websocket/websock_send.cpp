/*
 * Texts to the WebSocket server's clients by id, from any thread, and
 * closing a client by id. libre's sockets and reference counts are not
 * thread-safe: on the control API thread a text is sent at once, from
 * another thread it waits in a queue that the control API thread empties.
 * Whether the client is connected is asked of the locked set of connected
 * ids, so a script learns it at once without waiting for the control API
 * loop, which may itself be busy running a script.
 */
#define DEBUG_MODULE "websock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "cxx/log_esc.h"
#include "websocket/websock.h"
#include "websocket/websock_internal.h"

/* Texts waiting for the control API thread, in bytes; more is EAGAIN. */
static constexpr size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

/* ---- sending ----------------------------------------------------------- */

static int ws_send_text(const char *client_id, const std::string &text)
{
	struct websocket *ws = ws_find(client_id);
	if (!ws)
		return -1;
	return websock_send(ws->conn, WEBSOCK_TEXT, "%b", text.data(),
			    text.size());
}

/* Texts queued by other threads, sent on the control API thread. */
void ws_queue_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)data;
	(void)arg;
	std::deque<ws_out> batch;
	{
		std::scoped_lock lk(shared.lock);
		batch.swap(shared.out);
		shared.out_bytes = 0;
		shared.woken = false;
	}
	for (const ws_out &m : batch) {
		int err = ws_send_text(m.client_id.c_str(), m.text);
		if (err == -1)
			DEBUG_INFO("websocket client %H has gone; a text for "
				   "it is dropped\n",
				   cxx::log_esc, m.client_id.c_str());
		else if (err)
			DEBUG_WARNING("websocket send to %H: %m\n",
				      cxx::log_esc, m.client_id.c_str(), err);
	}
}

static int str_print(const char *p, size_t size, void *arg) noexcept
{
	try {
		static_cast<std::string *>(arg)->append(p, size);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return 0;
}

/* On another thread: queue the text while its client is connected. */
static int ws_queue_text(const char *client_id, std::string &&text)
{
	ws_out m;
	try {
		m.client_id = client_id;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	m.text = std::move(text);
	size_t size = m.text.size() + m.client_id.size() + 64;

	std::scoped_lock lk(shared.lock);
	if (!shared.mq || !shared.ids.count(m.client_id))
		return -1;
	if (shared.out_bytes + size > MAX_QUEUED_BYTES)
		return EAGAIN;
	try {
		shared.out.push_back(std::move(m));
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	if (!shared.woken) {
		int err = mqueue_push(shared.mq, 0, nullptr);
		if (err) {
			shared.out.pop_back();
			return err;
		}
		shared.woken = true;
	}
	shared.out_bytes += size;
	return 0;
}

int websock_send_msg(const char *client_id, const char *fmt, ...)
{
	if (!client_id || !fmt)
		return -1;
	std::string text;
	va_list ap;
	va_start(ap, fmt);
	int err = re_vhprintf(fmt, ap, str_print, &text);
	va_end(ap);
	if (err)
		return -1;

	bool here;
	{
		std::scoped_lock lk(shared.lock);
		here = shared.owner == std::this_thread::get_id();
	}
	if (here)
		return ws_send_text(client_id, text);
	return ws_queue_text(client_id, std::move(text));
}

void websocket_disconnect(const char *client_id)
{
	struct websocket *ws = client_id ? ws_find(client_id) : nullptr;
	if (!ws) {
		DEBUG_WARNING(
			"websocket disconnect no active ws for client id "
			"%H \n",
			cxx::log_esc, client_id);
		return;
	}
	mem_deref(ws);
	DEBUG_INFO("websocket disconnected for client id %H \n", cxx::log_esc,
		   client_id);
}

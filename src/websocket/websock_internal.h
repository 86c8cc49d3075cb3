/*
 * The WebSocket server's records, shared by its files:
 *   websock.cpp         settings, a connection's life (frame guard, idle
 *                       clients, messages received and routed, close) and
 *                       the server's own start and end
 *   websock_accept.cpp  the opening handshake: query parameters, channel
 *                       numbers, the Origin check, the bounds on clients
 *   websock_send.cpp    texts to a client by id, from any thread, and
 *                       closing a client by id
 * Connections, wslist and wserver belong to the control API thread; the
 * shared record is the one that other threads touch, under its lock.
 */
#pragma once

#include <re.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "cxx/log_limit.h"
#include "cxx/ws_frame.h"
#include "websocket/websock.h"

/* The settings (websock_configure). */
extern std::atomic<size_t> max_clients;
extern std::atomic<uint64_t> max_message;
extern std::atomic<size_t> max_waiting;
/* Clients from one source address at once; 0: no bound of its own. */
extern std::atomic<size_t> max_per_source;
/* Milliseconds without a whole frame from a client before it is closed;
 * 0: never. */
extern std::atomic<uint64_t> idle_ms;
/* Pings a client may send within one second; 0: no bound. */
extern std::atomic<unsigned> max_pings;

/*
 * A script client's messages handed to their script and not yet done.
 * Control API thread only: each run's end is told on this loop. Its own
 * object, as runs may end after the client has gone.
 */
struct ws_backlog {
	size_t waiting;
};

struct websocket {
	struct websock_conn *conn; /* owned; releasing it closes it */
	std::string client_id;
	int channel;
	struct le le;		  /* in wslist; the list holds the ref */
	struct tcp_conn *tc;	  /* owned; the connection under conn */
	struct tcp_helper *guard; /* owned; checks frame headers */
	cxx::ws_frame_scan scan;
	struct ws_backlog *backlog; /* owned: one ref; a run holds another */
	cxx::log_limit drop_log{10000}; /* drops over the backlog */
	bool listed; /* the id is in the set of connected ids */
	bool closed; /* the connection has closed under us */
	bool mute;   /* nothing more may be sent on tc */
	/* What the bounds on clients look at. */
	struct sa peer;	     /* the client's source address */
	struct tmr idle;     /* looks for silence */
	uint64_t last_frame; /* jiffies of the last whole frame */
	uint64_t frames;     /* whole frames seen at last_frame */
	bool pinged;	     /* asked for a sign of life since then */
};

/* Control API thread only. */
extern struct list wslist;
extern struct websock_ua_handlers ua_handlers; /* websock_ua_handlers_set */
extern void *ua_arg;
extern struct websock *wserver; /* owned */

/* A text for a client, queued by another thread. */
struct ws_out {
	std::string client_id;
	std::string text;
};

struct ws_shared {
	std::mutex lock;
	std::unordered_set<std::string> ids; /* of the clients in wslist */
	std::deque<ws_out> out;
	size_t out_bytes = 0;
	bool woken = false;	     /* a wake-up is in the queue */
	struct mqueue *mq = nullptr; /* owned by the control API thread */
	std::thread::id owner;	     /* the control API thread */
};
extern struct ws_shared shared;

/* websock.cpp: a connection's life. */
struct websocket *ws_find(const char *client_id);
void websocket_destructor(void *arg) noexcept;
/* The frame guard: a TCP helper under libre's decoder. */
bool guard_send(int *err, struct mbuf *mb, void *arg) noexcept;
bool guard_recv(int *err, struct mbuf *mb, bool *estab, void *arg) noexcept;
void idle_handler(void *arg) noexcept;
void srv_websock_recv_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			      void *arg) noexcept;
void srv_websock_close_handler(int err, void *arg) noexcept;

/* websock_send.cpp: texts queued by other threads, sent on the control
 * API thread (the handler of shared.mq). */
void ws_queue_handler(int id, void *data, void *arg) noexcept;

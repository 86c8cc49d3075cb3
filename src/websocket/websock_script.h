/* WebSocket server, for scripts: the functions of it that every script may
 * call. */
#pragma once

/* Offer websocket_send (a message to a connected client) to scripts; at
 * start-up, before the first script runs. */
void websock_script_register(void);

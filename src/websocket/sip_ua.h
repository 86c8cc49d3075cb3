/*
 * SIP user agent driven by WebSocket clients: an authorised control client
 * registers an account where the operator allows, calls and answers
 * through JSON commands; a media client exchanges the call's audio as JSON
 * frames. Control API thread only.
 */
#pragma once

#include <re.h>

/* Take the address the agent binds its sockets on (before the control API
 * thread starts). */
void sip_ua_address_configure(const struct odict *conf);
/* Start the agent's own SIP stack (control API thread); 0 or the error.
 * It first attaches the agent to the WebSocket server. */
int sip_ua_init(struct dnsc *dnsc);
/* Hand the WebSocket server the agent's handlers of its control and media
 * clients; they stay for the server's end, after sip_ua_destroy. */
void sip_ua_attach(void);
/* Drop every channel and the stack, after the control loop stopped. */
int sip_ua_destroy(void);
/* A JSON command from a client's control channel (control API thread). */
int sip_ua_process_sip(const char *client_id, const struct odict *msg);
/* A JSON media frame from a client's media channel (control API thread). */
int sip_ua_process_rtp(const char *client_id, const struct odict *msg);
/* A client's control channel closed; 0, or -1 when it had no channel. */
int sip_ua_disconnect(const char *client_id);

/* Take the agent's bounds from the configuration (any thread). */
void sip_ua_configure(const struct odict *conf);
/* A client of the control or media channel connected: ask the operator's
 * script whether it may drive the agent. 0, or the error when it cannot
 * be asked (the client has been told; close it). */
int sip_ua_client_open(const char *client_id, int channel,
		       const struct pl *origin, const struct sa *src,
		       const struct pl *token);
/* A decoded message of such a client: acted on once it is authorised,
 * kept until the answer while it is asked about, refused otherwise. */
void sip_ua_client_message(const char *client_id, struct odict *msg);
/* Such a client's connection has gone. */
void sip_ua_client_close(const char *client_id);
/* A control client's message that is no JSON object: tell it so. */
void sip_ua_refuse_text(const char *client_id);

/* Call registry, for scripts: the functions of it that every script may
 * call. */
#pragma once

/* Offer get_calls (the calls as a JSON array) to scripts; at start-up,
 * before the first script runs. */
void call_script_register(void);

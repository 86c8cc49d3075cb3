/*
 * The program's log writer in place of libre's dbg output (log.cpp says
 * why). The dbg_* functions keep libre's interface; this header adds what
 * libre has no name for.
 */
#pragma once

/* Write every buffered log line now (any thread). */
void log_flush(void);

/* The calling thread's libre loop has ended a pass: write its lines. */
void log_pass_end(void);

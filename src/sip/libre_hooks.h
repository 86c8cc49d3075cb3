/* The program's replacements of libre functions (libre_hooks.cpp). */
#pragma once

/* At start-up, on the main thread: report whether the replacements are in
 * use (libre_check.h) and, where they give way, that libre's own are
 * there to take over; false (logged) when one is missing and the program
 * must not start. */
bool libre_hooks_start(void);

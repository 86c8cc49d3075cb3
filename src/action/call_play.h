/*
 * The play action: a prompt sent into the call, paced by threads shared by
 * all plays. Main thread, except the pacing threads.
 */
#pragma once

struct call;

/* Play voicefile (without extension) repeat times into the call. */
void play(struct call *c, const char *voicefile, int repeat);
/* Stop the call's play without asking for a next action. */
void play_force_end(struct call *c);
/* True while the call has a play that has not ended. */
bool play_running(const struct call *c);

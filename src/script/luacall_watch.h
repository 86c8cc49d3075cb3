/* Change notices for the script tree: lets the script runner keep compiled
 * scripts without looking at their files on every run. */
#pragma once

#include <cstdint>

/* Called on the watcher's thread for each change seen under the tree: the
 * path of the entry that changed, or none when anything may have changed
 * (a lost notice, a directory moved); mask is inotify's. */
typedef void(luacall_watch_h)(const char *path, uint32_t mask, void *arg);

/* Watch dir and every directory below it, new ones included; 0 or the
 * error (then nothing is watched and luacall_watch_gen stays 0). */
int luacall_watch_start(const char *dir, luacall_watch_h *changeh, void *arg);

/* Stop watching and join the watcher's thread. */
void luacall_watch_stop(void);

/* A number that moves on every change seen in the tree; 0 while the tree
 * is not watched (then files must be checked one by one). */
uint64_t luacall_watch_gen(void);

/* Whether a change notice is queued and not yet read; the generation
 * moves once it is. Call only while the tree is watched. */
bool luacall_watch_pending(void);

/* Whether the file lies in the watched tree once every link is resolved,
 * so that its changes reach luacall_watch_gen. */
bool luacall_watch_covers(const char *path);

// What the engine's local socket servers (the message server, the desktop
// notification server) share: a private listening socket on a path that is
// checked first, the peer's credentials, and a wake-up descriptor that ends
// a poll at once.
#pragma once

#include <sys/types.h>

#include "ov_types.h"

// 0 when path fits a sockaddr_un with its NUL, else ENAMETOOLONG: a cut path
// would bind somewhere the caller never named.
int ov_usock_path_fits(const char *path);

// Makes room for a new socket at path: a socket file nobody listens on (left
// by an earlier run) is removed; a live server's socket gives EADDRINUSE and
// any other file EEXIST, both left alone. 0 when the path is free.
int ov_usock_clear_stale(const char *path);

// Binds fd to path with mode 0600 (set on the socket before bind, so the
// file never exists with a wider mode) and reports the file's device and
// inode, by which the owner later knows it is still its own. 0 or an errno.
int ov_usock_bind_private(int fd, const char *path, dev_t *dev, ino_t *ino);

// Removes path only when it is still the file bound as (dev, ino): another
// server may have taken the path since.
void ov_usock_unlink_if_same(const char *path, dev_t dev, ino_t ino);

// The peer's user and process, from the kernel's record of the connection.
int ov_usock_peer_cred(int fd, ov_u32 *uid, ov_s32 *pid);

// A non-blocking eventfd: signal adds one, drain reads back whatever was
// signalled; a poll for POLLIN on it ends once it has been signalled.
// open returns the descriptor or -1 with errno set.
int ov_wakefd_open(void);
int ov_wakefd_signal(int fd);
void ov_wakefd_drain(int fd);

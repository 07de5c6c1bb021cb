/*
 * Sets up and tears down AF_UNIX listening sockets, and wakes poll loops through an eventfd. A
 * server clears a stale file from its path, binds there and keeps the device and inode it gets
 * back, which the final unlink compares. Calls that can fail mostly return an errno value
 * directly, with 0 for success.
 */
#include "ov_usock.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ov_logging_common.h"
#include "ov_sys.h"

int ov_usock_path_fits(const char *path)
{
    struct sockaddr_un sa;
    // sun_path holds 108 bytes on Linux, so 107 characters pass and 108 fail; a null path also
    // gives ENAMETOOLONG.
    return path && strlen(path) < sizeof(sa.sun_path) ? 0 : ENAMETOOLONG;
}

int ov_usock_clear_stale(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode)) {
        OV_ERROR(EEXIST, "%s exists and is not a socket", path);
        return EEXIST;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    // Copies without a length check: path must already have passed ov_usock_path_fits.
    memcpy(sa.sun_path, path, strlen(path) + 1);
    int rc = connect(probe, (struct sockaddr *)&sa, sizeof(sa));
    // Saved before the close, which may overwrite errno.
    int err = errno;
    ov_close(probe);
    if (rc == 0) {
        OV_ERROR(EADDRINUSE, "Another server listens on %s", path);
        return EADDRINUSE;
    }
    // Only a refused connection proves that nobody listens; after any other error the file stays.
    if (err != ECONNREFUSED) {
        OV_ERROR(err, "Cannot tell whether the socket %s is stale", path);
        return err;
    }
    if (ov_unlink(path) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

int ov_usock_bind_private(int fd, const char *path, dev_t *dev, ino_t *ino)
{
    int err = ov_usock_path_fits(path);
    if (err)
        return err;
    if (ov_fchmod(fd, 0600) != 0)
        return errno;
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
        return errno;
    struct stat st;
    // From here the file exists, so a failure must remove it again, with errno saved first.
    if (ov_chmod(path, 0600) != 0 || lstat(path, &st) != 0) {
        err = errno;
        ov_unlink(path);
        return err;
    }
    if (dev)
        *dev = st.st_dev;
    if (ino)
        *ino = st.st_ino;
    return 0;
}

void ov_usock_unlink_if_same(const char *path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (path && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino)
        ov_unlink(path);
}

int ov_usock_peer_cred(int fd, ov_u32 *uid, ov_s32 *pid)
{
    struct ucred cred {};
    socklen_t clen = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
        return errno;
    *uid = (ov_u32)cred.uid;
    *pid = (ov_s32)cred.pid;
    return 0;
}

int ov_wakefd_open(void) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int ov_wakefd_signal(int fd)
{
    ov_u64 one = 1;
    return write(fd, &one, sizeof(one)) == (ssize_t)sizeof(one) ? 0 : errno;
}

void ov_wakefd_drain(int fd)
{
    ov_u64 n;
    // One read returns the whole count and resets it to zero; the next fails with EAGAIN and ends
    // the loop, so fd must be non-blocking.
    while (read(fd, &n, sizeof(n)) == (ssize_t)sizeof(n)) {
    }
}

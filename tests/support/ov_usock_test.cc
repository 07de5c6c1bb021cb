// The local-socket helpers both engine servers use.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "ov_usock.h"

namespace {

// Returns a stream socket bound at path, which the caller must close, or -1 if socket, bind or
// listen fails. The two null arguments skip reporting the file's device and inode, which only the
// identity test needs.
int bound_socket(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ov_usock_bind_private(fd, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    if (listening && listen(fd, 1) != 0)
        return -1;
    return fd;
}

TEST(Usock, PathThatDoesNotFitIsRefused)
{
    struct sockaddr_un sa;
    // sun_path must hold the terminator too, so one character less than its size is the longest
    // path accepted. A null path gets the same error as one that is too long.
    EXPECT_EQ(ov_usock_path_fits(std::string(sizeof(sa.sun_path) - 1, 'p').c_str()), 0);
    EXPECT_EQ(ov_usock_path_fits(std::string(sizeof(sa.sun_path), 'p').c_str()), ENAMETOOLONG);
    EXPECT_EQ(ov_usock_path_fits(nullptr), ENAMETOOLONG);
}

TEST(Usock, OnlyAStaleSocketIsCleared)
{
    hvtest::TempDir dir;
    std::string free_path = dir / "none", plain = dir / "plain", stale = dir / "stale",
                live = dir / "live";
    EXPECT_EQ(ov_usock_clear_stale(free_path.c_str()), 0);

    // A regular file at the path is never taken for a leftover socket: the call reports EEXIST and
    // the file stays.
    std::ofstream(plain) << "x";
    EXPECT_EQ(ov_usock_clear_stale(plain.c_str()), EEXIST);
    EXPECT_EQ(access(plain.c_str(), F_OK), 0);

    int s = bound_socket(stale, false);
    ASSERT_GE(s, 0);
    // Closing a bound socket does not remove its file, so this leaves a path that nobody serves,
    // the one kind that may be deleted.
    close(s);
    EXPECT_EQ(ov_usock_clear_stale(stale.c_str()), 0);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);

    // This socket must stay open and listening across the call; closed earlier, it would be just
    // another stale one.
    int l = bound_socket(live, true);
    ASSERT_GE(l, 0);
    EXPECT_EQ(ov_usock_clear_stale(live.c_str()), EADDRINUSE);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    close(l);
}

TEST(Usock, BoundFileIsPrivateAndRemovedOnlyWhileItIsTheSame)
{
    hvtest::TempDir dir;
    std::string path = dir / "s";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    dev_t dev;
    ino_t ino;
    ASSERT_EQ(ov_usock_bind_private(fd, path.c_str(), &dev, &ino), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_ino, ino);

    // Replaced by another socket: left alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    int other = bound_socket(path, false);
    ASSERT_GE(other, 0);
    ov_usock_unlink_if_same(path.c_str(), dev, ino);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The fresh lstat supplies the replacement's own device and inode, so the identity now matches
    // and the file goes.
    ov_usock_unlink_if_same(path.c_str(), st.st_dev, st.st_ino);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    close(fd);
    close(other);
}

TEST(Usock, PeerCredentialsAndWakeups)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Start values unlike the expected ones expose a call that returns 0 without filling them in.
    // This process made both ends, so the peer is itself.
    ov_u32 uid = 12345;
    ov_s32 pid = 0;
    ASSERT_EQ(ov_usock_peer_cred(sv[0], &uid, &pid), 0);
    EXPECT_EQ(uid, (ov_u32)geteuid());
    EXPECT_EQ(pid, (ov_s32)getpid());
    close(sv[0]);
    close(sv[1]);

    int w = ov_wakefd_open();
    ASSERT_GE(w, 0);
    struct pollfd p = {w, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(ov_wakefd_signal(w), 0);
    // Two signals come before one drain, which must clear both: the last poll, with its zero
    // timeout, has to find nothing readable.
    EXPECT_EQ(ov_wakefd_signal(w), 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ov_wakefd_drain(w);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(w);
}

}  // namespace

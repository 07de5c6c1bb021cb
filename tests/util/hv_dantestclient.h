// A desktop-notification client for tests: it connects to the server's
// socket and reads whole event records as raw bytes. DanServer runs the
// engine's notification server (hv_notifyp, the one the raisers use) on a
// socket in a temporary folder, allowing the test's own user.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hv_dan.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvv_server.h"
#include "ov_tpool.h"

namespace hvtest {

using Record = std::vector<uint8_t>;

inline uint32_t u32_at(const Record &r, size_t off)
{
    uint32_t v;
    memcpy(&v, r.data() + off, sizeof(v));
    return v;
}
inline uint64_t u64_at(const Record &r, size_t off)
{
    uint64_t v;
    memcpy(&v, r.data() + off, sizeof(v));
    return v;
}

class DanClient {
public:
    DanClient() = default;
    explicit DanClient(const std::string &path) { connect_to(path); }
    ~DanClient() { close_fd(); }
    DanClient(const DanClient &) = delete;
    DanClient &operator=(const DanClient &) = delete;

    bool connect_to(const std::string &path)
    {
        close_fd();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        return fd_ >= 0 && connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    }
    int fd() const { return fd_; }
    void close_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Reads exactly n bytes; false at end of stream or on an error.
    bool read_exact(void *buf, size_t n)
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            ssize_t r = ::read(fd_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    // One whole record (header, block, drive id, tail); empty at end of
    // stream.
    Record next()
    {
        Record r(8);
        if (!read_exact(r.data(), 8))
            return {};
        uint32_t len = u32_at(r, 4);
        if (len < 8 || len > (1u << 20))
            return {};
        r.resize(len);
        if (!read_exact(r.data() + 8, len - 8))
            return {};
        return r;
    }
    // Whether the server closed the connection (a read returns end of stream).
    bool closed_by_server()
    {
        uint8_t b;
        return ::read(fd_, &b, 1) == 0;
    }
    // Whether a record's bytes are waiting right now.
    bool readable()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
};

// The notification server of the engine on <tmp>/dan.sock.
class DanServer {
public:
    // The allowed user is set before the server starts: the sender reads it.
    explicit DanServer(ov_u32 allowed_uid = (ov_u32)geteuid())
    {
        ov_init_tpool();
        hvv_set_allowed_uids(hvv_vfsp, &allowed_uid, 1);
        path_ = dir_ / "dan.sock";
        rc_ = hv_dan_init(hv_notifyp, path_.c_str());
    }
    ~DanServer() { hv_dan_deinit(hv_notifyp); }
    DanServer(const DanServer &) = delete;
    DanServer &operator=(const DanServer &) = delete;

    int rc() const { return rc_; }
    const std::string &path() const { return path_; }
    std::string dir() const { return dir_.path(); }
    static ov_u32 state() { return hv_dan_state(hv_notifyp); }
    // Connects a client and waits until the server took it (state 2).
    bool connect(DanClient &c)
    {
        return c.connect_to(path_) && eventually([] { return state() == HV_DAN_STATE_CONNECTED; });
    }

private:
    TempDir dir_;
    std::string path_;
    int rc_ = -1;
};

}  // namespace hvtest

// A socket client of the message server for tests and the benchmark, and a
// fixture that runs a server on a socket in a temporary folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hvv_msg.h"

namespace hvvtest {

using Bytes = std::vector<uint8_t>;

// A request built through the wire records.
struct Msg {
    hvv_msg_t m{};
    // The length starts at HVV_PAYLOAD_OFF, so a request that never calls payload() still sends
    // its whole fixed part. The id is idbyte repeated, which keeps requests apart without a
    // counter.
    explicit Msg(ov_u32 opcode, ov_u8 idbyte = 1)
    {
        m.msg_hdr.hdr_opcode = opcode;
        m.msg_hdr.hdr_len = HVV_PAYLOAD_OFF;
        memset(m.msg_hdr.hdr_id.id, idbyte, sizeof(m.msg_hdr.hdr_id.id));
        snprintf(m.msg_hdr.hdr_procname, sizeof(m.msg_hdr.hdr_procname), "smbd");
    }
    // The length counts the added NUL: payload("x") gives HVV_PAYLOAD_OFF + 2. The text and its
    // NUL must fit in msg_payload. A second call replaces the first, as the length is set and not
    // added to.
    Msg &payload(const std::string &p)  // NUL added
    {
        memcpy(m.msg_payload, p.data(), p.size());
        m.msg_payload[p.size()] = '\0';
        m.msg_hdr.hdr_len = (ov_u32)(HVV_PAYLOAD_OFF + p.size() + 1);
        return *this;
    }
    // Clears the repeated idbyte first, so that only the four bytes of n, in host byte order, tell
    // ids apart.
    Msg &id(ov_u32 n)
    {
        memset(m.msg_hdr.hdr_id.id, 0, 16);
        memcpy(m.msg_hdr.hdr_id.id, &n, sizeof(n));
        return *this;
    }
    // Copies just the hdr_len bytes that would go on the wire, so a test can cut or alter them
    // before send(const Bytes &).
    Bytes bytes() const
    {
        const uint8_t *p = (const uint8_t *)&m;
        return Bytes(p, p + m.msg_hdr.hdr_len);
    }
};

inline Msg connect_msg(pid_t pid, const std::string &share = "/share", const char *user = "alice")
{
    Msg c(HVV_OP_CONNECT, 0xc0);
    c.m.msg_op.conn.conmsg_pid = pid;
    // Counts the NUL that payload() adds below: "/d" gives 3.
    c.m.msg_op.conn.conmsg_share_path_len = (ov_s32)share.size() + 1;
    snprintf(c.m.msg_op.conn.conmsg_rhost, HVV_FIELD_LEN, "10.0.0.7");
    snprintf(c.m.msg_op.conn.conmsg_cache_dir, HVV_FIELD_LEN, "/cache");
    snprintf(c.m.msg_op.conn.conmsg_share, HVV_FIELD_LEN, "docs");
    snprintf(c.m.msg_op.conn.conmsg_user, HVV_FIELD_LEN, "%s", user);
    c.payload(share);
    return c;
}

struct Reply {
    hvv_resp_t r{};
    // Whoever holds the reply must close this descriptor; Reply has no destructor that does.
    int fd = -1;   // a passed descriptor, -1 when none came
    int nfds = 0;  // control messages that carried descriptors
    ov_u32 opcode() const { return r.resp_hdr.rhdr_opcode; }
    ov_u32 err() const { return r.resp_hdr.rhdr_errno; }
};

class Client {
public:
    Client() = default;
    explicit Client(const std::string &path) { open(path); }
    ~Client() { close_fd(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Call it with no socket held, since fd_ is overwritten. After a failed connect the socket
    // stays in fd_ until close_fd() or the destructor.
    bool open(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        return fd_ >= 0 && ::connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    }
    // Resetting fd_ makes a second call harmless, so a test may close early and the destructor
    // still runs.
    void close_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // Loops because a stream socket may take only part of the bytes in one call.
    bool send_bytes(const void *b, size_t n, int passfd = -1)
    {
        const char *p = (const char *)b;
        while (n > 0) {
            struct iovec iov = {(void *)p, n};
            struct msghdr mh {};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            // The cmsghdr member gives the byte buffer the alignment that the CMSG macros need.
            union {
                char b[CMSG_SPACE(sizeof(int))];
                struct cmsghdr a;
            } ctl{};
            if (passfd >= 0) {
                mh.msg_control = ctl.b;
                mh.msg_controllen = sizeof(ctl.b);
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(c), &passfd, sizeof(int));
            }
            // MSG_NOSIGNAL turns a write to a closed peer into a false return; otherwise SIGPIPE
            // could end the test process.
            ssize_t k = sendmsg(fd_, &mh, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            p += k;
            n -= (size_t)k;
            // The descriptor went with the first bytes, so later rounds must not pass it again. An
            // EINTR retry skips this line and still carries it.
            passfd = -1;
        }
        return true;
    }
    bool send(const Msg &m, int passfd = -1)
    {
        return send_bytes(&m.m, m.m.msg_hdr.hdr_len, passfd);
    }
    bool send(const Bytes &b) { return send_bytes(b.data(), b.size()); }

    // Reads n bytes; notes a passed descriptor in *fd and counts control
    // messages that carried one.
    bool recv_bytes(void *b, size_t n, int *fd = nullptr, int *nfds = nullptr)
    {
        char *p = (char *)b;
        while (n > 0) {
            struct iovec iov = {p, n};
            struct msghdr mh {};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            union {
                char b[CMSG_SPACE(sizeof(int) * 4)];
                struct cmsghdr a;
            } ctl;
            mh.msg_control = ctl.b;
            mh.msg_controllen = sizeof(ctl.b);
            ssize_t k = recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    if (nfds)
                        (*nfds)++;
                    int got;
                    memcpy(&got, CMSG_DATA(c), sizeof(int));
                    // Keeps the first descriptor only, so *fd must start negative. Later ones, or
                    // one nobody asked for, are closed here to avoid a leak.
                    if (fd && *fd < 0)
                        *fd = got;
                    else
                        ::close(got);
                }
            }
            p += k;
            n -= (size_t)k;
        }
        return true;
    }
    // One reply: header, op part; payload_out gets payload bytes when the
    // caller knows how many follow.
    bool recv(Reply &rep, size_t payload = 0, Bytes *payload_out = nullptr)
    {
        // Clears the last reply without closing its fd, so take or close that descriptor before
        // reusing rep.
        rep = Reply{};
        if (!recv_bytes(&rep.r.resp_hdr, HVV_RESPHDR_SIZE, &rep.fd, &rep.nfds))
            return false;
        ov_u32 len = rep.r.resp_hdr.rhdr_len;
        // The length comes from the peer and is checked before the read, which would otherwise run
        // past resp_op. Zero is fine: nothing is read.
        if (len > HVV_RESPOP_SIZE || !recv_bytes(&rep.r.resp_op, len, &rep.fd, &rep.nfds))
            return false;
        // These bytes are read even without payload_out, so that the next recv() starts at a
        // header.
        if (payload) {
            Bytes tmp(payload);
            if (!recv_bytes(tmp.data(), payload, &rep.fd, &rep.nfds))
                return false;
            if (payload_out)
                *payload_out = std::move(tmp);
        }
        return true;
    }
    // True once the server has closed its end (reads EOF).
    bool closed_by_peer()
    {
        char c;
        ssize_t k;
        // Discards replies still queued, and blocks until the peer closes or an error comes. A
        // reset counts as closed too, since it can replace the plain EOF.
        do {
            k = ::recv(fd_, &c, 1, 0);
        } while (k > 0);
        return k == 0 || errno == ECONNRESET;
    }

private:
    int fd_ = -1;
};

}  // namespace hvvtest

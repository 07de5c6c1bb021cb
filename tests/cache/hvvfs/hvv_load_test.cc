// Many clients with many pipelined requests each, through an echoing
// processor and one that passes a descriptor of a file on tmpfs: every reply
// arrives once, every passed descriptor names that file, and the engine holds
// no more descriptors afterwards than before. Then the real handlers: many
// clients stat, open and close, and change folder in the share at once.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hvv_testserver.h"

namespace {

using hvvtest::Client;
using hvvtest::Msg;
using hvvtest::Reply;

constexpr int kClients = 64;
// Odd request numbers become OPENAT and even ones STAT, so each client expects 500 descriptors
// among its 1000 replies.
constexpr ov_u32 kRequests = 1000;
// pass_fd opens this path whatever the request names. It is set before start(), so no request is
// served while it changes.
std::string g_file;

ov_u32 msgid_of(const hvv_msgid_t &id)
{
    ov_u32 n;
    memcpy(&n, id.id, sizeof(n));
    return n;
}

int echo(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    // Puts the number from the request header into the body too, so that a mix-up between requests
    // shows: id 42 has to come back with st_ino 42.
    resp.resp_op.stat.stat_stat.st_ino = msgid_of(msg->msg_hdr.hdr_id);
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
}

int pass_fd(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    hvv_resp_t resp{};
    int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read before another call can change it. After a failed open the reply still goes
    // out, with the error and a descriptor of -1.
    hvv_init_resp(&resp, msg, fd < 0 ? (ov_u32)errno : 0);
    resp.resp_hdr.rhdr_fd2xfer = fd;
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    // The handler still owns its descriptor after the send and closes it whatever rc is; left
    // open, it would show in the final descriptor count.
    if (fd >= 0)
        close(fd);
    return rc;
}

class LoadTest : public hvvtest::ServerTest {};

TEST_F(LoadTest, SixtyFourClientsPipelining)
{
    hvtest::TempDir tmpfs(hvtest::tmpfs_base());
    g_file = tmpfs / "passed";
    hvtest::write_file(g_file, "data");
    struct stat want;
    ASSERT_EQ(stat(g_file.c_str(), &want), 0);
    hvvops[HVV_OP_STAT].op_process_request = echo;
    hvvops[HVV_OP_OPENAT].op_process_request = pass_fd;
    start();
    // Counted after start(), so what the server itself holds open belongs to the baseline.
    int before = hvvtest::open_fd_count();

    // The client threads only count; the checks follow the joins, because a fatal assertion inside
    // a lambda would leave just that lambda.
    std::atomic<int> bad_fd{0}, missing{0}, dup{0}, failed{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; k++) {
        clients.emplace_back([&] {
            Client c;
            if (!c.open(path_) || !c.send(hvvtest::connect_msg(getpid()))) {
                failed++;
                return;
            }
            Reply r;
            // The answer to the connect message has to be taken here, or the loop below would
            // count it as the answer to a request.
            if (!c.recv(r) || r.err() != 0) {
                failed++;
                return;
            }
            // Sending runs beside receiving. A single thread that sent all 1000 requests before
            // reading could block on a full socket while the server blocks on its replies.
            std::thread writer([&] {
                for (ov_u32 i = 0; i < kRequests; i++) {
                    Msg m(i % 2 ? HVV_OP_OPENAT : HVV_OP_STAT);
                    m.id(i).payload("f");
                    if (!c.send(m)) {
                        failed++;
                        return;
                    }
                }
            });
            std::vector<int> seen(kRequests, 0);
            for (ov_u32 i = 0; i < kRequests; i++) {
                Reply rep;
                if (!c.recv(rep)) {
                    failed++;
                    break;
                }
                ov_u32 id = msgid_of(rep.r.resp_hdr.rhdr_id);
                // The range test comes first because it guards the index. The old count is what is
                // tested: the first reply with an id finds 0, a second finds 1 and is a duplicate.
                if (id >= kRequests || seen[id]++) {
                    dup++;
                    continue;
                }
                if (rep.opcode() == HVV_OP_OPENAT) {
                    struct stat st;
                    if (rep.fd < 0 || fstat(rep.fd, &st) != 0 || st.st_ino != want.st_ino)
                        bad_fd++;
                } else if (rep.fd >= 0 || rep.r.resp_op.stat.stat_stat.st_ino != id) {
                    bad_fd++;
                }
                if (rep.fd >= 0)
                    close(rep.fd);
            }
            writer.join();
            // A lost reply leaves 0 and a repeated one 2, so a repeat counts here as well as in
            // dup.
            for (int s : seen)
                if (s != 1)
                    missing++;
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(dup.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(bad_fd.load(), 0);
    // The server's ends of the connections are descriptors too, so the count below means something
    // only once they are gone.
    ASSERT_TRUE(all_disconnected());
    EXPECT_EQ(hvvtest::open_fd_count(), before);
}

// Each client, request after request: STAT of the share, an OPENAT of it
// and its CLOSE, a CHDIR below it. Every answer is 0, the share folder's SMB
// opens are back at none, and no descriptor is left.
TEST_F(LoadTest, RealRequestsFromManyClients)
{
    constexpr int kRealClients = 16;
    constexpr int kCycles = 100;
    hvtest::TestHost host;
    hvtest::use_smb_canon_paths(host);
    host->HvPosixProcessNavFile_C = [](hv_api_ctx *, const char *, bool) { return 0; };
    host->HvCheckUserCFS_C = [](const char *, ov_u64 *id) -> ov_s64 {
        *id = 1000;
        return 0;
    };
    start();
    int before = hvvtest::open_fd_count();
    std::atomic<int> failed{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kRealClients; k++) {
        clients.emplace_back([&, k] {
            Client c;
            Reply r;
            if (!c.open(path_) || !c.send(hvvtest::connect_msg(getpid())) || !c.recv(r) ||
                r.err() != 0) {
                failed++;
                return;
            }
            // Sends one request and waits for its answer. False means the connection failed and
            // ends this client; an error or a wrong opcode in the answer is counted, and the cycle
            // goes on.
            auto ask = [&](const Msg &m, Reply &rep) {
                if (!c.send(m) || !c.recv(rep)) {
                    failed++;
                    return false;
                }
                if (rep.err() != 0 || rep.opcode() != m.m.msg_hdr.hdr_opcode)
                    wrong++;
                return true;
            };
            for (int i = 0; i < kCycles; i++) {
                Msg st(HVV_OP_STAT);
                st.payload("/share");
                Reply rs;
                if (!ask(st, rs))
                    return;
                if (!S_ISDIR(rs.r.resp_op.stat.stat_stat.st_mode))
                    wrong++;
                Msg op(HVV_OP_OPENAT);
                op.payload("/share");
                op.m.msg_op.open.open_msg_atfid_fsostate = -1;
                Reply ro;
                if (!ask(op, ro))
                    return;
                Msg cl(HVV_OP_CLOSE);
                // The handle comes from the OPENAT reply. Each of the 1600 opens (16 clients, 100
                // cycles) needs its CLOSE for the share's count to return to 0.
                cl.m.msg_op.close.close_msg_fso = ro.r.resp_op.open.open_resp_fso;
                Reply rc;
                if (!ask(cl, rc))
                    return;
                Msg cd(HVV_OP_CHDIR);
                cd.payload("/share/c" + std::to_string(k));
                Reply rd;
                if (!ask(cd, rd))
                    return;
            }
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(all_disconnected());
    EXPECT_EQ(share_->fb_smbrefcnt, 0u);
    EXPECT_EQ(hvvtest::open_fd_count(), before);
}

}  // namespace

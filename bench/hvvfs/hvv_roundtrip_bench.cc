// Round trip of a small request through the message server (header read,
// hand-off to a processor, reply under the send lock) against a bare
// Unix-socket echo of the same bytes with blocking receive and send.
// The figure that matters is the ratio of the two times, same run. A third
// figure: one cycle of real requests on the share folder (STAT, OPENAT and
// its CLOSE, CHDIR) through the handlers and the POSIX layer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "hv_host.h"
#include "hv_mcache_env.h"
#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hvv_server.h"
#include "hvv_testclient.h"
#include "ov_logging_common.h"
#include "ov_tpool.h"

namespace {

constexpr size_t kMsgLen = 100;

// Echoes the request: a reply header and as many of the request's bytes as
// make the reply as long as the request.
int echo(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    hvv_resp_t resp;
    hvv_init_resp(&resp, msg, 0);
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, msg,
                             msg->msg_hdr.hdr_len - HVV_RESPHDR_SIZE);
}

void BM_ServerRoundTrip(benchmark::State &state)
{
    static FILE *sink = fopen("/dev/null", "w");
    ov_logfp = sink;
    ov_init_tpool();
    hv_host.HvCheckUserCFS_C = [](const char *, ov_u64 *id) -> ov_s64 {
        *id = 1;
        return 0;
    };
    // The client's share: a folder of the cache.
    static hvmtest::McacheEnv env;
    if (env.start() != 0 || !env.add(env.rootfb(), "share", 10)) {
        state.SkipWithError("folder cache");
        return;
    }
    hvvops[HVV_OP_SETLEASE].op_process_request = echo;
    char dir[] = "/tmp/hvvbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = std::string(dir) + "/s";
    static hvv_ctx_t ctx{};
    hvv_zero_ctx(&ctx, path.c_str());
    if (hvv_init(&ctx, 1) != 0) {
        state.SkipWithError("hvv_init");
        return;
    }
    ov_queue_work(ctx.vfs_tpool, nullptr, hvv_start, &ctx);
    while (ctx.vfs_state.load() != HVV_STATE_STARTED)
        usleep(1000);
    {
        hvvtest::Client c(path);
        c.send(hvvtest::connect_msg(getpid()));
        hvvtest::Reply r;
        c.recv(r);
        // A 100-byte request of an opcode without texts; its op area past
        // byte 100 reads as zeros.
        hvvtest::Msg small(HVV_OP_SETLEASE);
        small.m.msg_hdr.hdr_len = kMsgLen;
        char payload[kMsgLen];
        for (auto _ : state) {
            c.send(small);
            c.recv_bytes(&r.r.resp_hdr, HVV_RESPHDR_SIZE);
            c.recv_bytes(payload, kMsgLen - HVV_RESPHDR_SIZE);
        }
    }
    hvv_deinit(&ctx);
    env.stop();
    rmdir(dir);
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

bool ask(hvvtest::Client &c, const hvvtest::Msg &m, hvvtest::Reply &r)
{
    return c.send(m) && c.recv(r) && r.err() == 0;
}

void BM_ServerRealCycle(benchmark::State &state)
{
    static FILE *sink = fopen("/dev/null", "w");
    ov_logfp = sink;
    ov_init_tpool();
    static hvmtest::McacheEnv env;
    if (env.start() != 0 || !env.add(env.rootfb(), "share", 10)) {
        state.SkipWithError("folder cache");
        return;
    }
    hvtest::TestHost host;
    hvtest::use_smb_canon_paths(host);
    host->HvPosixProcessNavFile_C = [](hv_api_ctx *, const char *, bool) { return 0; };
    host->HvCheckUserCFS_C = [](const char *, ov_u64 *id) -> ov_s64 {
        *id = 1;
        return 0;
    };
    char dir[] = "/tmp/hvvbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = std::string(dir) + "/s";
    static hvv_ctx_t ctx{};
    hvv_zero_ctx(&ctx, path.c_str());
    if (hvv_init(&ctx, 1) != 0) {
        state.SkipWithError("hvv_init");
        return;
    }
    ov_queue_work(ctx.vfs_tpool, nullptr, hvv_start, &ctx);
    while (ctx.vfs_state.load() != HVV_STATE_STARTED)
        usleep(1000);
    {
        hvvtest::Client c(path);
        hvvtest::Reply r;
        c.send(hvvtest::connect_msg(getpid()));
        c.recv(r);
        hvvtest::Msg st(HVV_OP_STAT), op(HVV_OP_OPENAT), cl(HVV_OP_CLOSE), cd(HVV_OP_CHDIR);
        st.payload("/share");
        op.payload("/share");
        op.m.msg_op.open.open_msg_atfid_fsostate = -1;
        cd.payload("/share/sub");
        for (auto _ : state) {
            if (!ask(c, st, r) || !ask(c, op, r)) {
                state.SkipWithError("request failed");
                break;
            }
            cl.m.msg_op.close.close_msg_fso = r.r.resp_op.open.open_resp_fso;
            if (!ask(c, cl, r) || !ask(c, cd, r)) {
                state.SkipWithError("request failed");
                break;
            }
        }
    }
    hvv_deinit(&ctx);
    env.stop();
    rmdir(dir);
}
BENCHMARK(BM_ServerRealCycle)->UseRealTime();

void BM_BareEchoRoundTrip(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echoer([fd = sv[1]] {
        char buf[kMsgLen];
        for (;;) {
            size_t got = 0;
            while (got < kMsgLen) {
                ssize_t n = recv(fd, buf + got, kMsgLen - got, 0);
                if (n <= 0)
                    return;
                got += (size_t)n;
            }
            if (send(fd, buf, kMsgLen, MSG_NOSIGNAL) != (ssize_t)kMsgLen)
                return;
        }
    });
    char msg[kMsgLen] = {1}, back[kMsgLen];
    for (auto _ : state) {
        send(sv[0], msg, kMsgLen, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < kMsgLen)
            got += (size_t)recv(sv[0], back + got, kMsgLen - got, 0);
    }
    close(sv[0]);
    echoer.join();
    close(sv[1]);
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();

}  // namespace

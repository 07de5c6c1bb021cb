// The message server over real sockets: replies and passed descriptors,
// peer checks, framing, teardown, shut-down and the log lines.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "hv_dan.h"
#include "hvv_conv.h"
#include "hvv_log.h"
#include "hvv_testserver.h"
#include "ov_logging_common.h"

namespace {

using hvvtest::Client;
using hvvtest::Msg;
using hvvtest::Reply;
using hvvtest::ServerTest;

// Counts the requests that reached one of the counting processors. It is atomic because server
// threads raise it while the test reads it, and a zero is how tests show that a request was
// refused before dispatch.
std::atomic<int> g_calls{0};
std::string g_file;  // the file the open processor passes

// Reads the first four of the sixteen id bytes as a number in host order, by memcpy so that
// alignment does not matter.
ov_u32 msgid_of(const hvv_msgid_t &id)
{
    ov_u32 n;
    memcpy(&n, id.id, sizeof(n));
    return n;
}

// STAT: the reply's stat carries the request id and the peer's pid; a
// payload of 1000 bytes repeats the id's low byte.
int echo_stat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    g_calls++;
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    ov_u32 id = msgid_of(msg->msg_hdr.hdr_id);
    resp.resp_op.stat.stat_stat.st_ino = id;
    resp.resp_op.stat.stat_stat.st_uid = (ov_u32)ci->cl_vh.vfs_pid;
    std::string pay(1000, (char)(id & 0xff));
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, pay.data(), pay.size());
}

// OPENAT: flags 0 passes a descriptor of g_file, HV_O_PSDO passes none.
int open_file(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    g_calls++;
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    int fd = -1;
    // For a pseudo open fd stays -1, which in the reply header means that no descriptor goes
    // along.
    if (!(msg->msg_op.open.open_msg_flags & HV_O_PSDO))
        fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    resp.resp_hdr.rhdr_fd2xfer = fd;
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    // Passing a descriptor over a socket gives the receiver a duplicate, so the processor still
    // owns this one and would leak it without the close.
    if (fd >= 0)
        close(fd);
    return rc;
}

// OPENAT: accounts the open on the connection's ring as the open handler
// does, by the kind the flags name.
int open_account(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_open_msg_t &o = msg->msg_op.open;
    {
        // Held across lookup, append and counting, so that two opens of one handle running at once
        // cannot both miss and add two records.
        ov::LockGuard g(&ci->cl_fsolk);
        hvv_fsoref_t *f =
            hvv_find_fsoref(ci, &o.open_msg_pfso.fso_handle, o.open_msg_pfso.fso_seqno);
        if (!f) {
            // Zeroed, so all the open counts start at 0. Once appended the record belongs to the
            // connection's ring, and this function does not free it.
            f = (hvv_fsoref_t *)ov_calloc(1, sizeof(*f));
            hv_fso2fsr(f, &o.open_msg_pfso);
            f->fsr_omsgid = msg->msg_hdr.hdr_id;
            snprintf(f->fsr_procname, sizeof(f->fsr_procname), "%s", msg->msg_hdr.hdr_procname);
            hvv_fsoref_append(ci, f);
        }
        // Each open raises exactly one count. The pseudo flag is tested first, then HV_O_PREF, and
        // only then the access mode, so a pseudo open is not also counted as a read. O_RDONLY is 0
        // on Linux, which is why the mode is compared under O_ACCMODE; O_RDWR ends in the write
        // count.
        if (o.open_msg_flags & HV_O_PSDO)
            f->fsr_psdoref++;
        else if (o.open_msg_flags & HV_O_PREF)
            f->fsr_pref++;
        else if ((o.open_msg_flags & O_ACCMODE) == O_RDONLY)
            f->fsr_roref++;
        else
            f->fsr_wref++;
    }
    // Sent after the block above has released the lock, so a client that reads slowly does not
    // hold up the ring.
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
}

// Answers success with no payload, for tests that only ask whether a request was dispatched.
int count_only(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    g_calls++;
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
}

// MKDIRAT: as a namespace operation that wrote user-log transaction 42.
int mkdir_txn(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    // The number is left in the context and also copied to the reply. The logging tests expect an
    // event line for requests handled here and none for a STAT that writes no transaction.
    hv_api_gctx->ctx_hovrel.hv_utxid = 42;
    // LinesOfAConnectionCarryItsFields looks for this text to find a line logged from inside a
    // processor.
    OV_INFO("making %s", msg->msg_payload);
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    resp.resp_hdr.rhdr_utxid = hv_api_gctx->ctx_hovrel.hv_utxid;
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
}

// A processor that waits until the test lets it go.
std::promise<void> *g_gate;
std::atomic<int> g_send_rc{-1};
int gated(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    g_calls++;
    g_gate->get_future().wait();
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    // 4 MiB is far more than a default socket buffer holds, so the send cannot complete without a
    // client that reads.
    std::string big(4 << 20, 'b');
    g_send_rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, big.data(), big.size());
    return g_send_rc;
}

class VfsTest : public ServerTest {
protected:
    void SetUp() override
    {
        // These globals outlive a single test, so they are reset before the fixture's own set-up.
        g_calls = 0;
        g_send_rc = -1;
        ServerTest::SetUp();
    }
};

// payload() also sets the header length, so a test that wants a wrong length overwrites hdr_len
// afterwards.
Msg stat_msg(ov_u32 id, const std::string &path = "/a")
{
    Msg m(HVV_OP_STAT);
    m.id(id).payload(path);
    return m;
}

TEST_F(VfsTest, PipelinedRequestsGetOneWholeReplyEach)
{
    // The processor goes into the table before start(), because the server's threads read the
    // table once they run.
    hvvops[HVV_OP_STAT].op_process_request = echo_stat;
    start();
    Client c;
    connect(c);
    constexpr ov_u32 kN = 200;
    std::string all;
    for (ov_u32 i = 1; i <= kN; i++) {
        Msg m = stat_msg(i);
        // Only hdr_len bytes are appended, so the next header follows directly and the server has
        // to split the burst by the lengths.
        all.append((const char *)&m.m, m.m.msg_hdr.hdr_len);
    }
    ASSERT_TRUE(c.send_bytes(all.data(), all.size()));  // one burst
    // The replies may arrive in any order, so they are told apart by id and not by position.
    std::set<ov_u32> seen;
    for (ov_u32 i = 0; i < kN; i++) {
        Reply r;
        hvvtest::Bytes pay;
        // The client has to be told the payload size: rhdr_len says 128, the operation part alone,
        // and does not include the 1000 bytes that follow.
        ASSERT_TRUE(c.recv(r, 1000, &pay));
        ov_u32 id = msgid_of(r.r.resp_hdr.rhdr_id);
        EXPECT_EQ(r.opcode(), HVV_OP_STAT);
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 128u);
        EXPECT_EQ(r.r.resp_op.stat.stat_stat.st_ino, id);
        // The ids 1 to 200 fit in one byte, so each reply has its own fill byte and two replies
        // mixed on the socket would show foreign bytes.
        EXPECT_EQ(pay, hvvtest::Bytes(1000, (uint8_t)(id & 0xff))) << id;
        EXPECT_EQ(r.nfds, 0);
        // insert() reports false for an id already present, which catches a reply sent twice.
        EXPECT_TRUE(seen.insert(id).second) << "reply twice: " << id;
    }
    EXPECT_EQ(seen.size(), kN);
}

TEST_F(VfsTest, PassedDescriptorNamesTheOpenedFile)
{
    g_file = dir_ / "data";
    hvtest::write_file(g_file, "hello");
    hvvops[HVV_OP_OPENAT].op_process_request = open_file;
    start();
    Client c;
    connect(c);
    Msg data(HVV_OP_OPENAT);
    data.id(1).payload("data");
    Msg pseudo(HVV_OP_OPENAT);
    pseudo.id(2).payload("data");
    pseudo.m.msg_op.open.open_msg_flags = HV_O_PSDO;

    ASSERT_TRUE(c.send(data));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(r.nfds, 1);
    EXPECT_EQ(r.r.resp_hdr.rhdr_len, 264u);
    // Descriptor numbers say nothing about the file behind them, so inode and device together are
    // compared with those of the path.
    struct stat got, want;
    ASSERT_EQ(fstat(r.fd, &got), 0);
    ASSERT_EQ(stat(g_file.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);
    // The received descriptor is the client's own and has to be closed here.
    close(r.fd);

    ASSERT_TRUE(c.send(pseudo));
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.r.resp_hdr.rhdr_fd2xfer, -1);
    EXPECT_EQ(r.nfds, 0);
    // The same Reply object held the number of the closed descriptor, so recv has to reset it when
    // none arrives.
    EXPECT_EQ(r.fd, -1);
}

TEST_F(VfsTest, PeerIdentityComesFromTheSocket)
{
    hvvops[HVV_OP_STAT].op_process_request = echo_stat;
    start();
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Only the owner may read from or write to the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    Client c;
    connect(c);
    ASSERT_TRUE(c.send(stat_msg(7)));
    Reply r;
    ASSERT_TRUE(c.recv(r, 1000));
    // Client and server run in this one process, so the pid that the server stored for its peer
    // must be our own.
    EXPECT_EQ(r.r.resp_op.stat.stat_stat.st_uid, (ov_u32)getpid());

    // A CONNECT that names another process is refused and not connected.
    Client liar(path_);
    // The named process need not exist; the pid only has to differ from the one the socket
    // reports.
    ASSERT_TRUE(liar.send(hvvtest::connect_msg(getpid() + 1)));
    ASSERT_TRUE(liar.recv(r));
    EXPECT_EQ(r.err(), (ov_u32)EACCES);
    liar.send(stat_msg(8));  // never read: the connection only waits to close
    EXPECT_TRUE(liar.closed_by_peer());
    // The one dispatch is the first client's STAT; the one sent after the refused CONNECT never
    // reached a processor.
    EXPECT_EQ(g_calls.exchange(0), 1);
}

TEST_F(VfsTest, PeerOfAnotherUserIsClosedUndispatched)
{
    start();
    ov_u32 other = getuid() + 4711;
    // The list is changed on a running server and has to apply to the connection opened next.
    ASSERT_EQ(hvv_set_allowed_uids(&ctx_, &other, 1), 0);
    Client c(path_);
    // The result is not checked because the server may already have closed the connection when
    // this is sent.
    c.send(hvvtest::connect_msg(getpid()));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(all_disconnected());
    EXPECT_TRUE(eventually_logged("Refusing a connection of user"));
    // Neither of the later connection steps may have been logged, so the refusal came before the
    // CONNECT was acted on.
    EXPECT_FALSE(cap_.has("Could not create SMB share"));
    EXPECT_FALSE(cap_.has("Connected to"));
}

TEST_F(VfsTest, RefusedConnectsAndUnknownUsers)
{
    struct Case {
        const char *name;
        int enabled;
        const char *user;
        ov_u32 want;
    } cases[] = {
        {"server not enabled", 0, "alice", EACCES},
        {"user unknown to the host", 1, "nobody", EPERM},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs its own server, as the enabled flag is given at start.
        hvv_deinit(&ctx_);
        start(k.enabled);
        Client c(path_);
        ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), "/share", k.user)));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        EXPECT_EQ(r.err(), k.want);
        // A refused CONNECT still carries its full operation part, unlike the refused texts in
        // BadTextsAreRefusedUndispatched, whose length is 0.
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 160u);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// Bytes of a message whose header says len and op; the bytes after the
// header are as many as len asks for, capped at the largest message.
hvvtest::Bytes framed(ov_u32 opcode, ov_u32 len)
{
    Msg m(opcode);
    m.m.msg_hdr.hdr_len = len;
    const uint8_t *p = (const uint8_t *)&m.m;
    // For length 71 the whole header is still sent, as the server would otherwise wait for the
    // missing byte instead of judging the length. For 16385 the bytes stop at HVV_MSG_MAX.
    size_t n = len < HVV_MSGHDR_SIZE ? HVV_MSGHDR_SIZE : (len > HVV_MSG_MAX ? HVV_MSG_MAX : len);
    return hvvtest::Bytes(p, p + n);
}

TEST_F(VfsTest, HeadersOutsideTheLimitsEndTheConnection)
{
    hvvops[HVV_OP_GET_VERSION].op_process_request = count_only;
    start();
    // Each row is just outside a limit: one byte less than the 72-byte header, one byte over the
    // largest message, and 25, which equals HVV_NOPS and so is the first number past the opcodes.
    struct Case {
        const char *name;
        ov_u32 opcode, len;
    } cases[] = {
        {"length 71", HVV_OP_GET_VERSION, 71},
        {"length 16385", HVV_OP_GET_VERSION, 16385},
        {"opcode 25", 25, 100},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The same line is expected in every case, so the search starts at this mark and cannot
        // find the one from the case before.
        size_t mark = log_mark();
        Client c;
        connect(c);
        ASSERT_TRUE(c.send(framed(k.opcode, k.len)));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(all_disconnected());
        EXPECT_TRUE(logged_since(mark, "Message header out of bounds"));
    }
    EXPECT_EQ(g_calls.exchange(0), 0);

    // After three connections ended by bad headers the server must still accept a new one.
    Client c;
    connect(c);
    ASSERT_TRUE(c.send(framed(HVV_OP_GET_VERSION, 72)));  // header alone is complete
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.opcode(), HVV_OP_GET_VERSION);
    EXPECT_EQ(r.err(), 0u);
    EXPECT_EQ(g_calls.exchange(0), 1);
}

TEST_F(VfsTest, BadTextsAreRefusedUndispatched)
{
    hvvops[HVV_OP_STAT].op_process_request = count_only;
    hvvops[HVV_OP_RENAMEAT].op_process_request = count_only;
    start();
    Client c;
    connect(c);

    Msg nonul = stat_msg(1);
    memset(nonul.m.msg_payload, 'a', 10);
    nonul.m.msg_hdr.hdr_len = HVV_PAYLOAD_OFF + 10;  // the NUL is not sent
    // Fills the payload area to its last byte, so the message has its largest size and no room for
    // a NUL.
    Msg full = stat_msg(2);
    memset(full.m.msg_payload, 'a', HVV_PAYLOAD_MAX);
    full.m.msg_hdr.hdr_len = HVV_MSG_MAX;
    Msg nopayload = stat_msg(3);
    // 100 is beyond the 72-byte header, so framing accepts it, but it ends before the payload
    // offset 592 and leaves no text at all.
    nopayload.m.msg_hdr.hdr_len = 100;
    Msg past(HVV_OP_RENAMEAT);
    past.id(4).payload("x");
    // With a source of 5 bytes and its NUL the destination would begin at payload byte 6, while
    // "x" and its NUL are only 2 bytes.
    past.m.msg_op.renameat.rename_msg_slen = 5;  // destination beyond the message
    Msg negative(HVV_OP_RENAMEAT);
    negative.id(5).payload("x");
    // The length is signed on the wire, so an upper limit alone would not catch this value.
    negative.m.msg_op.renameat.rename_msg_slen = -3;
    // All five go over the same connection: unlike a header outside the limits, a bad text is
    // answered with an error and the connection stays usable.
    for (const Msg *m : {&nonul, &full, &nopayload, &past, &negative}) {
        ASSERT_TRUE(c.send(*m));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        EXPECT_EQ(r.err(), (ov_u32)EINVAL) << msgid_of(m->m.msg_hdr.hdr_id);
        // A STAT that succeeds has 128 here; the refusal sends the header without an operation
        // part.
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 0u);
    }
    EXPECT_EQ(g_calls.exchange(0), 0);

    Msg good(HVV_OP_RENAMEAT);
    // The literal's own terminator is the sixth byte, so the destination "y/z" ends inside the
    // message.
    memcpy(good.m.msg_payload, "x\0y/z", 6);
    good.m.msg_op.renameat.rename_msg_slen = 1;
    good.m.msg_hdr.hdr_len = HVV_PAYLOAD_OFF + 6;
    ASSERT_TRUE(c.send(good));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.err(), 0u);
    EXPECT_EQ(g_calls.exchange(0), 1);
}

TEST_F(VfsTest, SecondConnectIsRefused)
{
    start();
    Client c;
    connect(c);
    // Names another share, so a second CONNECT that took effect would leave a log line about
    // "/other".
    ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), "/other")));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.err(), (ov_u32)EISCONN);
    EXPECT_FALSE(cap_.has("SMB share /other"));
}

TEST_F(VfsTest, FirstMessageMustBeConnect)
{
    hvvops[HVV_OP_STAT].op_process_request = count_only;
    start();
    // This constructor only opens the socket, whereas the fixture's connect() also makes the
    // CONNECT exchange.
    Client c(path_);
    ASSERT_TRUE(c.send(stat_msg(1)));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.err(), (ov_u32)EACCES);
    EXPECT_TRUE(c.closed_by_peer());  // after the pause
    EXPECT_EQ(g_calls.exchange(0), 0);
}

TEST_F(VfsTest, DescriptorsSentWithRequestsAreClosed)
{
    hvvops[HVV_OP_STAT].op_process_request = count_only;
    start();
    Client c;
    connect(c);
    // Taken once the connection stands. Client and server share one process, so the count covers
    // the descriptors of both sides.
    int before = hvvtest::open_fd_count();
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (ov_u32 i = 0; i < 5; i++) {
        Msg m = stat_msg(i);
        ASSERT_TRUE(c.send(m, fd));
        Reply r;
        // Waiting for the reply makes sure that the server has handled the request before the
        // descriptors are counted.
        ASSERT_TRUE(c.recv(r));
    }
    close(fd);
    EXPECT_EQ(hvvtest::open_fd_count(), before);
}

// The closes a connection's teardown makes, on a folder's record (a file's
// record also drops the client's locks: hvv_teardown_test): every open the
// record stands for is closed once, and a failed close leaves its count but
// not the record.
TEST_F(VfsTest, TeardownClosesEveryOpen)
{
    hvvops[HVV_OP_OPENAT].op_process_request = open_account;
    struct Case {
        const char *name;
        bool cached;        // the record names the cached share folder
        ov_u32 refs_after;  // the folder's SMB opens once the client left
    } cases[] = {{"the folder is cached", true, 0}, {"no such folder", false, 4}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        hvv_deinit(&ctx_);
        // Stands for the four opens sent below. If each is closed once the folder ends at 0; if
        // the record names no cached folder nothing is subtracted and 4 remains.
        share_->fb_smbrefcnt = 4;
        start();
        Client c;
        connect(c);
        hvvfso_t f{};
        if (k.cached)
            f.fso_handle = share_->fb_fid;
        else
            hv_cfs_id_fill(&f.fso_handle, 0xabc, 0xdef);
        // Handle and sequence number are the same in all four messages, so they meet in one
        // record.
        f.fso_seqno = 77;
        f.fso_state = 3;
        f.fso_isdir = 1;
        // One pseudo, two read-only and one read-write open. The repeated O_RDONLY brings a count
        // to 2, so a teardown that closes once per kind would leave one reference.
        for (ov_s32 flags : {HV_O_PSDO, O_RDONLY, O_RDWR, O_RDONLY}) {
            Msg m(HVV_OP_OPENAT);
            m.payload("f");
            m.m.msg_op.open.open_msg_flags = flags;
            m.m.msg_op.open.open_msg_pfso = f;
            ASSERT_TRUE(c.send(m));
            Reply r;
            ASSERT_TRUE(c.recv(r));
        }
        // Closing the client's end is what sets off the teardown.
        c.close_fd();
        ASSERT_TRUE(all_disconnected());
        EXPECT_EQ(share_->fb_smbrefcnt, k.refs_after);
    }
    // The uncached case leaves 4 behind, so the count is put back by hand.
    share_->fb_smbrefcnt = 0;
}

TEST_F(VfsTest, RecordOutlivesItsRunningProcessors)
{
    std::promise<void> gate;
    g_gate = &gate;
    hvvops[HVV_OP_STAT].op_process_request = gated;
    start();
    Client c;
    connect(c);
    ASSERT_TRUE(c.send(stat_msg(1)));
    // The processor has to be running before the client goes, or there would be no request for the
    // teardown to wait for.
    ASSERT_TRUE(hvtest::eventually([] { return g_calls.load() == 1; }));
    c.close_fd();  // the client dies while its request runs, and mid-reply
    ASSERT_TRUE(eventually_logged("Waiting for 1 requests of"));
    // The teardown waits for the blocked processor, so the connection must not be reported as gone
    // yet.
    EXPECT_FALSE(cap_.has("Disconnected"));
    gate.set_value();
    // Also keeps the local promise alive until the processor has finished with it.
    ASSERT_TRUE(all_disconnected());
    // The connection count drops just before its line is written.
    EXPECT_TRUE(eventually_logged("Disconnected"));
    EXPECT_NE(g_send_rc.load(), 0);  // the send failed; the engine lives on
    g_calls = 0;
}

TEST_F(VfsTest, DeinitInEveryState)
{
    hvv_ctx_t zeroed{};
    ASSERT_EQ(hvv_zero_ctx(&zeroed, "/nonexistent/sock"), 0);
    hvv_deinit(&zeroed);  // state 0: nothing to stop
    EXPECT_EQ(zeroed.vfs_state.load(), (ov_u32)HVV_STATE_ZEROED);

    init();  // state 1: no listener to wait for
    hvv_deinit(&ctx_);
    EXPECT_EQ(ctx_.vfs_state.load(), (ov_u32)HVV_STATE_DEINIT);
    // Without a listener the deinit itself still has to close the socket and remove its file,
    // which the stat below checks.
    EXPECT_EQ(ctx_.vfs_sockfd.load(), -1);
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0);

    // state 2 with a client in the middle of a request header
    start();
    Client c;
    connect(c);
    Msg m = stat_msg(1);
    // 30 of the 72 header bytes leave the server waiting for the rest, and the deinit has to end
    // that wait.
    ASSERT_TRUE(c.send_bytes(&m.m, 30));
    hvv_deinit(&ctx_);
    EXPECT_EQ(ctx_.vfs_state.load(), (ov_u32)HVV_STATE_DEINIT);
    // No connection may be left when hvv_deinit returns; the count is read at once, without
    // polling.
    EXPECT_EQ(ctx_.vfs_ccnt.load(), 0u);
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(VfsTest, EngineServerStartsThroughTheCallInterface)
{
    EXPECT_EQ(hv_start_vfs_server(), EINVAL);  // not initialised
    ASSERT_EQ(hvv_zero_ctx(hvv_vfsp, path_.c_str()), 0);
    ASSERT_EQ(hvv_init(hvv_vfsp, 1), 0);
    EXPECT_EQ(hv_start_vfs_server(), 0);
    // The call returns before the listener is necessarily up, so the state is polled.
    ASSERT_TRUE(hvtest::eventually([] { return hvv_vfs.vfs_state.load() == HVV_STATE_STARTED; }));
    EXPECT_EQ(hv_start_vfs_server(), 0);  // already started: nothing more
    Client c;
    ASSERT_TRUE(c.open(path_));
    ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid())));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.err(), 0u);
    hvv_deinit(hvv_vfsp);
    EXPECT_EQ(hvv_vfs.vfs_state.load(), (ov_u32)HVV_STATE_DEINIT);
    EXPECT_EQ(cap_.count("VFS Server started."), 1u);
    // The listener signals that it is ready before it takes a connection.
    EXPECT_EQ(hvv_signal_start(path_.c_str()), 0);
    // Read after the deinit, so the position of one line against another shows the order in which
    // they were logged.
    std::string text = cap_.text();
    size_t ready = text.find("VFS Server Started...");
    ASSERT_NE(ready, std::string::npos);
    EXPECT_LT(ready, text.find("Connected to"));
    // Not the line counted above: this one has a capital S and three dots, and the search is by
    // exact text.
    EXPECT_EQ(cap_.count("VFS Server Started..."), 1u);
    EXPECT_FALSE(cap_.has("Failed to signal event that hovrel is ready"));
}

// The notice server, a room below, lets in the users the engine's server
// allows through the table this server fills whenever its users are set.
TEST(VfsNoticeClients, SettingTheEngineServersUsersFillsTheNoticeServersCheck)
{
    // Emptied first, so that a pointer found later can only have been put there by the calls
    // below. The old value is restored at the end because the variable is global.
    const hv_dan_client_ops_t *saved = hv_dan_client_ops.exchange(nullptr);
    const ov_u32 me = (ov_u32)geteuid();
    const ov_u32 other = me + 4711;

    ASSERT_EQ(hvv_zero_ctx(hvv_vfsp, "/nonexistent/sock"), 0);
    // Clearing a context is enough to fill the table, with root and the process's own user
    // allowed. Taking the pointer out again makes the next call prove that it fills the table too.
    const hv_dan_client_ops_t *ops = hv_dan_client_ops.exchange(nullptr);
    ASSERT_NE(ops, nullptr);
    EXPECT_TRUE(ops->dco_uid_allowed(0));
    EXPECT_TRUE(ops->dco_uid_allowed(me));
    EXPECT_FALSE(ops->dco_uid_allowed(other));

    ASSERT_EQ(hvv_set_allowed_uids(hvv_vfsp, &other, 1), 0);
    ops = hv_dan_client_ops.load();
    ASSERT_NE(ops, nullptr);
    EXPECT_TRUE(ops->dco_uid_allowed(other));
    // The new list replaces the default, so the process's own user is no longer let in.
    EXPECT_FALSE(ops->dco_uid_allowed(me));

    hvv_deinit(hvv_vfsp);
    hv_dan_client_ops.store(saved);
}

TEST_F(VfsTest, SocketPathChecks)
{
    // The 120 characters and the directory exceed the 108 bytes that Linux gives sun_path.
    std::string longp = dir_.path() + "/" + std::string(120, 's');
    ASSERT_EQ(hvv_zero_ctx(&ctx_, longp.c_str()), 0);
    EXPECT_EQ(hvv_init(&ctx_, 1), ENAMETOOLONG);
    hvv_deinit(&ctx_);

    hvtest::write_file(path_, "not a socket");
    ASSERT_EQ(hvv_zero_ctx(&ctx_, path_.c_str()), 0);
    EXPECT_EQ(hvv_init(&ctx_, 1), EEXIST);
    // The refused init must leave a file that is not a socket as it was.
    EXPECT_EQ(hvtest::read_file(path_), "not a socket");
    hvv_deinit(&ctx_);
    unlink(path_.c_str());

    // A stale socket of an earlier run is replaced.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof(sa)), 0);
    // Closing a bound socket does not remove its file, so the path now names a socket that nobody
    // listens on.
    close(s);
    start();
    Client c;
    connect(c);

    // A live server's socket is not taken over.
    hvv_ctx_t second{};
    ASSERT_EQ(hvv_zero_ctx(&second, path_.c_str()), 0);
    // The path is the same as in the stale case, but here a server is listening on it, so it must
    // not be replaced.
    EXPECT_EQ(hvv_init(&second, 1), EADDRINUSE);
    hvv_deinit(&second);

    // At its end the server removes its own socket file only, not the one
    // another server has bound at the path since (made before the old one
    // goes, so that it cannot reuse its inode).
    c.close_fd();
    const std::string later = path_ + ".later";
    hvtest::write_file(later, "a later server's");
    ASSERT_EQ(rename(later.c_str(), path_.c_str()), 0);
    hvv_deinit(&ctx_);
    EXPECT_EQ(hvtest::read_file(path_), "a later server's");
    unlink(path_.c_str());
}

// ---- logging ------------------------------------------------------------------

class LogTest : public VfsTest {
protected:
    void TearDown() override
    {
        // The base class goes first, so that ov_debug is written after its teardown, as in the
        // tests that change the level only while no server runs.
        VfsTest::TearDown();
        ov_debug = saved_debug_;
    }
    // Initialised when the fixture is built, before a test body can change the level.
    ov_s32 saved_debug_ = ov_debug;
};

TEST_F(LogTest, RequestAndReplyHeaderLinesByDebugLevel)
{
    hvvops[HVV_OP_STAT].op_process_request = count_only;
    // Level 1 logs neither line, level 2 adds the request and its dump, and level 3 adds the reply
    // header.
    struct Case {
        ov_s32 level;
        bool request, header;
    } cases[] = {{1, false, false}, {2, true, false}, {3, true, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.level);
        // The level is read by the server's threads: set it while none runs.
        hvv_deinit(&ctx_);
        ov_debug = k.level;
        start();
        Client c;
        connect(c);
        // Set after the CONNECT, so that its own request and reply lines are not found.
        size_t mark = log_mark();
        ASSERT_TRUE(c.send(stat_msg(9, "/dir/file")));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        // The server is stopped before the log is searched, so its threads have written all they
        // will write.
        hvv_deinit(&ctx_);
        ov_debug = saved_debug_;
        EXPECT_EQ(logged_since(mark, "Message: stat(path /dir/file)"), k.request);
        EXPECT_EQ(logged_since(mark, "opcode 6, len 128, errno 0"), k.header);
        EXPECT_EQ(logged_since(mark, "--- Begin ---"), k.request);  // dumps go with requests
    }
    g_calls = 0;
}

// Picks the event lines out of mixed log text by their key. Parsing throws on a broken line, which
// fails the test, and ordered_json keeps the keys in written order so that
// EventLineOnlyForTransactions can compare the sequence.
std::vector<nlohmann::ordered_json> event_lines(const std::string &text)
{
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find("\"vfs_event_name\"") != std::string::npos)
            out.push_back(nlohmann::ordered_json::parse(l));
    return out;
}

TEST_F(LogTest, EventLineOnlyForTransactions)
{
    hvvops[HVV_OP_STAT].op_process_request = count_only;
    hvvops[HVV_OP_MKDIRAT].op_process_request = mkdir_txn;
    start();
    Client c;
    connect(c);
    size_t mark = log_mark();
    ASSERT_TRUE(c.send(stat_msg(1)));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_TRUE(event_lines(log_since(mark)).empty());

    Msg mk(HVV_OP_MKDIRAT);
    // A quote and a newline have to be escaped to keep the line valid JSON, and the byte ff is
    // never valid in UTF-8.
    mk.id(2).payload("new \"dir\"\nline\xff");
    mk.m.msg_op.mkdirat.mkdir_msg_mode = 0755;
    ASSERT_TRUE(c.send(mk));
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.r.resp_hdr.rhdr_utxid, 42u);
    auto ev = event_lines(log_since(mark));
    ASSERT_EQ(ev.size(), 1u);
    const auto &j = ev[0];
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> want = {
        "asctime",        "level",           "filename",        "line",       "vfs_server_handle",
        "vfs_socket_fd",  "vfs_samba_pid",   "remote_host",     "vfs_share",  "vfs_user",
        "vfs_share_path", "vfs_peer_handle", "vfs_peer_thread", "vfs_msg_id", "vfs_response_time",
        "utxid",          "vfs_event_name",  "vfs_health",      "vfs_errno",  "vfs_args"};
    // Compares the order as well as the names, so a field added or moved in the event line has to
    // be changed in this list too.
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["utxid"], 42);
    EXPECT_EQ(j["vfs_event_name"], "HVV_OP_MKDIRAT");
    EXPECT_EQ(j["vfs_samba_pid"], getpid());
    EXPECT_EQ(j["remote_host"], "10.0.0.7");
    EXPECT_EQ(j["vfs_user"], "alice");
    EXPECT_EQ(j["vfs_share_path"], "/share");
    // The quote and the newline survive the round trip, while the invalid byte comes back as
    // U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(j["vfs_args"]["path"], "new \"dir\"\nline\xef\xbf\xbd");
    EXPECT_EQ(j["vfs_args"]["mode"], 0755);
}

TEST_F(LogTest, LongPathsAreCutOnCharacterBoundaries)
{
    hvvops[HVV_OP_MKDIRAT].op_process_request = mkdir_txn;
    hvvops[HVV_OP_RENAMEAT].op_process_request = mkdir_txn;
    start();
    Client c;
    connect(c);
    size_t mark = log_mark();
    std::string e2;
    for (int i = 0; i < 3000; i++)
        e2 += "\xc3\xa9";         // two bytes each
    std::string path = "x" + e2;  // byte 5000 falls inside a character

    Msg mk(HVV_OP_MKDIRAT);
    mk.payload(path);
    ASSERT_TRUE(c.send(mk));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    Msg mv(HVV_OP_RENAMEAT);
    // The separating NUL is added with a count, since a plain literal would append nothing.
    std::string both = path + std::string(1, '\0') + path;
    mv.payload(both);
    mv.m.msg_op.renameat.rename_msg_slen = (ov_s32)path.size();
    mv.m.msg_op.renameat.rename_msg_dlen = (ov_s32)path.size();
    ASSERT_TRUE(c.send(mv));
    ASSERT_TRUE(c.recv(r));

    auto ev = event_lines(log_since(mark));
    ASSERT_EQ(ev.size(), 2u);
    std::string p = ev[0]["vfs_args"]["path"];
    // One byte for "x" and 2499 characters of two bytes make 4999; another whole character would
    // end at 5001.
    EXPECT_EQ(p.size(), 4999u);
    EXPECT_EQ(p, path.substr(0, 4999));
    std::string s = ev[1]["vfs_args"]["src_path"], d = ev[1]["vfs_args"]["dst_path"];
    // Each path of a rename is cut shorter than a single one: 1 + 2 * 1023 is 2047, again at the
    // end of a character.
    EXPECT_EQ(s.size(), 2047u);
    EXPECT_EQ(d, s);
}

TEST_F(LogTest, OverlongPrefixDropsWholeFields)
{
    hvvops[HVV_OP_MKDIRAT].op_process_request = mkdir_txn;
    start();
    Client c;
    ASSERT_TRUE(c.open(path_));
    std::string share = "/" + std::string(1500, 's');
    // The share's folder has to exist in the cache before the CONNECT names it; the entry is added
    // without the leading slash.
    ASSERT_NE(env_.add(env_.rootfb(), share.c_str() + 1, 11), nullptr);
    ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), share)));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    ASSERT_EQ(r.err(), 0u);
    size_t mark = log_mark();
    Msg mk(HVV_OP_MKDIRAT);
    mk.payload("d");
    ASSERT_TRUE(c.send(mk));
    ASSERT_TRUE(c.recv(r));
    auto ev = event_lines(log_since(mark));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].contains("vfs_share_path"));  // too long for the prefix: left out
    // This field comes after the share path in the line, so leaving out one field must not cut off
    // those behind it.
    EXPECT_TRUE(ev[0].contains("vfs_peer_thread"));
    EXPECT_EQ(ev[0]["vfs_errno"], 0);
    EXPECT_EQ(ev[0]["vfs_args"]["path"], "d");
}

TEST_F(LogTest, LinesOfAConnectionCarryItsFields)
{
    hvvops[HVV_OP_MKDIRAT].op_process_request = mkdir_txn;
    ov_logfunc = hv_log_prefix;  // JSON lines, set while no server thread runs
    start();
    Client c;
    connect(c);
    Msg mk(HVV_OP_MKDIRAT);
    mk.payload("d");
    ASSERT_TRUE(c.send(mk));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    // The server has to be stopped before the log function is reset, and the captured lines are
    // then complete.
    hvv_deinit(&ctx_);
    ov_logfunc = nullptr;
    // Without this flag the test would pass even if no line from the processor were logged.
    bool found = false;
    for (const std::string &l : cap_.lines()) {
        if (l.find("making d") == std::string::npos)
            continue;
        auto j = nlohmann::json::parse(l);
        // The same nine connection fields that an event line carries must be on an ordinary line
        // logged inside a processor.
        for (const char *k :
             {"vfs_server_handle", "vfs_socket_fd", "vfs_samba_pid", "remote_host", "vfs_share",
              "vfs_user", "vfs_share_path", "vfs_peer_handle", "vfs_peer_thread"})
            EXPECT_TRUE(j.contains(k)) << k;
        EXPECT_EQ(j["vfs_share"], "docs");
        found = true;
    }
    EXPECT_TRUE(found);
}

}  // namespace

// The request handlers end to end: socket clients of the message server on
// the POSIX layer's store (/Shared/d/W.doc, a new version in the transient
// area), with the test host's canonical paths, creates, direct uploads,
// version, shut-down and lost+found answers.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "hv_bmap.h"
#include "hv_cfflimage.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_posix_env.h"
#include "hv_posix_partial.h"
#include "hv_rfloc.h"
#include "hv_testhost_close.h"
#include "hv_testhost_posixns.h"
#include "hvv_handlers.h"
#include "hvv_server.h"
#include "hvv_testclient.h"
#include "hvv_testserver.h"

namespace {

using hvcfflimage::cloud_id;
using hvvtest::Client;
using hvvtest::Msg;
using hvvtest::Reply;

const cfs_id_t GW = cloud_id(900), EW = cloud_id(901);

// The processor of a request no opcode leads to, run in MKDIRAT's row
// (whose message carries a path) for the tests that set it.
std::atomic<hvv_process_t> g_unlisted{nullptr};

int unlisted_probe(hvv_cinfo_t *ci, hvv_msg_t *m)
{
    hvv_process_t fn = g_unlisted.load();
    return fn ? fn(ci, m) : hvv_op_mkdirat(ci, m);
}

std::mutex g_cwd_mu;
std::string g_cwd;  // the working folder the probe saw

// DISCONNECT's processor in these tests: notes the connection's working
// folder (DISCONNECT has no reply of its own).
int cwd_probe(hvv_cinfo_t *ci, hvv_msg_t *)
{
    std::lock_guard<std::mutex> g(g_cwd_mu);
    ov::ReadGuard r(&ci->cl_vh.vfs_status_lock);
    g_cwd = ci->cl_vh.vfs_cwd;
    return 0;
}

class Handlers : public hvpxtest::PosixEnv {
protected:
    void SetUp() override
    {
        store_base_ = hvtest::tmpfs_base();
        PosixEnv::SetUp();
        hvtest::use_close_host(host_);
        host_->HvCheckUserCFS_C = [](const char *user, ov_u64 *id) -> ov_s64 {
            if (strcmp(user, "nobody") == 0)
                return 1;
            *id = 78;
            return 0;
        };
        put_data(hv_gctx->hvt_transient, hv_gctx->hvt_trans_fd, GW, EW, "hello world");
        w_ = hv_mimo_get(strlen("W.doc") + 1);
        cfs_path_t *c = w_->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = GW;
        c->mp_rev = EW;
        c->mp_size = 11;
        snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", "W.doc");
        w_->m_state = HV_MSTATE_TRANSIENT;
        w_->m_ctyp = HV_CTYP_FULL;
        w_->m_flags |= HV_MIMO_CREATE;
        w_->m_pfid = d_->fb_fid;
        w_->m_utxid = 5;
        {
            ov::LockGuard g(&d_->fb_lock);
            hv_mimo_add_mvin(d_, w_);
        }
        ASSERT_EQ(ov_init_tpool(), 0);
        memcpy(saved_ops_, hvvops, sizeof(hvvops));
        hvvops[HVV_OP_DISCONNECT].op_process_request = cwd_probe;
        hvvops[HVV_OP_MKDIRAT].op_process_request = unlisted_probe;
        path_ = sockdir_ / "vfs.sock";
        ASSERT_EQ(hvv_zero_ctx(&vfs_, path_.c_str()), 0);
        ASSERT_EQ(hvv_init(&vfs_, 1), 0);
        ASSERT_EQ(ov_queue_work(vfs_.vfs_tpool, nullptr, hvv_start, &vfs_), 0);
        ASSERT_TRUE(hvtest::eventually([&] { return vfs_.vfs_state.load() == HVV_STATE_STARTED; }));
    }
    void TearDown() override
    {
        hvv_deinit(&vfs_);
        g_unlisted = nullptr;
        memcpy(hvvops, saved_ops_, sizeof(hvvops));
        // Opens still counted when the server stopped (it lets them go
        // without closes) and the holds a create's transaction keeps (no
        // worker pushes it) go by hand, so that the last release frees the
        // buffers.
        created_.push_back(GW);
        for (const cfs_id_t &g : created_) {
            hv_gbpfb_lock_t lk{};
            if (hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__)) {
                hv_gbuf_t *gb = lk.gbp_gb;
                gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
                gb->gb_holdcnt = 0;
                hv_putgbpfb(&lk);
            }
        }
        {
            ov::LockGuard g(&d_->fb_lock);
            hv_mimo_remove_mvin(d_, w_);
        }
        hv_mimo_put(w_);
        partial_.remove();
        PosixEnv::TearDown();
    }
    void connect(Client &c, const char *user = "alice", const char *share = "/shared")
    {
        ASSERT_TRUE(c.open(path_));
        ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), share, user)));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        ASSERT_EQ(r.err(), 0u);
    }
    // An OPENAT; *payload gets the bitmap bytes the reply announces.
    Reply openat(Client &c, const char *path, int flags, const hvvfso_t *pfso = nullptr,
                 hvvtest::Bytes *payload = nullptr)
    {
        Msg m(HVV_OP_OPENAT, ++id_);
        m.payload(path);
        m.m.msg_op.open.open_msg_flags = flags;
        m.m.msg_op.open.open_msg_atfid_fsostate = -1;
        if (pfso)
            m.m.msg_op.open.open_msg_pfso = *pfso;
        Reply r;
        EXPECT_TRUE(c.send(m));
        hvv_resp_t head{};
        EXPECT_TRUE(c.recv_bytes(&head.resp_hdr, HVV_RESPHDR_SIZE, &r.fd, &r.nfds));
        EXPECT_EQ(head.resp_hdr.rhdr_len, (ov_u32)sizeof(hvv_open_resp_t));
        EXPECT_TRUE(c.recv_bytes(&head.resp_op, head.resp_hdr.rhdr_len, &r.fd, &r.nfds));
        r.r = head;
        const hvv_open_resp_t &o = head.resp_op.open;
        size_t n = (size_t)(o.open_resp_rmap_size + o.open_resp_dmap_size);
        hvvtest::Bytes p(n);
        if (n) {
            EXPECT_TRUE(c.recv_bytes(p.data(), n, &r.fd, &r.nfds));
        }
        if (payload)
            *payload = p;
        if (r.fd >= 0)
            fds_.push_back(r.fd);
        return r;
    }
    Reply request(Client &c, Msg m)
    {
        Reply r;
        EXPECT_TRUE(c.send(m));
        EXPECT_TRUE(c.recv(r));
        if (r.fd >= 0)
            fds_.push_back(r.fd);
        return r;
    }
    Reply close(Client &c, const hvvfso_t &f, ov_u32 flags, ov_u32 hvflags = 0)
    {
        Msg m(HVV_OP_CLOSE, ++id_);
        m.m.msg_op.close.close_msg_fso = f;
        m.m.msg_op.close.close_msg_flags = flags;
        m.m.msg_op.close.close_msg_hvflags = hvflags;
        return request(c, m);
    }

public:
    struct Counts {
        ov_u32 pref, psdo, readers, writers, rcache;
        bool operator==(const Counts &) const = default;
    };
    static Counts counts(const cfs_id_t &gid = GW)
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return {0, 0, 0, 0, 0};
        const hv_gbuf_t *gb = lk.gbp_gb;
        Counts c{gb->gb_smbprefcnt, gb->gb_smbpsdocnt, gb->gb_smbreaders, gb->gb_smbwriters,
                 gb->gb_rcachecnt};
        hv_putgbpfb(&lk);
        return c;
    }

protected:
    hvtest::TempDir sockdir_;
    std::string path_;
    hvv_ctx_t vfs_{};
    hvv_ops_t saved_ops_[HVV_NOPS];
    hv_mimo_t *w_ = nullptr;
    ov_u32 id_ = 100;
    char buf_[16] = {};
    std::vector<cfs_id_t> created_;
    hvpxtest::PartialFile partial_;
};

std::ostream &operator<<(std::ostream &os, const Handlers::Counts &c)
{
    return os << "{pref " << c.pref << ", psdo " << c.psdo << ", readers " << c.readers
              << ", writers " << c.writers << ", rcache " << c.rcache << "}";
}

TEST_F(Handlers, ConnectAnswersTheSharesRootAndChecksItsPath)
{
    Client c;
    ASSERT_TRUE(c.open(path_));
    ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), "/shared")));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.err(), 0u);
    EXPECT_EQ(r.r.resp_hdr.rhdr_len, 160u);
    EXPECT_EQ(hv_cfs_id_compare(&r.r.resp_op.conn.connresp_sfid, &shared_->fb_fid), 0);
    EXPECT_TRUE(S_ISDIR(r.r.resp_op.conn.connresp_stat.st_mode));
    // The share as its owner typed it: found by its canonical path, kept as
    // typed for the working folder.
    for (const char *spelling : {"/Shared", "/SHARED"}) {
        SCOPED_TRACE(spelling);
        Client x;
        ASSERT_TRUE(x.open(path_));
        ASSERT_TRUE(x.send(hvvtest::connect_msg(getpid(), spelling)));
        ASSERT_TRUE(x.recv(r));
        EXPECT_EQ(r.err(), 0u) << log_.text();
        EXPECT_EQ(hv_cfs_id_compare(&r.r.resp_op.conn.connresp_sfid, &shared_->fb_fid), 0);
    }

    constexpr ov_s32 kOwn = INT32_MIN;
    struct Case {
        const char *name;
        ov_s32 len;  // conmsg_share_path_len; kOwn: the path's own length
        std::string path;
        bool nul;  // the payload ends with its NUL inside the message
        ov_u32 err;
    } cases[] = {
        {"announced length 0", 0, "/Shared", true, EINVAL},
        {"negative length", -1, "/Shared", true, EINVAL},
        {"length 5000", 5000, "/Shared", true, ENAMETOOLONG},
        {"no NUL inside the payload", kOwn, "/Shared", false, EINVAL},
        {"a path of 5000 bytes", kOwn, "/" + std::string(4999, 'x'), true, ENAMETOOLONG},
        {"a dot-dot component", kOwn, "/Shared/../Private", true, EINVAL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client x;
        ASSERT_TRUE(x.open(path_));
        Msg m = hvvtest::connect_msg(getpid(), k.path);
        m.m.msg_op.conn.conmsg_share_path_len = k.len == kOwn ? (ov_s32)k.path.size() + 1 : k.len;
        if (!k.nul)
            m.m.msg_hdr.hdr_len -= 1;
        ASSERT_TRUE(x.send(m));
        ASSERT_TRUE(x.recv(r));
        EXPECT_EQ(r.err(), k.err);
    }
}

// Item by item, one connection: a pseudo open turned into a reader, a second
// reader sharing its descriptor, their closes, and one close too many.
TEST_F(Handlers, OpensAndClosesOfOneFileKeepOneRecord)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u) << log_.text();
    EXPECT_EQ(ps.fd, -1);  // the first reader is pseudo
    const hvvfso_t pfso = ps.r.resp_op.open.open_resp_fso;
    Reply rd = openat(c, "", O_RDONLY | HV_O_PSDO2IO, &pfso);
    ASSERT_EQ(rd.err(), 0u) << log_.text();
    ASSERT_GT(rd.fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(rd.fd, &st), 0);
    EXPECT_EQ((ov_u64)st.st_ino, rd.r.resp_op.open.open_resp_fsinode);
    EXPECT_EQ(pread(rd.fd, buf_, 11, 0), 11);
    EXPECT_EQ(std::string(buf_, 11), "hello world");
    Reply rd2 = openat(c, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(rd2.err(), 0u);
    EXPECT_GT(rd2.fd, 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 2, 0, 0}));

    const hvvfso_t f = rd.r.resp_op.open.open_resp_fso;
    EXPECT_EQ(close(c, f, HV_O_PSDO).err(), (ov_u32)EBADF);  // the pseudo open became a reader
    EXPECT_EQ(counts(), (Counts{0, 0, 2, 0, 0}));
    EXPECT_EQ(close(c, f, O_RDONLY).err(), 0u);
    EXPECT_EQ(counts(), (Counts{0, 0, 1, 0, 0}));
    EXPECT_EQ(close(c, f, O_RDONLY).err(), 0u) << log_.text();
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(close(c, f, O_RDONLY).err(), (ov_u32)EBADF);  // the record is gone
}

// A close the engine counted down but answered with an error (the file
// could not be named) is not put back on the record: a second close of the
// same open would count down another client's open.
TEST_F(Handlers, CloseAnsweredWithAnErrorIsNotCountedTwice)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u);
    Reply rd = openat(c, "", O_RDONLY | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
    ASSERT_EQ(rd.err(), 0u) << log_.text();
    const hvvfso_t f = rd.r.resp_op.open.open_resp_fso;
    Client other;  // holds the file too
    connect(other);
    Reply ops = openat(other, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ops.err(), 0u);
    ASSERT_EQ(openat(other, "/Shared/d/W.doc", O_RDONLY).err(), 0u);
    ASSERT_EQ(counts(), (Counts{0, 0, 3, 0, 0}));
    const auto saved = host_->HvSmbGetCanonPaths_C;
    host_->HvSmbGetCanonPaths_C = [](const char *, ov_s64, hv_paths *, hv_paths *, const char *,
                                     ov_s64, bool) -> int { return -1; };
    EXPECT_EQ(close(c, f, O_RDONLY).err(), (ov_u32)EINVAL);
    host_->HvSmbGetCanonPaths_C = saved;
    EXPECT_EQ(counts(), (Counts{0, 0, 2, 0, 0}));
    EXPECT_EQ(close(c, f, O_RDONLY).err(), (ov_u32)EBADF);
    EXPECT_EQ(counts(), (Counts{0, 0, 2, 0, 0}));  // the other client's reader stays
}

TEST_F(Handlers, PseudoOpenTurnsIntoAWriter)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u);
    const hvvfso_t pfso = ps.r.resp_op.open.open_resp_fso;
    // Another connection cannot convert this one's pseudo open.
    Client other;
    connect(other);
    EXPECT_EQ(openat(other, "", O_RDWR | HV_O_PSDO2IO, &pfso).err(), (ov_u32)EBADF);
    EXPECT_EQ(counts(), (Counts{0, 1, 0, 0, 0}));

    Reply wr = openat(c, "", O_RDWR | HV_O_PSDO2IO, &pfso);
    ASSERT_EQ(wr.err(), 0u) << log_.text();
    ASSERT_GT(wr.fd, 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 1, 0}));
    const hvvfso_t f = wr.r.resp_op.open.open_resp_fso;
    EXPECT_EQ(close(c, f, O_RDWR).err(), 0u) << log_.text();
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(close(c, f, O_RDWR).err(), (ov_u32)EBADF);
}

// A hostile client names a handle another connection opened: every request
// on it is refused before the engine is asked, and nothing changes.
TEST_F(Handlers, RequestsOnAHandleNotOpenHereAreBadHandles)
{
    Client owner, other;
    connect(owner);
    connect(other);
    Reply ps = openat(owner, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u);
    Reply rd = openat(owner, "", O_RDONLY | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
    ASSERT_EQ(rd.err(), 0u);
    const hvvfso_t f = rd.r.resp_op.open.open_resp_fso;
    const Counts before = counts();
    const auto tree_before = hvpxtest::tree(env_.store());
    const int fds_before = hvvtest::open_fd_count();

    std::vector<Msg> msgs;
    {
        Msg m(HVV_OP_CLOSE);
        m.m.msg_op.close.close_msg_fso = f;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_SETLEASE);
        m.m.msg_op.slease.slease_fso = f;
        m.m.msg_op.slease.slease_msg_id = f.fso_handle;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_BRL);
        m.m.msg_op.brl.brl_fso = f;
        m.m.msg_op.brl.brl_msg_id = f.fso_handle;
        m.m.msg_op.brl.brl_type = 3;
        m.m.msg_op.brl.brl_len = 10;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_FLOCK);
        m.m.msg_op.flock.flock_fso = f;
        m.m.msg_op.flock.flock_msg_id = f.fso_handle;
        m.m.msg_op.flock.flock_accmode = 1;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_CACHE_REGION);
        m.m.msg_op.cache_region.cache_read_fso = f;
        m.m.msg_op.cache_region.cache_read_len = 4;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_DIRTY_REGION);
        m.m.msg_op.dirty_region.cache_write_fso = f;
        m.m.msg_op.dirty_region.cache_write_len = 4;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_FTRUNCATE);
        m.m.msg_op.ftruncate.cache_trunc_fso = f;
        msgs.push_back(m);
    }
    for (ov_u32 op : {HVV_OP_FSETXATTR, HVV_OP_FGETXATTR, HVV_OP_FREMOVEXATTR}) {
        Msg m(op);
        m.payload("user.x");
        m.m.msg_op.fxattr.fxattr_msg_fso = f;
        msgs.push_back(m);
    }
    {
        Msg m(HVV_OP_FLISTXATTR);
        m.m.msg_op.flistxattr.flistxattr_msg_fso = f;
        msgs.push_back(m);
    }
    for (const Msg &m : msgs) {
        SCOPED_TRACE(hvv_opname(m.m.msg_hdr.hdr_opcode));
        Reply r = request(other, m);
        EXPECT_EQ(r.err(), (ov_u32)EBADF);
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(counts(), before);
    }
    // Paths that leave the share.
    Msg st(HVV_OP_STAT);
    st.payload("/Private/F.txt");
    EXPECT_EQ(request(other, st).err(), (ov_u32)EACCES);
    EXPECT_EQ(openat(other, "/Private/F.txt", O_RDONLY).err(), (ov_u32)EACCES);
    EXPECT_EQ(hvpxtest::tree(env_.store()), tree_before);
    EXPECT_EQ(hvvtest::open_fd_count(), fds_before);
    // The owner's own close still works.
    EXPECT_EQ(close(owner, f, O_RDONLY).err(), 0u);
}

// A client names paths in its own case; STAT finds them as OPENAT does.
TEST_F(Handlers, StatFindsCachedFoldersWhateverTheCaseOfThePath)
{
    static const hvtest::PosixNsScript script;
    hvtest::use_posix_ns(host_, &script);
    // Every folder on the way is cached: a path that misses them would ask
    // the cloud for a listing.
    static std::atomic<int> listings{0};
    listings = 0;
    host_->HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **, const char *,
                                     hv_paths *) -> ov_s64 {
        listings++;
        return EIO;
    };
    Client c;
    connect(c);
    auto stat_of = [&](const char *path, ov_statx_t *st) {
        Msg m(HVV_OP_STAT, ++id_);
        m.payload(path);
        Reply r = request(c, m);
        *st = r.r.resp_op.stat.stat_stat;
        return r.err();
    };
    ov_statx_t want{};
    ASSERT_EQ(stat_of("/shared/d", &want), 0u) << log_.text();
    for (const char *path : {"/Shared/d", "/SHARED/D", "/Shared"}) {
        SCOPED_TRACE(path);
        ov_statx_t st{};
        hvtest::TakePosixNsCalls();
        ASSERT_EQ(stat_of(path, &st), 0u) << log_.text();
        if (strcasecmp(path, "/shared/d") == 0) {
            EXPECT_EQ(st.st_ino, want.st_ino);
        }
        EXPECT_EQ(hvtest::TakePosixNsCalls().nav[path], 1);
    }
    ov_statx_t st{};
    EXPECT_EQ(stat_of("/Shared/D/W.doc", &st), 0u) << log_.text();
    EXPECT_EQ(st.st_size, 11u);
    EXPECT_EQ(listings.load(), 0);
}

TEST_F(Handlers, AttributeRequestsPassTheStoreOrSayThereIsNone)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u);
    const hvvfso_t f = ps.r.resp_op.open.open_resp_fso;
    const int fds_before = hvvtest::open_fd_count();
    Msg list(HVV_OP_FLISTXATTR);
    list.m.msg_op.flistxattr.flistxattr_msg_fso = f;
    Reply r = request(c, list);
    EXPECT_EQ(r.err(), 0u);
    EXPECT_EQ(r.fd, -1);
    Msg get(HVV_OP_FGETXATTR);
    get.payload("user.a");
    get.m.msg_op.fxattr.fxattr_msg_fso = f;
    r = request(c, get);
    EXPECT_EQ(r.err(), (ov_u32)ENODATA);
    EXPECT_EQ(r.fd, -1);
    Msg set(HVV_OP_FSETXATTR);
    set.payload("user.a");
    set.m.msg_op.fxattr.fxattr_msg_fso = f;
    r = request(c, set);
    EXPECT_EQ(r.err(), 0u);
    ASSERT_GT(r.fd, 0);
    // The client's copy is the only one left: the server closes its own
    // once the reply is out.
    EXPECT_TRUE(hvtest::eventually([&] { return hvvtest::open_fd_count() == fds_before + 1; }));
    r = request(c, get);  // the store exists now
    EXPECT_EQ(r.err(), 0u);
    EXPECT_GT(r.fd, 0);
}

TEST_F(Handlers, CacheRegionRepliesOnceAndGivesTheReaderBack)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    Reply rd = openat(c, "", O_RDONLY | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
    ASSERT_EQ(rd.err(), 0u);
    const hvvfso_t f = rd.r.resp_op.open.open_resp_fso;
    const bool saved = hv_streaming_data_enabled;
    struct Case {
        const char *name;
        bool setting, ask;
        ov_u64 len;
    } cases[] = {{"streaming off", false, true, 4},
                 {"streaming on", true, true, 4},
                 {"more than 1 MiB", true, true, (1ull << 20) + 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        hv_streaming_data_enabled = k.setting;
        Msg m(HVV_OP_CACHE_REGION, ++id_);
        m.m.msg_op.cache_region.cache_read_fso = f;
        m.m.msg_op.cache_region.cache_read_strm = k.ask;
        m.m.msg_op.cache_region.cache_read_len = k.len;
        Reply r = request(c, m);
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 40u);
        const hvv_cache_region_resp_t &cr = r.r.resp_op.cache_region;
        if (cr.cr_stream) {
            hvvtest::Bytes data(cr.cr_sz);
            ASSERT_TRUE(c.recv_bytes(data.data(), data.size()));
        }
        if (!k.setting || k.len > (1ull << 20)) {
            EXPECT_EQ(cr.cr_stream, 0);
        }
        EXPECT_TRUE(hvtest::eventually([] { return counts().rcache == 0; }));
        // No second reply: the next request's reply is the next one read.
        Msg v(HVV_OP_GET_VERSION, ++id_);
        Reply vr = request(c, v);
        EXPECT_EQ(vr.opcode(), (ov_u32)HVV_OP_GET_VERSION);
    }
    EXPECT_TRUE(log_.has("Failed to allocate memory of size 1048577 for streaming"));
    hv_streaming_data_enabled = saved;
}

TEST_F(Handlers, DirtyRegionAndTruncateAnswer)
{
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    Reply wr = openat(c, "", O_RDWR | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
    ASSERT_EQ(wr.err(), 0u);
    const hvvfso_t f = wr.r.resp_op.open.open_resp_fso;
    Msg d(HVV_OP_DIRTY_REGION, ++id_);
    d.m.msg_op.dirty_region.cache_write_fso = f;
    d.m.msg_op.dirty_region.cache_write_len = 4;
    Reply r = request(c, d);
    EXPECT_EQ(r.r.resp_hdr.rhdr_len, 1u);
    EXPECT_EQ(r.err(), 0u) << log_.text();
    EXPECT_TRUE(r.r.resp_op.dirty_region.dr_clear);  // a full clone keeps no bitmaps
    Msg t(HVV_OP_FTRUNCATE, ++id_);
    t.m.msg_op.ftruncate.cache_trunc_fso = f;
    t.m.msg_op.ftruncate.cache_trunc_nfsz = 3;
    r = request(c, t);
    EXPECT_EQ(r.r.resp_hdr.rhdr_len, 0u);
    EXPECT_EQ(r.err(), 0u);
}

TEST_F(Handlers, VersionCarriesTheHostsTextsAndTheHealth)
{
    Client c;
    connect(c);
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        hv_gctx->hvt_health = hv_health_t{7, 2, 3, 4};
    }
    Reply r = request(c, Msg(HVV_OP_GET_VERSION));
    EXPECT_EQ(r.r.resp_hdr.rhdr_len, 616u);
    const ov_get_version_t &v = r.r.resp_op.get_version;
    EXPECT_STREQ(v.gv_version, "9.8.7");
    EXPECT_STREQ(v.gv_host, "testhost");
    EXPECT_EQ(v.gv_hv_health.hvh_status, 7);
    EXPECT_EQ(v.gv_hv_health.hvh_opa, 4);
    EXPECT_EQ(r.r.resp_hdr.rhdr_health.hvh_status, 7);
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        hv_gctx->hvt_health = hv_health_t{};
    }
}

TEST_F(Handlers, ShutdownIsRefusedWhileWorkIsLeft)
{
    Client c;
    connect(c);
    auto shutdown = [&](bool force) {
        Msg m(HVV_OP_SHUTDOWN, ++id_);
        m.m.msg_op.shutdown.force = force;
        return request(c, m).err();
    };
    auto shutdowns = [] {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        return hvtest::close_script().shutdowns;
    };
    EXPECT_EQ(shutdown(false), 0u);
    EXPECT_TRUE(hvtest::eventually([&] { return shutdowns() == 1; }));
    EXPECT_EQ(shutdown(true), 0u);
    EXPECT_TRUE(hvtest::eventually([&] { return shutdowns() == 2; }));

    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().files_in_lf = true;
    }
    EXPECT_EQ(shutdown(false), (ov_u32)EBUSY);
    EXPECT_TRUE(log_.has("During shutdown found few files in L+F"));
    EXPECT_EQ(shutdown(true), 0u);  // forced: no checks
    EXPECT_TRUE(hvtest::eventually([&] { return shutdowns() == 3; }));
    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().files_in_lf = false;
    }

    Reply ps = openat(c, "/Shared/d/W.doc", O_RDONLY);
    Reply wr = openat(c, "", O_RDWR | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
    ASSERT_EQ(wr.err(), 0u);
    EXPECT_EQ(shutdown(false), (ov_u32)EBUSY);
    EXPECT_TRUE(log_.has("Some write fd's are still open"));
    EXPECT_EQ(close(c, wr.r.resp_op.open.open_resp_fso, O_RDWR).err(), 0u);

    // A create the cloud log has not pushed yet.
    Reply cr = openat(c, "/Shared/d/N.txt", O_RDWR | O_CREAT);
    ASSERT_EQ(cr.err(), 0u) << log_.text();
    created_.push_back(cr.r.resp_op.open.open_resp_fso.fso_handle);
    EXPECT_NE(cr.r.resp_hdr.rhdr_utxid, 0u);
    EXPECT_EQ(shutdown(false), (ov_u32)EBUSY);
    EXPECT_TRUE(log_.has("There are un-pushed transactions."));
    EXPECT_EQ(shutdowns(), 3);
}

TEST_F(Handlers, ChdirRecordsAnyPathInsideTheShare)
{
    Client c;
    connect(c, "alice", "/Shared");
    auto chdir = [&](const std::string &p) {
        Msg m(HVV_OP_CHDIR, ++id_);
        m.payload(p);
        Reply r = request(c, m);
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 16u);
        return r.err();
    };
    auto cwd = [&] {
        {
            std::lock_guard<std::mutex> g(g_cwd_mu);
            g_cwd.clear();
        }
        EXPECT_TRUE(c.send(Msg(HVV_OP_DISCONNECT)));
        std::string s;
        EXPECT_TRUE(hvtest::eventually([&] {
            std::lock_guard<std::mutex> g(g_cwd_mu);
            s = g_cwd;
            return !s.empty();
        }));
        return s;
    };
    EXPECT_EQ(cwd(), "/Shared");
    EXPECT_EQ(chdir("/Shared/no/such/folder"), 0u);
    EXPECT_EQ(cwd(), "/Shared/no/such/folder");
    EXPECT_EQ(chdir("/Private"), (ov_u32)EACCES);
    EXPECT_EQ(chdir("/Shared/" + std::string(4995, 'x')), (ov_u32)ENAMETOOLONG);
    EXPECT_EQ(cwd(), "/Shared/no/such/folder");
    // READDIR and FSTAT are not answered: the next reply is the version's.
    EXPECT_TRUE(c.send(Msg(HVV_OP_READDIR)));
    EXPECT_TRUE(c.send(Msg(HVV_OP_FSTAT)));
    EXPECT_EQ(request(c, Msg(HVV_OP_GET_VERSION)).opcode(), (ov_u32)HVV_OP_GET_VERSION);
}

// P.iso, partly cached: a reader's clone is partial, the reply says so and
// carries both maps; a region is cached while the client waits, or streamed
// to it and cached behind the reply.
// A client that writes through the descriptor it was passed and leaves
// without a CLOSE: its clone has no dirty map to tell, so the teardown's
// close journals its upload. Neither deleting the clone (a new version in
// the transient area) nor saving it as the listed version's cached data (a
// cloud file) may happen: the first loses the bytes, the second serves
// bytes the cloud never got.
TEST_F(Handlers, WriterLeavingWithoutACloseHasItsBytesUploaded)
{
    const cfs_id_t EG = cloud_id(70), EE = cloud_id(71);
    const int bm = hv_bmap_init();  // a cloud file's clone asks for its bitmaps
    ASSERT_TRUE(bm == 0 || bm == EEXIST) << bm;
    put_data(hv_gctx->hvt_dcfs, hv_gctx->hvt_dcfs_fd, EG, EE, "cloud bytes");
    ASSERT_EQ(hv_rfloc_add(&EG, &EE, HV_RFLOC_DCFS, 1, __FILE_NAME__, __LINE__), 0);
    created_.push_back(EG);
    const std::string dcfs = std::string(hv_gctx->hvt_dcfs) + "/" + hvpxtest::dpath(EG, EE);
    struct Case {
        const char *path;
        cfs_id_t gid;
        const char *bytes;
    } cases[] = {
        {"/Shared/d/W.doc", GW, "W CHANGED"},  // state 1: a pending new version
        {"/Shared/d/E.doc", EG, "E CHANGED"},  // state 3: cached cloud version
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        const std::string before = ulog_dump();
        {
            Client c;
            connect(c);
            Reply ps = openat(c, k.path, O_RDONLY);
            ASSERT_EQ(ps.err(), 0u) << log_.text();
            Reply wr = openat(c, "", O_RDWR | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso);
            ASSERT_EQ(wr.err(), 0u) << log_.text();
            ASSERT_GT(wr.fd, 0);
            const size_t n = strlen(k.bytes);
            ASSERT_EQ(pwrite(wr.fd, k.bytes, n, 0), (ssize_t)n);
            c.close_fd();
        }
        ASSERT_TRUE(hvtest::eventually([&] { return vfs_.vfs_ccnt.load() == 0; }));
        ASSERT_TRUE(hvtest::eventually([&] { return counts(k.gid).writers == 0; }));
        const std::string after = ulog_dump();
        const auto uploads = [](const std::string &d) {
            size_t c = 0;
            for (size_t at = d.find("type UPLOAD_FILE "); at != std::string::npos;
                 at = d.find("type UPLOAD_FILE ", at + 1))
                c++;
            return c;
        };
        EXPECT_EQ(uploads(after), uploads(before) + 1) << after << log_.text();
        // The written bytes are the upload's data in the transient area.
        int found = 0;
        for (const std::string &e : hvpxtest::tree(hv_gctx->hvt_transient)) {
            if (e.back() == '/')
                continue;
            const std::string p = std::string(hv_gctx->hvt_transient) + e.substr(0, e.rfind(':'));
            found += hvpxtest::slurp(p).rfind(k.bytes, 0) == 0;
        }
        EXPECT_EQ(found, 1) << ::testing::PrintToString(hvpxtest::tree(hv_gctx->hvt_transient));
    }
    // Not cached as the listed version, whose bytes in the cloud differ.
    EXPECT_NE(hvpxtest::slurp(dcfs).substr(0, 9), "E CHANGED");
}

TEST_F(Handlers, PartialFileOpensWithItsMapsAndRegionsComeFromTheCloud)
{
    partial_.add(d_, sockdir_.path());
    ASSERT_FALSE(HasFatalFailure());
    const cfs_id_t pg = partial_.gid;
    created_.push_back(pg);
    Client c;
    connect(c);
    Reply ps = openat(c, "/Shared/d/P.iso", O_RDONLY);
    ASSERT_EQ(ps.err(), 0u) << log_.text();
    hvvtest::Bytes maps;
    Reply rd = openat(c, "", O_RDONLY | HV_O_PSDO2IO, &ps.r.resp_op.open.open_resp_fso, &maps);
    ASSERT_EQ(rd.err(), 0u) << log_.text();
    ASSERT_GT(rd.fd, 0);
    const hvv_open_resp_t &o = rd.r.resp_op.open;
    EXPECT_EQ(o.open_resp_hvflags, 0x2u | 0x4u);
    EXPECT_GT(o.open_resp_rmap_size, 0u);
    EXPECT_EQ(o.open_resp_rmap_size, o.open_resp_dmap_size);
    EXPECT_EQ(maps.size(), (size_t)(o.open_resp_rmap_size + o.open_resp_dmap_size));
    EXPECT_EQ(o.open_resp_region_shift, 22);  // 4 MiB regions
    // Nothing is resident yet, nothing dirty.
    EXPECT_EQ(std::count(maps.begin(), maps.end(), 0), (long)maps.size());
    struct stat st {};
    ASSERT_EQ(fstat(rd.fd, &st), 0);
    EXPECT_EQ((ov_u64)st.st_ino, o.open_resp_fsinode);
    const hvvfso_t f = o.open_resp_fso;

    const bool saved = hv_streaming_data_enabled;
    struct Case {
        const char *name;
        bool setting;
        ov_u64 off, len;
        int cloud_err;  // the cloud's answer to the stream
        bool streamed;
    } cases[] = {
        {"streaming on, the cloud fails: the error, nothing cached", true, 200, 512, EIO, false},
        {"streaming off: cached before the reply", false, hvpxtest::PartialFile::kRegion + 10, 100,
         0, false},
        {"streaming on: streamed, then cached", true, 100, 4096, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        hv_streaming_data_enabled = k.setting;
        partial_.cloud().stream_result = k.cloud_err;
        const int fetches = partial_.cloud().region_calls();
        const int streams = partial_.cloud().stream_calls();
        Msg m(HVV_OP_CACHE_REGION, ++id_);
        m.m.msg_op.cache_region.cache_read_fso = f;
        m.m.msg_op.cache_region.cache_read_strm = 1;
        m.m.msg_op.cache_region.cache_read_off = k.off;
        m.m.msg_op.cache_region.cache_read_len = k.len;
        Reply r = request(c, m);
        ASSERT_EQ(r.err(), (ov_u32)k.cloud_err) << log_.text();
        const hvv_cache_region_resp_t &cr = r.r.resp_op.cache_region;
        const std::string want = partial_.bytes().substr(k.off, k.len);
        auto in_clone = [&] {
            std::string s(k.len, '\0');
            return pread(rd.fd, s.data(), k.len, (off_t)k.off) == (ssize_t)k.len && s == want;
        };
        EXPECT_EQ(cr.cr_stream, k.streamed ? 1 : 0);
        if (k.streamed) {
            EXPECT_EQ(cr.cr_soff, k.off);
            ASSERT_EQ(cr.cr_sz, k.len);
            hvvtest::Bytes data(cr.cr_sz);
            ASSERT_TRUE(c.recv_bytes(data.data(), data.size()));
            EXPECT_EQ(std::string(data.begin(), data.end()), want);
            EXPECT_EQ(partial_.cloud().stream_calls(), streams + 1);
            EXPECT_TRUE(hvtest::eventually(in_clone));
        } else if (k.cloud_err) {
            EXPECT_EQ(partial_.cloud().stream_calls(), streams + 1);
            EXPECT_EQ(partial_.cloud().region_calls(), fetches);
        } else {
            EXPECT_EQ(cr.cr_fsz, hvpxtest::PartialFile::kSize);
            EXPECT_EQ(partial_.cloud().stream_calls(), streams);
            EXPECT_TRUE(in_clone());
        }
        EXPECT_TRUE(hvtest::eventually([&] { return counts(pg).rcache == 0; }));
        // No second reply: the next request's reply is the next one read.
        Reply vr = request(c, Msg(HVV_OP_GET_VERSION, ++id_));
        EXPECT_EQ(vr.opcode(), (ov_u32)HVV_OP_GET_VERSION);
    }
    hv_streaming_data_enabled = saved;
    EXPECT_EQ(close(c, f, O_RDONLY).err(), 0u) << log_.text();
    EXPECT_EQ(counts(pg), (Counts{0, 0, 0, 0, 0}));
}

// A client whose share is the whole cache asks to remove "/" itself: the
// root's record is filled into an entry sized for an empty name, and the
// request is refused without writing past it, even where the host's own
// check lets it through.
TEST_F(Handlers, UnlinkOfTheRootIsRefusedAndWritesNothingPastItsRecord)
{
    const hvtest::PosixNsScript allow{};
    hvtest::use_posix_ns(host_, &allow);
    Client c;
    connect(c, "alice", "/");
    struct Case {
        int flags;
        ov_u32 err;
    } cases[] = {{0, EINVAL}, {HV_RMFLAG_DIR, EACCES}};  // a folder needs the folder flag
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flags);
        Msg m(HVV_OP_UNLINKAT, ++id_);
        m.payload("/");
        m.m.msg_op.unlinkat.unlink_msg_atfid_fsostate = -1;
        m.m.msg_op.unlinkat.unlink_msg_flags = k.flags;
        EXPECT_EQ(request(c, m).err(), k.err) << log_.text();
    }
    hv_fbuf_t *root = hv_getfb_bypath("/", __FILE_NAME__, __LINE__);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->fb_flags.load() & HV_FB_DELETED, 0u);
    hv_putfb(root, __FILE_NAME__, __LINE__);
}

// The requests no opcode leads to: the token update answers what the host
// says; the path-based attribute forms pass a descriptor of the folder's
// attribute store, or say there is none.
TEST_F(Handlers, RequestsWithoutAnOpcodeAnswerLikeTheirForms)
{
    Client c;
    connect(c);
    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().token_rc = EKEYREJECTED;
    }
    const int fds_before = hvvtest::open_fd_count();
    struct Case {
        const char *name;
        hvv_process_t fn;
        const char *payload;
        ov_u32 err;
        bool fd;  // a descriptor is passed
    } cases[] = {
        {"token update", hvv_op_update_token, "c2VjcmV0LXRva2Vu", EKEYREJECTED, false},
        {"list without a store", hvv_op_listxattr, "/Shared/d", 0, false},
        {"get without a store", hvv_op_getxattr, "/Shared/d", ENODATA, false},
        {"remove without a store", hvv_op_removexattr, "/Shared/d", ENODATA, false},
        {"set makes the store", hvv_op_setxattr, "/Shared/d", 0, true},
        {"get from the store", hvv_op_getxattr, "/Shared/d", 0, true},
        {"list the store", hvv_op_listxattr, "/Shared/d", 0, true},
    };
    int passed = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_unlisted = k.fn;
        Msg m(HVV_OP_MKDIRAT, ++id_);
        m.payload(k.payload);
        Reply r = request(c, m);
        EXPECT_EQ(r.r.resp_hdr.rhdr_len, 0u);
        EXPECT_EQ(r.err(), k.err) << log_.text();
        EXPECT_EQ(r.fd >= 0, k.fd);
        passed += r.fd >= 0;
    }
    // The server closed its copies: only the client's are left.
    EXPECT_TRUE(
        hvtest::eventually([&] { return hvvtest::open_fd_count() == fds_before + passed; }));
    std::lock_guard<std::mutex> g(hvtest::close_script_lock());
    EXPECT_EQ(hvtest::close_script().tokens, std::vector<std::string>{"c2VjcmV0LXRva2Vu"});
}

}  // namespace

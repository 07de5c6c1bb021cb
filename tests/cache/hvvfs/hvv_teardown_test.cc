// A client that leaves with a file open: the connection's teardown drops the
// byte-range locks its process holds on the file (the other processes' stay)
// and closes each open, on the engine's folder cache with the lock manager;
// with the alternative manager on, it releases the client's open and app
// locks in the cloud, and a lease's cloud lock is renewed and released.
#include <fcntl.h>

#include "hv_gfl_fixture.h"
#include "hv_testhost_xlm.h"
#include "hv_xlm.h"
#include "hvv_conv.h"
#include "hvv_server.h"
#include "hvv_testclient.h"

namespace {

using hvgfltest::now_s;
using hvgfltest::text_of;
using hvvtest::Client;
using hvvtest::Msg;
using hvvtest::Reply;

// OPENAT: counts the open on the connection's ring by the kind its flags name.
int open_account(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_open_msg_t &o = msg->msg_op.open;
    {
        ov::LockGuard g(&ci->cl_fsolk);
        hvv_fsoref_t *f =
            hvv_find_fsoref(ci, &o.open_msg_pfso.fso_handle, o.open_msg_pfso.fso_seqno);
        if (!f) {
            f = (hvv_fsoref_t *)ov_calloc(1, sizeof(*f));
            hv_fso2fsr(f, &o.open_msg_pfso);
            hvv_fsoref_append(ci, f);
        }
        if (o.open_msg_flags & HV_O_PSDO)
            f->fsr_psdoref++;
        else if ((o.open_msg_flags & O_ACCMODE) == O_RDONLY)
            f->fsr_roref++;
        else
            f->fsr_wref++;
    }
    hvv_resp_t resp{};
    hvv_init_resp(&resp, msg, 0);
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
}

class VfsTeardown : public hvgfltest::GflTest {
protected:
    void SetUp() override
    {
        GflTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(env.add(env.rootfb(), "share", 101), nullptr);  // the client's share
        ASSERT_EQ(ov_init_tpool(), 0);
        memcpy(saved_ops_, hvvops, sizeof(hvvops));
        hvvops[HVV_OP_OPENAT].op_process_request = open_account;
        hv_host.HvCheckUserCFS_C = [](const char *, ov_u64 *id) -> ov_s64 {
            *id = 7;
            return 0;
        };
        path_ = sockdir_ / "vfs.sock";
        ASSERT_EQ(hvv_zero_ctx(&vfs_, path_.c_str()), 0);
        ASSERT_EQ(hvv_init(&vfs_, 1), 0);
        ASSERT_EQ(ov_queue_work(vfs_.vfs_tpool, nullptr, hvv_start, &vfs_), 0);
        ASSERT_TRUE(hvtest::eventually([&] { return vfs_.vfs_state.load() == HVV_STATE_STARTED; }));
    }
    void TearDown() override
    {
        hvv_deinit(&vfs_);
        memcpy(hvvops, saved_ops_, sizeof(hvvops));
        hv_smb_oplock = false;
        GflTest::TearDown();
    }

    // A connected client of this process, or a failed assertion.
    void connect(Client &c)
    {
        ASSERT_TRUE(c.open(path_));
        ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), "/d")));
        Reply r;
        ASSERT_TRUE(c.recv(r));
        ASSERT_EQ(r.err(), 0u);
    }

    // One request and the error of its reply.
    static ov_u32 ask(Client &c, const Msg &m)
    {
        Reply r;
        if (!c.send(m) || !c.recv(r))
            return ~0u;
        return r.err();
    }

    static hvvfso_t fso_of(const cfs_id_t &g)
    {
        hvvfso_t f{};
        f.fso_handle = g;
        f.fso_state = 3;
        return f;
    }

    static Msg open_msg(const cfs_id_t &g, ov_s32 flags)
    {
        Msg m(HVV_OP_OPENAT);
        m.payload("x");
        m.m.msg_op.open.open_msg_flags = flags;
        m.m.msg_op.open.open_msg_pfso = fso_of(g);
        return m;
    }

    void leave(Client &c)
    {
        c.close_fd();
        ASSERT_TRUE(hvtest::eventually([&] { return vfs_.vfs_ccnt.load() == 0; }));
    }

    hvtest::TempDir sockdir_;
    std::string path_;
    hvv_ctx_t vfs_{};
    hvv_ops_t saved_ops_[HVV_NOPS];
};

TEST_F(VfsTeardown, LeavingClientDropsItsLocksAndClosesEveryOpen)
{
    // Another client holds the file too: one reader and one writer more
    // than this connection's opens, so that no close here is the last.
    const cfs_id_t g = mkfile("t.txt", 1, 3);
    with(g, [](hv_gbuf_t *gb, hv_gfl_t *) {
        gb->gb_smbpsdocnt = 1;
        gb->gb_smbwriters = 2;
        return 0;
    });
    ASSERT_EQ(hv_gfl_brl(&g, 1, 3, 0, 10, getpid(), 0, nullptr), 0);
    ASSERT_EQ(hv_gfl_brl(&g, 2, 3, 20, 10, getpid() + 1, 0, nullptr), 0);
    ASSERT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_lkhd.lk_count; }), 2u);

    Client c;
    ASSERT_TRUE(c.open(path_));
    ASSERT_TRUE(c.send(hvvtest::connect_msg(getpid(), "/d")));
    Reply r;
    ASSERT_TRUE(c.recv(r));
    ASSERT_EQ(r.err(), 0u);
    hvvfso_t f{};
    f.fso_handle = g;
    f.fso_state = 3;
    for (ov_s32 flags : {O_RDONLY, HV_O_PSDO, O_RDONLY, O_WRONLY}) {
        Msg m(HVV_OP_OPENAT);
        m.payload("t.txt");
        m.m.msg_op.open.open_msg_flags = flags;
        m.m.msg_op.open.open_msg_pfso = f;
        ASSERT_TRUE(c.send(m));
        ASSERT_TRUE(c.recv(r));
    }
    c.close_fd();
    ASSERT_TRUE(hvtest::eventually([&] { return vfs_.vfs_ccnt.load() == 0; }));

    // Each of the four opens was closed once, by its kind.
    EXPECT_EQ(with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_smbreaders; }), 1u);
    EXPECT_EQ(with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_smbpsdocnt; }), 0u);
    EXPECT_EQ(with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_smbwriters; }), 1u);
    hvgfltest::Hold h(g);
    ASSERT_TRUE(h);
    ASSERT_EQ(h.gfl()->gfl_lkhd.lk_count, 1u);  // the other process's range stays
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_next->lk_pid, getpid() + 1);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_next->lk_off, 20u);
}

constexpr ov_u32 kShareAll = HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE;

TEST_F(VfsTeardown, LeavingClientReleasesItsAlternativeManagerLocksInTheCloud)
{
    hv_xlm_enabled = true;
    hvtest::UseCloudXlm(host, srv->BaseURL());
    const cfs_id_t g = mkfile("x.txt", 1, 3);  // no close here is the last
    srv->xlm().AddKnown(text_of(g));
    const pid_t other = getpid() + 1;
    ASSERT_EQ(hv_xlm_open_lock(&g, 9, HV_SMB_ACC_READ, kShareAll, other, 0, nullptr, nullptr), 0);

    Client c;
    connect(c);
    ASSERT_EQ(ask(c, open_msg(g, O_RDONLY)), 0u);
    Msg fl(HVV_OP_FLOCK);
    fl.m.msg_op.flock.flock_fd = 5;
    fl.m.msg_op.flock.flock_fso = fso_of(g);
    fl.m.msg_op.flock.flock_msg_id = g;
    fl.m.msg_op.flock.flock_accmode = HV_SMB_ACC_READ;
    fl.m.msg_op.flock.flock_shmode = HV_SMB_SHARE_READ;  // refuses writers
    ASSERT_EQ(ask(c, fl), 0u);
    Msg brl(HVV_OP_BRL);
    brl.m.msg_op.brl.brl_type = HV_XLM_APP_EXCL;
    brl.m.msg_op.brl.brl_fd = 5;
    brl.m.msg_op.brl.brl_off = 0;
    brl.m.msg_op.brl.brl_len = 10;
    brl.m.msg_op.brl.brl_fso = fso_of(g);
    brl.m.msg_op.brl.brl_msg_id = g;
    ASSERT_EQ(ask(c, brl), 0u);
    ASSERT_EQ(srv->xlm().Opens(text_of(g)).size(), 2u);
    ASSERT_EQ(srv->xlm().Apps(text_of(g)).size(), 1u);
    // While the client is there, its share mode keeps a writer out.
    EXPECT_EQ(hv_xlm_open_lock(&g, 7, HV_SMB_ACC_WRITE, kShareAll, other + 1, 0, nullptr, nullptr),
              EACCES);

    leave(c);

    // Its locks are gone from the cloud and from the file; the other
    // process's open lock stays, and keeps the file on the renewal list.
    const auto opens = srv->xlm().Opens(text_of(g));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(srv->xlm().Apps(text_of(g)).empty());
    {
        hvgfltest::Hold h(g);
        hv_xlm_t *x = h.gb()->gb_xlm;
        ASSERT_EQ(x->xlm_olhd.olh_count, 1u);
        EXPECT_EQ(x->xlm_olhd.ol_next->ol_pid, other);
        EXPECT_EQ(opens.begin()->first, x->xlm_olhd.ol_next->ol_token);
        EXPECT_EQ(x->xlm_alhd.alh_count, 0u);
        EXPECT_NE(x->xlm_next, nullptr);
    }
    ASSERT_EQ(hv_xlm_open_lock(&g, 7, HV_SMB_ACC_WRITE, kShareAll, other + 1, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(hv_xlm_open_unlock(&g, 7, other + 1, 0, false, nullptr), 0);
    EXPECT_EQ(hv_xlm_open_unlock(&g, 9, other, 0, false, nullptr), 0);
    EXPECT_TRUE(srv->xlm().Opens(text_of(g)).empty());
}

TEST_F(VfsTeardown, ALeaseCloudLockIsRenewedAndReleasedWithTheAlternativeManager)
{
    hv_xlm_enabled = true;
    hv_smb_oplock = true;
    hvtest::UseCloudXlm(host, srv->BaseURL());
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("l.txt", 1, 1);  // one reader: a lease is granted
    with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_smbpsdocnt = 2; });

    Client c;
    connect(c);
    ASSERT_EQ(ask(c, open_msg(g, HV_O_PSDO)), 0u);
    Msg ls(HVV_OP_SETLEASE);
    ls.m.msg_op.slease.slease_type = 1;
    ls.m.msg_op.slease.slease_fd = 5;
    ls.m.msg_op.slease.slease_fso = fso_of(g);
    ls.m.msg_op.slease.slease_msg_id = g;
    ASSERT_EQ(ask(c, ls), 0u);
    ASSERT_EQ(lock_requests("POST"), 1);
    ASSERT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_INUSE);

    // Near its expiry the lease's lock is renewed in the cloud.
    with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec = now_s() + 30; });
    ASSERT_TRUE(hv_gfl_renew_pass());
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(lock_requests("POST"), 2);
    EXPECT_GT(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec; }), now_s() + 60);

    // The client leaves: its lease goes, and the idle lock is released.
    leave(c);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_leasecnt; }), 0u);
    ASSERT_TRUE(hv_gfl_renew_pass());
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(lock_requests("DELETE"), 1);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_NONE);
    EXPECT_EQ(listed(), 0u);
}

}  // namespace

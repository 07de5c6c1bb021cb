// A client that leaves with a file open: the connection's teardown drops the
// byte-range locks its process holds on the file (the other processes' stay)
// and closes each open, on the engine's folder cache with the lock manager.
#include <fcntl.h>

#include "hv_gfl_fixture.h"
#include "hvv_conv.h"
#include "hvv_server.h"
#include "hvv_testclient.h"

namespace {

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
        GflTest::TearDown();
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

}  // namespace

// The POSIX close on the namespace operations' store: W.doc in /Shared/d, a
// new version whose data lies in the transient area, opened through the
// POSIX open and closed kind by kind; what becomes of its clone, what the
// user log journals and what goes to the cloud directly.
#include <cstring>

#include "hv_cfflimage.h"
#include "hv_posix_close.h"
#include "hv_posix_env.h"
#include "hv_testhost_close.h"

namespace {

using hvcfflimage::cloud_id;
using namespace hvpxtest;

const cfs_id_t GW = cloud_id(900), EW = cloud_id(901);

struct Counts {
    ov_u32 pref, psdo, readers, writers;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << "{pref " << c.pref << ", psdo " << c.psdo << ", readers " << c.readers
              << ", writers " << c.writers << "}";
}

class PosixClose : public PosixEnv {
protected:
    void SetUp() override
    {
        PosixEnv::SetUp();
        hvtest::use_close_host(host_);
        snprintf(vh_.vfs_user, sizeof(vh_.vfs_user), "%s", "alice");
        vh_.vfs_share_fid = env_.rootfb()->fb_fid;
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
        listed(true);
    }
    void TearDown() override
    {
        hv_gbpfb_lock_t lk{};
        if (hv_getgbpfb_bygid(&lk, &GW, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            hv_gbuf_t *gb = lk.gbp_gb;
            gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
            gb->gb_holdcnt = 0;
            hv_putgbpfb(&lk);
        }
        listed(false);
        hv_mimo_put(w_);
        PosixEnv::TearDown();
    }
    // W.doc in d's listing or not.
    void listed(bool on)
    {
        if (on == listed_)
            return;
        ov::LockGuard g(&d_->fb_lock);
        if (on)
            hv_mimo_add_mvin(d_, w_);
        else
            hv_mimo_remove_mvin(d_, w_);
        listed_ = on;
    }
    int open(int flags, hvvfso_t *fso, int *fd, const hvvfso_t *pfso = nullptr)
    {
        *fso = hvvfso_t{};
        ov_statx_t st{};
        bool p = false;
        int rc = hv_posix_openat(&vh_, fso, pfso ? nullptr : "/Shared/d/W.doc", &st, fd, nullptr, 3,
                                 flags, pfso, &p, nullptr, "smbd");
        keep(*fd);
        return rc;
    }
    int close(const hvvfso_t &f, ov_u32 flags, ov_u32 hvflags = 0)
    {
        return hv_posix_close(&vh_, &f.fso_handle, &f.fso_version, &f.fso_pversion, &f.fso_phandle,
                              f.fso_isdir, (ov_s32)f.fso_state, (ov_s32)f.fso_pstate, f.fso_seqno,
                              flags, hvflags, nullptr, "smbd", "omsg");
    }
    // The file buffer's open counts; a buffer that nothing holds any more is
    // gone, and counts none.
    static Counts counts()
    {
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &GW, 0, 0, 0, __FILE_NAME__, __LINE__))
            return {0, 0, 0, 0};
        const hv_gbuf_t *gb = lk.gbp_gb;
        Counts c{gb->gb_smbprefcnt, gb->gb_smbpsdocnt, gb->gb_smbreaders, gb->gb_smbwriters};
        hv_putgbpfb(&lk);
        return c;
    }
    static cfs_id_t clone_eid()
    {
        hv_gbpfb_lock_t lk{};
        cfs_id_t e{};
        if (hv_getgbpfb_bygid(&lk, &GW, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            e = lk.gbp_gb->gb_eid;
            hv_putgbpfb(&lk);
        }
        return e;
    }
    // A writer's clone with `bytes` written through its descriptor.
    hvvfso_t writer(const std::string &bytes, int *fdp = nullptr)
    {
        hvvfso_t f;
        int fd = -1;
        EXPECT_EQ(open(O_RDWR, &f, &fd), 0) << log_.text();
        EXPECT_GT(fd, 0);
        if (!bytes.empty()) {
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        }
        if (fdp)
            *fdp = fd;
        return f;
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    void vanished(const char *cloud_path, const char *want_path);

    vfs_handle_t vh_{};
    hv_mimo_t *w_ = nullptr;
    bool listed_ = false;
};

TEST_F(PosixClose, PseudoAndReferenceClosesOnlyCountDown)
{
    hvvfso_t ps, ref;
    int fd = -1;
    ASSERT_EQ(open(O_RDONLY, &ps, &fd), 0) << log_.text();  // the first reader is pseudo
    ASSERT_EQ(open(O_RDONLY | HV_O_PREF, &ref, &fd), 0);
    ASSERT_EQ(counts(), (Counts{1, 1, 0, 0}));
    const auto before = tree(hv_gctx->hvt_smbtransient);
    EXPECT_EQ(close(ps, HV_O_PSDO), 0);
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0}));
    EXPECT_EQ(close(ref, HV_O_PREF), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(tree(hv_gctx->hvt_smbtransient), before);
    EXPECT_EQ(slurp(std::string(hv_gctx->hvt_transient) + "/" + dpath(GW, EW)), "hello world");
}

TEST_F(PosixClose, LastReaderOfACleanCloneDeletesIt)
{
    hvvfso_t ps, rd;
    int fd = -1;
    ASSERT_EQ(open(O_RDONLY, &ps, &fd), 0);
    ASSERT_EQ(open(O_RDONLY | HV_O_PSDO2IO, &rd, &fd, &ps), 0) << log_.text();
    ASSERT_GT(fd, 0);
    const std::string clone = smbt(GW, clone_eid());
    ASSERT_TRUE(exists(clone));
    ASSERT_EQ(counts(), (Counts{0, 0, 1, 0}));
    EXPECT_EQ(close(rd, O_RDONLY), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    // The version is a pending upload in the transient area: nothing to save
    // the readable clone into.
    EXPECT_FALSE(exists(clone));
    EXPECT_TRUE(log_.has("Deleting clone"));
    EXPECT_EQ(slurp(std::string(hv_gctx->hvt_transient) + "/" + dpath(GW, EW)), "hello world");
}

TEST_F(PosixClose, LastDirtyWriterJournalsTheUpload)
{
    const std::string before = ulog_dump();
    int fd = -1;
    hvvfso_t w = writer("HELLO", &fd);
    const std::string clone = smbt(GW, clone_eid());
    ASSERT_TRUE(exists(clone));
    hv_api_gctx->ctx_hovrel.hv_utxid = 0;
    EXPECT_EQ(close(w, O_RDWR, 0x8), 0) << log_.text();
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_NE(hv_api_gctx->ctx_hovrel.hv_utxid, 0u);
    EXPECT_FALSE(exists(clone));  // the clone became the upload's data
    const std::string after = ulog_dump();
    EXPECT_EQ(count(after, "UPLOAD_FILE"), count(before, "UPLOAD_FILE") + 1) << after;
    EXPECT_TRUE(hvtest::close_script().uploads.empty());
}

TEST_F(PosixClose, WriterClosingWhileAnotherWritesJournalsNothing)
{
    hvvfso_t w1 = writer("one");
    hvvfso_t w2 = writer("");
    ASSERT_EQ(counts(), (Counts{0, 0, 0, 2}));
    const std::string before = ulog_dump();
    EXPECT_EQ(close(w1, O_RDWR, 0x8), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 1}));
    EXPECT_EQ(count(ulog_dump(), "UPLOAD_FILE"), count(before, "UPLOAD_FILE"));
    EXPECT_EQ(close(w2, O_RDWR, 0x8), 0);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    EXPECT_EQ(count(ulog_dump(), "UPLOAD_FILE"), count(before, "UPLOAD_FILE") + 1);
}

// The file left its folder's listing while a client wrote it: its clone goes
// to the cloud directly, under the path the cloud knows or, when the cloud
// has none, the one the client typed.
void PosixClose::vanished(const char *cloud_path, const char *want_path)
{
    {
        std::lock_guard<std::mutex> g(hvtest::close_script_lock());
        hvtest::close_script().cloud_path = cloud_path;
    }
    hvvfso_t w = writer("NEW BYTES");
    const cfs_id_t ce = clone_eid();
    listed(false);
    EXPECT_EQ(close(w, O_RDWR, 0x8), 0) << log_.text();
    auto &ups = hvtest::close_script().uploads;
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].cloud_path, want_path);
    EXPECT_EQ(ups[0].bytes.substr(0, 9), "NEW BYTES");
    EXPECT_EQ(ups[0].clone, dpath(GW, ce));
    EXPECT_EQ(ups[0].user, "bob");  // the request's user
    EXPECT_FALSE(ups[0].diff);
    EXPECT_FALSE(exists(smbt(GW, ce)));
    EXPECT_TRUE(log_.has("not found during close(), uploading on cfs"));
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
}

TEST_F(PosixClose, VanishedFileGoesToItsCloudPath)
{
    vanished("/Cloud/Moved/W.doc", "/Cloud/Moved/W.doc");
}

TEST_F(PosixClose, VanishedFileWithoutCloudPathGoesWhereTheClientTypedIt)
{
    vanished("", "/Shared/d/W.doc");
}

TEST_F(PosixClose, FolderClosesCountDownAndMissingObjectsAreBadHandles)
{
    hvvfso_t f{};
    ov_statx_t st{};
    int fd = -1;
    bool p = false;
    const ov_u32 before = d_->fb_smbrefcnt;
    ASSERT_EQ(hv_posix_openat(&vh_, &f, "/Shared/d", &st, &fd, nullptr, 3, O_RDONLY, nullptr, &p,
                              nullptr, "smbd"),
              0);
    ASSERT_EQ(d_->fb_smbrefcnt, before + 1);
    EXPECT_EQ(close(f, O_RDONLY), 0);
    EXPECT_EQ(d_->fb_smbrefcnt, before);

    hvvfso_t missing{};
    hv_cfs_id_fill(&missing.fso_handle, 0x5151, 0x5252);
    missing.fso_isdir = 1;
    EXPECT_EQ(close(missing, O_RDONLY), EBADF);
    missing.fso_isdir = 0;
    EXPECT_EQ(close(missing, O_RDONLY), EBADF);
}

}  // namespace

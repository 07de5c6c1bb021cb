// The frame every namespace change shares: the top-level rule, the checks of
// a client's path, the origin and process name of a record, the group id a
// stage name carries, alerts, and the wait for a folder being reincarnated.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_nsop.h"
#include "hvclock/hvclock.h"
#include "ov_sys.h"

namespace {

// One row of the rule's table: dst says that the path is the target of a rename and not its
// source, and want is 0 or the expected errno value.
struct OpCase {
    const char *path;
    int op;
    bool dst;
    int want;
};

TEST(NsopValidate, TopLevelRule)
{
    // The rows pin down which error a refusal gives, not just that it is one. /Private/x may be
    // created or be a rename's target, but renaming it away gives EEXIST and deleting it EACCES,
    // while /Shared/d may be renamed and deleted. An upload straight into /Shared or /Private is
    // refused, one into /Other is not, and /SHARED is matched without regard to case.
    const OpCase cases[] = {
        {"/x", HV_LOG_CREATE_DIR, false, EEXIST},
        {"/Shared", HV_LOG_CREATE_DIR, false, EACCES},
        {"/Private", HV_LOG_DELETE_DIR, false, EACCES},
        {"/", HV_LOG_RENAME_DIR, false, ERANGE},
        {"/", HV_LOG_CREATE_DIR, false, EACCES},
        {"/", HV_LOG_UPLOAD_FILE, false, EEXIST},
        {"/Shared", HV_LOG_RENAME_DIR, true, EEXIST},
        {"/Private/x", HV_LOG_RENAME_DIR, true, 0},
        {"/Private/x", HV_LOG_RENAME_DIR, false, EEXIST},
        {"/Private/x", HV_LOG_CREATE_DIR, false, 0},
        {"/Private/x", HV_LOG_DELETE_DIR, false, EACCES},
        {"/Private/f", HV_LOG_UPLOAD_FILE, false, EEXIST},
        {"/Shared/f", HV_LOG_UPLOAD_FILE, false, EEXIST},
        {"/Shared/f", HV_LOG_DUPLOAD_FILE, false, 0},
        {"/Shared/f", HV_LOG_DELETE_FILE, false, EEXIST},
        {"/Shared/f", HV_LOG_RENAME_FILE, true, EEXIST},
        {"/Shared/d", HV_LOG_DELETE_DIR, false, 0},
        {"/Shared/d", HV_LOG_RENAME_DIR, false, 0},
        {"/SHARED/x", HV_LOG_UPLOAD_FILE, false, EEXIST},
        {"/shared/d/f", HV_LOG_UPLOAD_FILE, false, 0},
        {"/Private/d/f", HV_LOG_DELETE_FILE, false, 0},
        {"/Other/f", HV_LOG_UPLOAD_FILE, false, 0},
        {"x", HV_LOG_CREATE_DIR, false, EINVAL},
    };
    for (const OpCase &c : cases) {
        std::string p = c.path;
        // The function takes a writable path, so it gets a terminated copy of its own, which must
        // read the same after the call.
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        EXPECT_EQ(hv_is_op_valid(buf.data(), c.op, c.dst), c.want)
            << c.path << " op " << c.op << " dst " << c.dst;
        EXPECT_STREQ(buf.data(), c.path) << "path changed";
    }
    EXPECT_EQ(hv_is_op_valid(nullptr, HV_LOG_CREATE_DIR, false), EINVAL);
}

// A component is refused when it is exactly "." or "..", so "/Shared/..b" passes. Empty
// components, a trailing slash, a missing leading slash and the empty path give EINVAL, with "/"
// alone accepted.
TEST(NsopValidate, ClientPathsRefusedBeforeValidation)
{
    struct Case {
        const char *orig;
        int want;
    } cases[] = {
        {"/Shared/a/b", 0},       {"/", 0},
        {"/Shared/./b", EINVAL},  {"/Shared/../b", EINVAL},
        {"/Shared//b", EINVAL},   {"/Shared/b/", EINVAL},
        {"Shared/b", EINVAL},     {"/Shared/..b", 0},
        {"/Shared/b/..", EINVAL}, {"", EINVAL},
    };
    for (const Case &c : cases) {
        std::string canon = c.orig;
        hv_paths_t p{const_cast<char *>(c.orig), canon.data(), false};
        EXPECT_EQ(hv_nsop_check_paths(&p), c.want) << c.orig;
    }
    // The 8 characters of "/Shared/" and 4991 more make 4999, the longest path accepted; one more
    // character gives ENAMETOOLONG.
    std::string longp = "/Shared/" + std::string(4991, 'a');
    ASSERT_EQ(longp.size(), 4999u);
    hv_paths_t p{longp.data(), longp.data(), false};
    EXPECT_EQ(hv_nsop_check_paths(&p), 0);
    longp += "b";
    // The pointers are taken again because appending may have moved the string's buffer.
    p = {longp.data(), longp.data(), false};
    EXPECT_EQ(hv_nsop_check_paths(&p), ENAMETOOLONG);
}

// One record is filled three times, so each call must replace what the one before left. The origin
// follows from the context: REST for the API type, SMB for the VFS type, and HVWIN for the VFS
// type with the flag set.
TEST(NsopFrame, OriginAndProcessName)
{
    hv_api_ctx_t ctx{};
    ctx.ctx_type = HV_CTX_API;
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
    ASSERT_NE(priv, nullptr);
    cfs_id_t drv{};
    drv.id[0] = 7;
    const std::string forty(40, 'p');
    EXPECT_EQ(hv_nsop_fill(priv, &ctx, HV_LOG_CREATE_DIR, &drv, forty.c_str()), HV_NSOP_REST);
    EXPECT_EQ(priv->p_origin, HV_ORIGIN_REST);
    // A name of 40 characters is cut to its first 31.
    EXPECT_EQ(std::string(priv->p_procname), forty.substr(0, 31));
    EXPECT_EQ(priv->p_drvid.id[0], 7);
    // The pointer to the operation's data leads into the same allocation, which begins with the
    // common part. It must not be used after hv_nsop_priv_free.
    EXPECT_EQ(priv->p_typdt, static_cast<void *>(&reinterpret_cast<hv_nsoppriv_t *>(priv)->np_cd));
    ctx.ctx_type = HV_CTX_VFS;
    EXPECT_EQ(hv_nsop_fill(priv, &ctx, HV_LOG_CREATE_DIR, &drv, "smbd"), HV_NSOP_VFS);
    EXPECT_EQ(priv->p_origin, HV_ORIGIN_SMB);
    EXPECT_STREQ(priv->p_procname, "smbd");
    ctx.ctx_vfs.vfsct_flags = 1;
    // A null process name empties the field, so "smbd" from the call before does not stay behind.
    hv_nsop_fill(priv, &ctx, HV_LOG_CREATE_DIR, nullptr, nullptr);
    EXPECT_EQ(priv->p_origin, HV_ORIGIN_HVWIN);
    EXPECT_STREQ(priv->p_procname, "");
    hv_nsop_priv_free(priv);
}

// The id must stand between two dots: without the closing ".42" the name is refused, as are text
// that is no id and a name with no dot. The word in front may vary, since "chunked_upload" is
// taken for a REST upload too.
TEST(NsopFrame, StageNameCarriesGroupId)
{
    const char *gidtext = "0123abcd-0000-4000-8000-00000000beef";
    ov_uuid_t want;
    ASSERT_EQ(ov_uuid_parse(gidtext, want), 0);
    struct Case {
        std::string name;
        int kind;
        int rc;
    } cases[] = {
        {std::string("upload.") + gidtext + ".42", HV_REST_UPLOAD, 0},
        {std::string("smbopen.") + gidtext + ".7", HV_SMB_CREATE, 0},
        {std::string("chunked_upload.") + gidtext + ".3", HV_REST_UPLOAD, 0},
        {std::string("upload.") + gidtext, HV_REST_UPLOAD, EINVAL},
        {"upload.not-an-id.1", HV_REST_UPLOAD, EINVAL},
        {"nodot", HV_REST_UPLOAD, EINVAL},
    };
    for (Case &c : cases) {
        const std::string before = c.name;
        cfs_id_t gid{};
        EXPECT_EQ(hv_uftype2gid(c.kind, c.name.data(), &gid), c.rc) << before;
        EXPECT_EQ(c.name, before) << "stage name changed";
        // The id is compared for accepted names only; what a refused one leaves in gid is not
        // tested.
        if (c.rc == 0) {
            EXPECT_EQ(memcmp(gid.id, want, 16), 0) << before;
        }
    }
}

// What the alert hook was given, copied into strings so that it can be compared after the call has
// returned.
struct Alert {
    std::string reason, level, msg;
    int num;
};
// Global because the hook is a lambda without captures; the test clears it before use.
std::vector<Alert> g_alerts;

// The number 17 goes in and 0 must come out, and a text of 5000 characters arrives as its first
// 4095.
TEST(NsopFrame, AlertTextCutAndNoErrorNumber)
{
    g_alerts.clear();
    hv_host.HvPostAlert_C = [](const char *reason, int num, const char *level, int, const char *,
                               const char *msg) {
        g_alerts.push_back({reason, level, msg, num});
    };
    const std::string big(5000, 'a');
    hv_post_alerts("VFS_INTERNAL_CONFLICT", 17, "ALERT", __LINE__, __FILE_NAME__, "%s",
                   big.c_str());
    // Reset before the checks, so that a failing ASSERT cannot leave this test's hook in the
    // shared host table.
    hv_host_reset();
    ASSERT_EQ(g_alerts.size(), 1u);
    EXPECT_EQ(g_alerts[0].reason, "VFS_INTERNAL_CONFLICT");
    EXPECT_EQ(g_alerts[0].level, "ALERT");
    EXPECT_EQ(g_alerts[0].num, 0);
    EXPECT_EQ(g_alerts[0].msg, big.substr(0, 4095));
}

// The precommit of a folder that stays under reincarnation, and one that
// clears after a few attempts.
int g_attempts, g_busy_for;
// Counts first and compares then: with g_busy_for at 3, calls 1 to 3 return EAGAIN and call 4
// returns 0.
int busy_precommit(hv_logpriv_t *)
{
    g_attempts++;
    return g_attempts <= g_busy_for ? EAGAIN : 0;
}

// Puts busy_precommit into the global operation table for folder deletes. The entry is saved whole
// and put back in TearDown, or later tests would run with it.
class NsopReinc : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = ulogsw[HV_LOG_DELETE_DIR];
        ulogsw[HV_LOG_DELETE_DIR].log_precommit = busy_precommit;
        g_attempts = 0;
        txn_.tx_id = 1;
        // The type selects the table entry whose precommit is called, so it must match the one
        // replaced above.
        priv_.p_typ = HV_LOG_DELETE_DIR;
        priv_.p_txnp = &txn_;
    }
    void TearDown() override { ulogsw[HV_LOG_DELETE_DIR] = saved_; }
    hv_logsw_t saved_;
    hv_txn_t txn_{};
    hv_logpriv_t priv_{};
    hvtest::LogCapture log_;
    hvclock::ManualClock clock_;
    // Declared after clock_, whose address it holds, and therefore destroyed before it.
    hvclock::ScopedSource use_clock_{&clock_};
};

// The first attempt and one after each of 11 waits make 12. The waits of 2 seconds are recorded by
// the manual clock, and the caller gets EINVAL instead of the precommit's EAGAIN.
TEST_F(NsopReinc, GivesUpAfterElevenWaits)
{
    g_busy_for = 1000;
    EXPECT_EQ(hv_nsop_precommit_reinc(&priv_, "/Shared/d"), EINVAL);
    EXPECT_EQ(g_attempts, 12);
    EXPECT_EQ(clock_.Sleeps(), std::vector<hvclock::Duration>(11, std::chrono::seconds(2)));
    EXPECT_EQ(log_.count("Folder is under reincarnation, retrying precommit."), 11u);
    EXPECT_TRUE(log_.has("Precommit failed, as reincarnation of /Shared/d is taking too long."));
}

// Three busy answers cost three waits, and the fourth attempt succeeds. The transaction must then
// point to the record; the replaced precommit does not set that link, so it comes from
// hv_nsop_precommit_reinc.
TEST_F(NsopReinc, GoesOnOnceTheFolderSettles)
{
    g_busy_for = 3;
    EXPECT_EQ(hv_nsop_precommit_reinc(&priv_, "/Shared/d"), 0);
    EXPECT_EQ(g_attempts, 4);
    EXPECT_EQ(clock_.Sleeps().size(), 3u);
    EXPECT_EQ(txn_.tx_priv, &priv_);
}

}  // namespace

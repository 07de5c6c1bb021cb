// Placing new versions in the transient area, the staged copy of an SMB
// create, the recovery record of a renamed SMB clone, second names and
// deletion.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_rcvry.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace fs = std::filesystem;

namespace {

using hvtest::id_from_text;

const cfs_id_t G = id_from_text("d0000000-0000-4000-8000-00000000000a");
// Differs from G in the first byte, so its files go below the top folder d1 while those of G go
// below d0.
const cfs_id_t NG = id_from_text("d1000000-0000-4000-8000-00000000000a");
const cfs_id_t R = id_from_text("d0000000-0000-4000-8000-00000000000b");
const cfs_id_t S = id_from_text("d0000000-0000-4000-8000-00000000000c");
const cfs_id_t E0 = id_from_text("d0000000-0000-4000-8000-00000000000d");
const cfs_id_t PV = id_from_text("d0000000-0000-4000-8000-00000000000e");
const cfs_id_t PF = id_from_text("f0000000-0000-4000-8000-000000000001");
const cfs_id_t NPF = id_from_text("f0000000-0000-4000-8000-000000000002");
const cfs_id_t LNSG = id_from_text("e0000000-0000-4000-8000-000000000001");
const cfs_id_t NUL{};

bool same(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

std::string idtext(const cfs_id_t &id)
{
    // One byte more than the text length leaves room for the terminating NUL.
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// The fields of a recovery record that these tests read, as the host would
// keep them in the file's attribute.
struct Rec {
    cfs_id_t pfid, spfid, gid, eid, pveid, sgid;
    ov_u64 otxid;
    ov_u32 pfstate;
    char path[128];
};

// Accepts only an attribute of exactly the size of Rec and returns an errno value otherwise. The
// path is copied to the heap, so the filled record owns it.
int get_cb(const char *path, hv_rcvry_xattr_t *x)
{
    Rec r{};
    if (getxattr(path, HV_RCVRY_XATTR_NAME, &r, sizeof(r)) != (ssize_t)sizeof(r))
        return errno ? errno : EINVAL;
    x->rcvry_pfid = r.pfid, x->rcvry_spfid = r.spfid, x->rcvry_gid = r.gid;
    x->rcvry_eid = r.eid, x->rcvry_pveid = r.pveid, x->rcvry_sgid = r.sgid;
    x->rcvry_otxid = r.otxid, x->rcvry_pfstate = r.pfstate;
    x->rcvry_path = strdup(r.path);
    return 0;
}

int set_cb(const char *path, hv_rcvry_xattr_t *x)
{
    // The values are matched to members by position, so reordering Rec means reordering this list
    // too.
    Rec r{x->rcvry_pfid,  x->rcvry_spfid,   x->rcvry_gid,
          x->rcvry_eid,   x->rcvry_pveid,   x->rcvry_sgid,
          x->rcvry_otxid, x->rcvry_pfstate, {}};
    snprintf(r.path, sizeof(r.path), "%s", x->rcvry_path ? x->rcvry_path : "");
    return setxattr(path, HV_RCVRY_XATTR_NAME, &r, sizeof(r), 0) == 0 ? 0 : errno;
}

// Reads the attribute directly, not through the host table, so a check does not depend on the code
// under test. If the read fails, the test is marked as failed and goes on with what was read.
Rec rec_of(const std::string &path)
{
    Rec r{};
    EXPECT_EQ(getxattr(path.c_str(), HV_RCVRY_XATTR_NAME, &r, sizeof(r)), (ssize_t)sizeof(r))
        << path;
    return r;
}

void put_rec(const std::string &path, Rec r)
{
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(setxattr(path.c_str(), HV_RCVRY_XATTR_NAME, &r, sizeof(r), 0), 0);
}

class Transient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_init_path_str_ctx(dir.path().c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        // A fixed generation makes the names of staged copies predictable, since they end in this
        // number.
        hv_gctx->hvt_hvgen = 1700000000042ULL;
        hv_host.HvGetRcvryXattr = get_cb;
        hv_host.HvSetRcvryXattr = set_cb;
    }
    void TearDown() override
    {
        // Faults and host callbacks are global, so they are cleared for the next test before the
        // context goes.
        ov_fault_reset();
        hv_host_reset();
        hv_ctx_free();
    }
    static std::string dp(const cfs_id_t &g, const cfs_id_t &e)
    {
        char p[HV_DATAPATH_BUFSZ];
        return hv_datapath(p, &g, &e);
    }
    // The area strings in hv_gctx are used as the directory part as they stand; no root is put in
    // front.
    static std::string in(const char *area, const std::string &name)
    {
        return std::string(area) + "/" + name;
    }
    // A staged file with its recovery record (entry E0, previous PV).
    std::string stage(const char *area, const char *name)
    {
        std::string p = in(area, name);
        hvtest::write_file(p, "new version");
        Rec r{};
        // Entry E0 and previous entry PV appear in no file name, so a check can tell an untouched
        // record from a rewritten one.
        r.gid = G, r.eid = E0, r.pveid = PV, r.pfid = PF;
        put_rec(p, r);
        return p;
    }
    // A data file (with a record naming gid, eid) in an area.
    std::string data(int fd, const char *area, const cfs_id_t &g, const cfs_id_t &e)
    {
        // Only the folders and the content are made here; a test that needs a record adds it with
        // put_rec.
        const std::string d = dp(g, e);
        EXPECT_EQ(hv_datapath_create_folders(fd, d.c_str(), -1), 0);
        std::string p = in(area, d);
        hvtest::write_file(p, "data");
        return p;
    }

    hvtest::TempDir dir{hvtest::tmpfs_base()};
};

TEST_F(Transient, Placement)
{
    // Each row gives the inputs of one placement and the entry id under which a clone must appear
    // in the smbtransient area. In the rows with a clone, RDWR kinds put it under the smbrev id S,
    // while an exclusive create without RDWR puts it under the new entry R.
    struct Case {
        const char *what;
        hv_uftype_t kind;
        const cfs_id_t *smbrev;
        bool from_smbtransient;
        const cfs_id_t *clone_eid;  // null: no clone
    };
    const Case cases[] = {
        {"REST upload", HV_REST_UPLOAD, &S, false, nullptr},
        {"SMB create never clones", HV_SMB_CREATE, &S, false, nullptr},
        {"SMB create RDWR", HV_SMB_CREATE_RDWR, &S, false, &S},
        {"SMB exclusive create", HV_SMB_EXCL_CREATE, &S, false, &R},
        {"SMB exclusive create RDWR", HV_SMB_EXCL_CREATE_RDWR, &S, false, &S},
        {"null smbrev", HV_SMB_EXCL_CREATE_RDWR, &NUL, false, nullptr},
        {"no smbrev", HV_SMB_CREATE_RDWR, nullptr, false, nullptr},
        {"SMB update", HV_SMB_UPDATE, &S, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hv_ctx_t *x = hv_gctx;
        const char *srcarea = c.from_smbtransient ? x->hvt_smbtransient : x->hvt_stage;
        const int srcfd = c.from_smbtransient ? x->hvt_smbtrans_fd : x->hvt_stage_fd;
        // The previous round moved its staged file away, so each round stages a new one in the
        // area its kind reads from.
        const std::string spath = stage(srcarea, "staged.1");
        ASSERT_EQ(hv_xfer2transient(srcfd, "staged.1", &G, &R, c.smbrev, c.kind), 0);
        const std::string t = in(x->hvt_transient, dp(G, R));
        EXPECT_EQ(hvtest::read_file(t), "new version");
        EXPECT_FALSE(fs::exists(spath));
        // Both possible clone names are checked, so a clone under the wrong id fails as well as a
        // missing one. For the exclusive create, R must exist and S must not.
        for (const cfs_id_t *e : {&R, &S}) {
            const bool want = c.clone_eid && same(*c.clone_eid, *e);
            EXPECT_EQ(fs::exists(in(x->hvt_smbtransient, dp(G, *e))), want) << idtext(*e);
        }
        if (c.clone_eid) {
            // The copy names the new entry and no previous one; the clone is
            // the staged file itself, its record as it was.
            Rec tr = rec_of(t);
            EXPECT_TRUE(same(tr.eid, R));
            EXPECT_TRUE(same(tr.pveid, NUL));
            EXPECT_TRUE(same(tr.gid, G));
            Rec cr = rec_of(in(x->hvt_smbtransient, dp(G, *c.clone_eid)));
            EXPECT_TRUE(same(cr.eid, E0));
            EXPECT_TRUE(same(cr.pveid, PV));
            EXPECT_EQ(hvtest::read_file(in(x->hvt_smbtransient, dp(G, *c.clone_eid))),
                      "new version");
        } else {
            // Without a clone the staged file itself is renamed, so its record still names E0.
            Rec tr = rec_of(t);
            EXPECT_TRUE(same(tr.eid, E0));
        }
        // Where a clone was made, this also shows that the intermediate copy left the staging
        // area.
        EXPECT_TRUE(fs::is_empty(x->hvt_stage));
        // Every name of G starts with the folder d0, so removing it clears this round's files for
        // the next one.
        fs::remove_all(x->hvt_transient + std::string("/d0"));
        fs::remove_all(x->hvt_smbtransient + std::string("/d0"));
    }
}

TEST_F(Transient, StagedCopy)
{
    stage(hv_gctx->hvt_stage, "staged.2");
    char *name = nullptr;
    ASSERT_EQ(hv_clone_staged_file("staged.2", &G, &R, &name), 0);
    ASSERT_NE(name, nullptr);
    // The copy's name is built from the group and the generation, not from the staged file's name.
    const std::string want = "smbopendup." + idtext(G) + ".1700000000042";
    EXPECT_EQ(std::string(name), want);
    EXPECT_EQ(hvtest::read_file(in(hv_gctx->hvt_stage, want)), "new version");
    // Only the copy's record is changed to the new entry; the source keeps E0, as the next line
    // checks.
    EXPECT_TRUE(same(rec_of(in(hv_gctx->hvt_stage, want)).eid, R));
    EXPECT_TRUE(same(rec_of(in(hv_gctx->hvt_stage, "staged.2")).eid, E0));
    // The returned name belongs to the caller and has to be freed.
    ov_free_safe(name);

    // A leftover copy of the same name is replaced.
    ASSERT_EQ(hv_clone_staged_file("staged.2", &G, &R, &name), 0);
    ov_free_safe(name);

    hvtest::LogCapture log;
    // A literal serves as a mark: when the source cannot be opened the output pointer must stay as
    // it was, and there is nothing to free.
    char *untouched = (char *)"x";
    name = untouched;
    EXPECT_EQ(hv_clone_staged_file("absent", &G, &R, &name), ENOENT);
    EXPECT_EQ(name, untouched);
    EXPECT_TRUE(log.has("Could not open absent as source for copy"));

    // Without a record on the staged file the copy fails and says why; the
    // name is handed back for the caller to free.
    hvtest::write_file(in(hv_gctx->hvt_stage, "bare"), "x");
    name = nullptr;
    // Here the failure comes after the name was made, so unlike the absent source this case leaves
    // the caller a name to free.
    EXPECT_NE(hv_clone_staged_file("bare", &G, &R, &name), 0);
    EXPECT_NE(name, nullptr);
    EXPECT_TRUE(log.has("get xattr of " + in(hv_gctx->hvt_stage, "bare") + " failed"));
    ov_free_safe(name);
}

TEST_F(Transient, FailedPlacementSaysWhere)
{
    stage(hv_gctx->hvt_stage, "staged.3");
    // Makes the first rename fail with EIO. A REST upload makes no clone, so that rename is the
    // placement itself.
    ov_fault_fail(OV_FAULT_RENAME, 1, EIO);
    hvtest::LogCapture log;
    EXPECT_EQ(hv_xfer2transient(hv_gctx->hvt_stage_fd, "staged.3", &G, &R, nullptr, HV_REST_UPLOAD),
              EIO);
    EXPECT_TRUE(log.has("Renaming " + in(hv_gctx->hvt_stage, "staged.3") + " to " +
                        in(hv_gctx->hvt_transient, dp(G, R)) + " failed."))
        << log.text();

    // The clone move fails after the copy went to the transient area: the
    // copy stays.
    ov_fault_reset();
    // The failed attempt left staged.3 in place, so it can be used again. With a clone there are
    // two renames, the copy into the transient area and then the staged file into smbtransient;
    // the second one fails.
    ov_fault_fail(OV_FAULT_RENAME, 2, EIO);
    EXPECT_EQ(hv_xfer2transient(hv_gctx->hvt_stage_fd, "staged.3", &G, &R, &S, HV_SMB_CREATE_RDWR),
              EIO);
    EXPECT_TRUE(fs::exists(in(hv_gctx->hvt_transient, dp(G, R))));
    EXPECT_TRUE(log.has("Renaming " + in(hv_gctx->hvt_stage, "staged.3") + " to " +
                        in(hv_gctx->hvt_smbtransient, dp(G, S)) + " failed."));
}

// The copy an SMB create makes is renamed into the transient area for an
// upload whose record is already durable: it is synced, with its record,
// before that rename, and a failed sync leaves the transient area without it.
TEST_F(Transient, CopyIsSyncedBeforeItsRenamePublishesIt)
{
    // The syncs (by the file they are of) and the renames, in order.
    std::vector<std::string> calls;
    stage(hv_gctx->hvt_stage, "staged.4");
    ov_fault_set_callback(
        [](const ov_fault_call_t *call, void *arg) -> int {
            auto *seen = static_cast<std::vector<std::string> *>(arg);
            // The callback runs both before and after an operation. Keeping only the first kind
            // records each operation once, in the order they start.
            if (call->after)
                return 0;
            if (call->kind == OV_FAULT_SYNC) {
                char link[PATH_MAX] = {};
                // A sync is reported by descriptor only, so the file's name is read from the link
                // in /proc. It is taken at the time of the call, while the copy still has its
                // staging name.
                std::string fdpath = "/proc/self/fd/" + std::to_string(call->fd);
                // readlink adds no terminator, so the string is built from the returned length,
                // and a failure gives an empty name.
                ssize_t n = readlink(fdpath.c_str(), link, sizeof(link) - 1);
                seen->push_back("sync " + std::string(link, n > 0 ? (size_t)n : 0));
            } else if (call->kind == OV_FAULT_RENAME) {
                seen->push_back("rename " + std::string(call->path));
            }
            // Returning 0 lets the operation go ahead.
            return 0;
        },
        &calls);
    ASSERT_EQ(hv_xfer2transient(hv_gctx->hvt_stage_fd, "staged.4", &G, &R, &S, HV_SMB_CREATE_RDWR),
              0);
    // The callback holds a pointer to the local vector, so it is removed before the list is
    // examined and the second half runs.
    ov_fault_set_callback(nullptr, nullptr);
    const std::string copy = "smbopendup." + idtext(G) + ".1700000000042";
    // The /proc link shows a resolved path, so the expected one is made canonical to match even if
    // the root contains symbolic links.
    const std::string synced = "sync " + fs::canonical(hv_gctx->hvt_stage).string() + "/" + copy;
    auto renamed = std::find(calls.begin(), calls.end(), "rename " + copy);
    ASSERT_NE(renamed, calls.end()) << ::testing::PrintToString(calls);
    // The search stops at the rename, and getting that end back means not found. A sync that came
    // only after the rename would therefore fail this check.
    EXPECT_NE(std::find(calls.begin(), renamed, synced), renamed)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(hvtest::read_file(in(hv_gctx->hvt_transient, dp(G, R))), "new version");
    // Without this the file placed above would still exist, and the check after the failed sync
    // could not show that nothing was published.
    fs::remove_all(hv_gctx->hvt_transient + std::string("/d0"));
    fs::remove_all(hv_gctx->hvt_smbtransient + std::string("/d0"));

    // A sync that fails stops the placement before the copy is published.
    stage(hv_gctx->hvt_stage, "staged.5");
    // The first sync is the one of the copy, so the placement has to stop before any rename.
    ov_fault_fail(OV_FAULT_SYNC, 1, EIO);
    hvtest::LogCapture log;
    EXPECT_EQ(hv_xfer2transient(hv_gctx->hvt_stage_fd, "staged.5", &G, &R, &S, HV_SMB_CREATE_RDWR),
              EIO);
    ov_fault_reset();
    // The staged file may remain, but the upload's name must not appear in the transient area.
    EXPECT_FALSE(fs::exists(in(hv_gctx->hvt_transient, dp(G, R))));
    EXPECT_TRUE(log.has("Could not sync the copy " + in(hv_gctx->hvt_stage, copy))) << log.text();
}

TEST_F(Transient, CloneRecordAfterARename)
{
    hv_ctx_t *x = hv_gctx;
    const std::string c = data(x->hvt_smbtrans_fd, x->hvt_smbtransient, G, R);
    Rec r{};
    r.gid = G, r.eid = R, r.pfid = PF, r.otxid = 3;
    snprintf(r.path, sizeof(r.path), "/a/old");
    // The context number and the undo flag, with the identifiers and transaction id the record
    // must hold afterwards.
    struct Case {
        int ctx;
        bool undo;
        cfs_id_t gid, sgid, spfid;
        ov_u64 otxid;
    };
    // Context 1 keeps group and transaction id 3. Context 4 takes the new group LNSG, saves the
    // old group and folder in sgid and spfid, and stores transaction id 9. The undo row keeps G
    // and resets the transaction id to 0.
    const Case cases[] = {
        {1, false, G, NUL, NUL, 3},
        {4, false, LNSG, G, PF, 9},
        {5, true, G, NUL, NUL, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ctx);
        // Each row starts from the same record, so no result carries over from the row before.
        put_rec(c, r);
        hvtest::LogCapture log;
        // The path, the folder id and the folder state 3 are stored in every row; the transaction
        // id 9 only shows up in the row for context 4.
        ASSERT_EQ(hv_smbtransient_update_xattr(k.ctx, &G, &R, &LNSG, "/b/new", &NPF, 3, 9, k.undo),
                  0);
        Rec n = rec_of(c);
        EXPECT_STREQ(n.path, "/b/new");
        EXPECT_TRUE(same(n.pfid, NPF));
        EXPECT_EQ(n.pfstate, 3u);
        EXPECT_TRUE(same(n.gid, k.gid));
        EXPECT_TRUE(same(n.sgid, k.sgid));
        EXPECT_TRUE(same(n.spfid, k.spfid));
        EXPECT_EQ(n.otxid, k.otxid);
        EXPECT_TRUE(log.has("Updating xattr pfid of clone: " + dp(G, R) + " from " + idtext(PF) +
                            " -> " + idtext(NPF)));
    }
    hvtest::LogCapture log;
    // No clone exists under S, so reading its record fails, and that error is returned and logged.
    EXPECT_EQ(hv_smbtransient_update_xattr(4, &G, &S, &LNSG, "/b/new", &NPF, 3, 9, false), ENOENT);
    EXPECT_TRUE(log.has("Renaming the clone - get xattr of " + in(x->hvt_smbtransient, dp(G, S)) +
                        " failed"));
}

TEST_F(Transient, SecondNames)
{
    hv_ctx_t *x = hv_gctx;
    const std::string a = data(x->hvt_trans_fd, x->hvt_transient, G, R);
    // This name lies below d1, where no folder has been made, so linking has to create the levels
    // itself.
    const std::string b = in(x->hvt_transient, dp(NG, R));
    hvtest::LogCapture log;
    // Equal group ids: nothing to do.
    EXPECT_EQ(hv_transient_link_path(&G, &R, &G), 0);
    EXPECT_EQ(fs::hard_link_count(a), 1u);
    EXPECT_EQ(hv_transient_link_path(&G, &R, &NG), 0);
    // A link count of 2 proves that both names share one inode, which a copy would not.
    EXPECT_EQ(fs::hard_link_count(a), 2u);
    EXPECT_TRUE(log.has("Created hard link between " + dp(G, R) + " and " + dp(NG, R)));
    // Present already: 0 again, nothing logged.
    EXPECT_EQ(hv_transient_link_path(&G, &R, &NG), 0);
    EXPECT_EQ(log.count("Created hard link"), 1u);

    // Deleting the version removes its second name, found through the
    // record, first.
    Rec r{};
    // The record names the other group, and that is how deletion finds the second name. As the
    // attribute belongs to the inode, setting it through one name is enough.
    r.gid = NG, r.eid = R;
    put_rec(a, r);
    EXPECT_EQ(hv_transient_del_file(&G, &R), 0);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));

    const std::string l = data(x->hvt_lns_fd, x->hvt_lns, G, R);
    // Source and target are the same entry, so there is nothing to link and 0 is returned.
    EXPECT_EQ(hv_lns_link_path(&G, &R, &R), 0);
    EXPECT_EQ(hv_lns_link_path(&G, &R, &S), 0);
    EXPECT_EQ(fs::hard_link_count(l), 2u);
    // The link exists already; repeating the call succeeds again.
    EXPECT_EQ(hv_lns_link_path(&G, &R, &S), 0);
    // No file of entry PV was made in this area, so the link has no source and the error is both
    // logged and returned.
    EXPECT_EQ(hv_lns_link_path(&G, &PV, &E0), ENOENT);
    EXPECT_TRUE(log.has("Creating hardlink within LNS area " + dp(G, PV) + " to " + dp(G, E0) +
                        " failed."));
}

TEST_F(Transient, DeletingAnAbsentVersion)
{
    // The four deletions share one signature and one behaviour on a missing file: ENOENT, a single
    // error line, and the relative name after their own text.
    struct Case {
        int (*del)(const cfs_id_t *, const cfs_id_t *);
        const char *msg;
    };
    const Case cases[] = {
        {hv_dcfs_del_file, "DCFS unlinkat() failed on "},
        {hv_lns_del_file, "LNS unlinkat() failed on "},
        {hv_transient_del_file, "Transient area unlinkat() failed at "},
        {hv_smbtransient_del_file, "smbtransient area unlinkat() failed at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        // A capture per round keeps the count of one from including the errors of earlier rounds.
        hvtest::LogCapture log;
        EXPECT_EQ(c.del(&G, &R), ENOENT);
        EXPECT_EQ(log.count("ERR:002"), 1u) << log.text();
        EXPECT_TRUE(log.has(c.msg + dp(G, R)));
    }
    hv_ctx_t *x = hv_gctx;
    // The counterpart to the table: a file that exists is removed and the call returns 0.
    const std::string d = data(x->hvt_dcfs_fd, x->hvt_dcfs, G, R);
    EXPECT_EQ(hv_dcfs_del_file(&G, &R), 0);
    EXPECT_FALSE(fs::exists(d));
}

}  // namespace

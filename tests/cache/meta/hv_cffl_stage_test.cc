// Replacing a folder's list after a refresh: staging "cffl.indiff", renaming
// it over "cffl", the folder syncs after each rename, and the state a crash or
// an I/O fault after any step leaves.
#include <sys/stat.h>

#include <dirent.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cdiff.h"
#include "hv_cffl_api.h"
#include "hv_mcache_fixture.h"
#include "ov_durable.h"
#include "ov_fault.h"

namespace {

namespace fs = std::filesystem;

// The tests work on folder A, with b below it, and on two lists for b of different lengths, so the
// bytes of a file tell which list it holds. persist() stages newlist beside the current list and
// finalize() then puts it in place; a test compares the folder's files with bytes() after each of
// the two.
class CfflStage : public hvmtest::McacheTest {
protected:
    void SetUp() override
    {
        McacheTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure is
        // looked up here before env is used.
        ASSERT_FALSE(HasFatalFailure());
        a = env.add(env.rootfb(), "A", 20, 0, nullptr, true);
        b = env.add(a, "b", 21, 0, nullptr, true);
        newlist = list("b", 3);
        oldlist = list("b", 1);
    }
    void TearDown() override
    {
        // A test that an ASSERT ended early may leave a fault armed; it is taken off first so that
        // it cannot hit the clean-up below.
        ov_fault_reset();
        hv_free_cffl(&newlist);
        hv_free_cffl(&oldlist);
        McacheTest::TearDown();
    }
    // A list of `blocks` KiB whose bytes tell it apart.
    static cfs_cffl_t *list(const char *name, int blocks)
    {
        cfs_cffl_t *cf = hv_alloc_cffl(name, 1024 * blocks);
        char *bytes = reinterpret_cast<char *>(cf);
        // Bytes from 1024 on depend on the size: in a 3-block list byte 1025 is 3075 cut to a
        // char, which is 3. A 1-block list has no bytes past 1024, so the loop leaves it as
        // allocated.
        for (int i = 1024; i < 1024 * blocks; i++)
            bytes[i] = (char)(i * blocks);
        return cf;
    }
    static std::string bytes(const cfs_cffl_t *cf)
    {
        return std::string(reinterpret_cast<const char *>(cf), cf->cf_size);
    }
    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }
    std::vector<std::string> stage_entries() const
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(hv_gctx->hvt_stage))
            out.push_back(e.path().filename());
        return out;
    }
    int persist(hv_fbuf_t *fb)
    {
        hv_cdiff_op_t op{};
        op.cdo_fid = fb->fb_fid;
        // The list stays the fixture's: several tests persist the same newlist again and again,
        // and TearDown frees it.
        op.cdo_new = newlist;
        return hv_persist_new_cffl(&op);
    }
    int finalize(hv_fbuf_t *fb)
    {
        // hv_finalize_cffl works on a buffer that a get returned, so the folder is looked up by id
        // again and put back afterwards. EXPECT_EQ does not stop the function, hence the separate
        // null check.
        hv_fbuf_t *got = hv_getfb_byfid(&fb->fb_fid, 1, nullptr, 0x6, __FILE__, __LINE__);
        EXPECT_EQ(got, fb);
        if (!got)
            return ENOENT;
        int rc = hv_finalize_cffl(got);
        hv_putfb(got, __FILE__, __LINE__);
        return rc;
    }

    hv_fbuf_t *a = nullptr, *b = nullptr;
    cfs_cffl_t *newlist = nullptr, *oldlist = nullptr;
};

TEST_F(CfflStage, StagedNameCarriesTheRunsGeneration)
{
    char name[HV_CFFL_STAGENAMESZ];
    char id[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&b->fb_fid, id);
    EXPECT_EQ(std::string(hv_cffl_stage_name(name, sizeof(name), &b->fb_fid, hv_gctx->hvt_hvgen)),
              std::string("cffl.") + id + ".1700000000000");
}

TEST_F(CfflStage, PersistAndFinalizeReplaceTheList)
{
    struct Case {
        hv_fbuf_t *fb;
        const char *dir;
    } cases[] = {{b, "/a/b"}, {env.rootfb(), ""}};
    // The root's entry has an empty path, so its files lie directly in the metadata folder, as
    // "<mdfs>/cffl".
    for (auto &c : cases) {
        SCOPED_TRACE(c.dir);
        hvtest::write_file(md(c.dir) + "/cffl", bytes(oldlist));
        ASSERT_EQ(persist(c.fb), 0) << log.text();
        EXPECT_EQ(hvtest::read_file(md(c.dir) + "/cffl.indiff"), bytes(newlist));
        // Persisting alone must not touch the list in use; only finalize replaces it.
        EXPECT_EQ(hvtest::read_file(md(c.dir) + "/cffl"), bytes(oldlist));
        EXPECT_TRUE(stage_entries().empty());
        ASSERT_EQ(finalize(c.fb), 0) << log.text();
        EXPECT_FALSE(fs::exists(md(c.dir) + "/cffl.indiff"));
        EXPECT_EQ(hvtest::read_file(md(c.dir) + "/cffl"), bytes(newlist));
    }
}

TEST_F(CfflStage, DeletedOrReincarnatingFoldersAreRefused)
{
    hv_fbuf_t *del = env.add(a, "del", 30, HV_FB_USER_DELETED, nullptr, true);
    hv_fbuf_t *purg = env.add(a, "purg", 31, HV_FB_PURGATORY, nullptr, true);
    // "under" has no flag of its own and must be refused because its parent is deleted.
    hv_fbuf_t *under = env.add(del, "under", 32, 0, nullptr, true);
    hv_fbuf_t *reinc = env.add(a, "reinc", 33, HV_FB_REINCARNATING, nullptr, true);
    struct Case {
        hv_fbuf_t *fb;
        const char *dir;
        int want;
    } cases[] = {
        {del, "/a/del", ENOENT},
        {purg, "/a/purg", ENOENT},
        {under, "/a/del/under", ENOENT},
        {reinc, "/a/reinc", EBUSY},
    };
    for (auto &c : cases) {
        EXPECT_EQ(persist(c.fb), c.want) << c.dir;
        EXPECT_FALSE(fs::exists(md(c.dir) + "/cffl.indiff")) << c.dir;
    }
    hv_cdiff_op_t op{};
    // No folder was added with this id, so the lookup itself has to fail.
    hv_cfs_create_local_id(&op.cdo_fid, 4242);
    op.cdo_new = newlist;
    EXPECT_EQ(hv_persist_new_cffl(&op), ENOENT);
    EXPECT_TRUE(stage_entries().empty());
}

// Every rename of a list file into a folder is followed by a sync of that
// folder.
struct Seen {
    // Events are kept in call order as "rename <from> <to>" or "sync <folder>"; dirs gives the
    // folder's label by inode number.
    std::vector<std::string> events;
    std::map<ino_t, std::string> dirs;
};

int watch(const ov_fault_call_t *call, void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    // The callback also runs once a call is over; skipping that keeps one event per call, which
    // the index arithmetic of the test relies on.
    if (call->after)
        return 0;
    if (call->kind == OV_FAULT_RENAME && call->name)
        seen->events.push_back(std::string("rename ") + (call->path ? call->path : "") + " " +
                               call->name);
    if (call->kind == OV_FAULT_SYNC) {
        struct stat st;
        // A sync carries only a descriptor, so the folder is recognised by its inode. Syncs of
        // plain files are left out, and a folder not in dirs shows as "sync ?".
        if (fstat(call->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            auto it = seen->dirs.find(st.st_ino);
            seen->events.push_back("sync " + (it != seen->dirs.end() ? it->second : "?"));
        }
    }
    return 0;
}

TEST_F(CfflStage, FolderIsSyncedAfterEachRename)
{
    Seen seen;
    struct stat st;
    ASSERT_EQ(stat(md("/a/b").c_str(), &st), 0);
    seen.dirs[st.st_ino] = "b";
    ASSERT_EQ(stat(hv_gctx->hvt_stage, &st), 0);
    seen.dirs[st.st_ino] = "stage";
    char stname[HV_CFFL_STAGENAMESZ];
    hv_cffl_stage_name(stname, sizeof(stname), &b->fb_fid, hv_gctx->hvt_hvgen);

    ov_fault_set_callback(watch, &seen);
    ASSERT_EQ(persist(b), 0);
    ASSERT_EQ(finalize(b), 0);
    ov_fault_reset();

    // Gives the index of the first matching event, or -1. A missing second rename therefore fails
    // the ASSERT_GT below, since the first index is at least 0 by then.
    auto at = [&](const std::string &e) {
        for (size_t i = 0; i < seen.events.size(); i++)
            if (seen.events[i] == e)
                return (long)i;
        return -1L;
    };
    long in = at(std::string("rename ") + stname + " cffl.indiff");
    long over = at("rename cffl.indiff cffl");
    ASSERT_GE(in, 0) << "the staged name is the run's";
    ASSERT_GT(over, in);
    // Both bounds are excluded: with renames at events 2 and 5, only events 3 and 4 are searched.
    auto synced_between = [&](long from, long to) {
        for (long i = from + 1; i < to; i++)
            if (seen.events[i] == "sync b")
                return true;
        return false;
    };
    EXPECT_TRUE(synced_between(in, over));
    EXPECT_TRUE(synced_between(over, (long)seen.events.size()));
}

// A crash point or an I/O fault after each step: the old list stays whole,
// and "cffl.indiff" is whole whenever it exists.
TEST_F(CfflStage, AStopAfterAnyStepLeavesWholeLists)
{
    // Three points belong to the list code itself; the loop adds one for each step of the durable
    // write, from CREATED to DIRSYNCED.
    std::vector<std::string> points = {"cffl.staged", "cffl.indiff.renamed", "cffl.finalized"};
    for (int s = OV_DURABLE_CREATED; s <= OV_DURABLE_DIRSYNCED; s++)
        points.push_back(ov_durable_crash_point((ov_durable_step)s));
    struct Fault {
        ov_fault_kind kind;
        int nth;
    };
    std::vector<Fault> faults;
    // Three kinds times four call numbers make 12 faults.
    for (int n = 1; n <= 4; n++) {
        faults.push_back({OV_FAULT_SYNC, n});
        faults.push_back({OV_FAULT_RENAME, n});
        faults.push_back({OV_FAULT_WRITE, n});
    }
    auto check = [&](const std::string &what) {
        SCOPED_TRACE(what);
        std::string cffl = hvtest::read_file(md("/a/b/cffl"));
        // Either list is right, because the stop may come before or after the rename over "cffl";
        // a mix or a cut-off file is not.
        EXPECT_TRUE(cffl == bytes(oldlist) || cffl == bytes(newlist));
        if (fs::exists(md("/a/b/cffl.indiff"))) {
            EXPECT_EQ(hvtest::read_file(md("/a/b/cffl.indiff")), bytes(newlist));
        }
        // Start the next case from the old list alone.
        fs::remove(md("/a/b/cffl.indiff"));
        hvtest::write_file(md("/a/b/cffl"), bytes(oldlist));
    };
    hvtest::write_file(md("/a/b/cffl"), bytes(oldlist));
    for (const std::string &p : points) {
        ov_crash_arm(p.c_str(), EIO);
        int rc = persist(b);
        if (rc == 0)
            rc = finalize(b);
        // Faults go off before check(), whose own removals and writes must succeed.
        ov_fault_reset();
        // EIO also proves that the point was reached at all; a point that is never passed would
        // give 0.
        EXPECT_EQ(rc, EIO) << p;
        check(p);
    }
    for (const Fault &f : faults) {
        ov_fault_fail(f.kind, f.nth, EIO);
        int rc = persist(b);
        if (rc == 0)
            rc = finalize(b);
        ov_fault_reset();
        // The result is only named in the trace, not tested: unlike a crash point, the nth call of
        // a kind need not be reached.
        check("fault kind " + std::to_string(f.kind) + " call " + std::to_string(f.nth) + " rc " +
              std::to_string(rc));
    }
}

}  // namespace

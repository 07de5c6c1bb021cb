// The crash tools: the store checker on fixtures that break each of its
// rules once, and the crash driver stopping a child at the user-log
// protocol's crash points.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hv_cfflimage.h"
#include "hv_crashdriver.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_journal.h"
#include "hv_mimo.h"
#include "hv_push_env.h"
#include "hv_storecheck.h"
#include "hv_storeimage.h"
#include "hv_testutil.h"
#include "store.h"

namespace fs = std::filesystem;

namespace {

using hvjimage::test_id;

// Replaces the file's whole content and creates the folders above it. The stream is a temporary,
// so it is flushed and closed when the statement ends and a check that follows reads the complete
// bytes.
void write(const fs::path &p, const std::vector<uint8_t> &bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Sets only the type and the path; the other fields of the record keep the defaults of
// hvjimage::Op.
hvjimage::Op op(ov_u32 type, const std::string &path)
{
    hvjimage::Op o;
    o.type = type;
    o.path = path;
    return o;
}

std::string version_path(const cfs_id_t &g, const cfs_id_t &e)
{
    char dp[HV_DATAPATH_BUFSZ];
    return hv_datapath(dp, &g, &e);
}

// A store that keeps every rule: two clean journals, a folder list with a
// file whose data is cached, and a lost+found file listed once.
class Checker : public ::testing::Test {
protected:
    // Builds the whole store from nothing. The broken-rule test also calls it by hand for each
    // case, after removing root_, so whatever is added here must work more than once in one
    // fixture object.
    void SetUp() override
    {
        root_ = dir_.path() + "/store";
        hvstoreimage::make_store(root_);
        hvstoreimage::make_super(root_);
        hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
        // The upload gets its matching done record, while the folder creation in the cloud log
        // stays without one; the checker has to accept both.
        auto up = u.add_op(op(HV_LOG_UPLOAD_FILE, "/a/f"));
        u.add_done(up);
        c.add_op(op(HV_LOG_CREATE_DIR, "/a"));
        ASSERT_EQ(u.save(mdfs() + "/" + HV_ULOG_NAME), 0);
        ASSERT_EQ(c.save(mdfs() + "/" + HV_CLOG_NAME), 0);
        hvcfflimage::List l;
        hvcfflimage::Record f = hvcfflimage::file("f", 1);
        f.id = test_id(1);
        f.rev = test_id(2);
        l.records = {hvcfflimage::dir("sub", 3), f};
        write(fs::path(mdfs()) / "a" / HV_CFFL_FILE, l.image());
        // The path is built from the same two ids as record f above, which is what ties this data
        // file to its list entry. Changing one without the other would break the clean store.
        write(fs::path(root_) / HV_DCFS / version_path(test_id(1), test_id(2)), {1, 2, 3});
        lf_list_.records = {lf_record(10, 11)};
        write_lf_list();
        write(lf() / HV_DCFS / version_path(test_id(10), test_id(11)), {4});
    }
    std::string mdfs() const { return root_ + "/" + HV_MDFS; }
    fs::path lf() const { return fs::path(root_) / HV_LOSTFOUND; }
    // The first number gives both the name and the id, the second the revision: lf_record(10, 11)
    // is "lost10" with id test_id(10) and revision test_id(11).
    static hvcfflimage::Record lf_record(ov_u64 g, ov_u64 e)
    {
        hvcfflimage::Record r = hvcfflimage::file("lost" + std::to_string(g), g);
        r.id = test_id(g);
        r.rev = test_id(e);
        return r;
    }
    void write_lf_list() { write(lf() / HV_MDFS / "saved" / HV_CFFL_FILE, lf_list_.image()); }

    hvtest::TempDir dir_;
    std::string root_;
    hvcfflimage::List lf_list_;
};

TEST_F(Checker, ACleanStorePasses)
{
    hvtest::StoreReport r = hvtest::check_store(root_);
    EXPECT_TRUE(r.ok()) << r.text();
}

// Each case starts from a rebuilt clean store and damages one thing, so a report can come only
// from that damage. Several cases share a rule name because the rule can be broken in different
// ways.
TEST_F(Checker, EachBrokenRuleIsReportedByItself)
{
    struct Case {
        const char *rule;
        std::function<void()> breakit;
    } cases[] = {
        {"journal",
         [&] {
             // Saves over the clean cloud log with one whose only record is written with bad_md5
             // set.
             hvjimage::Journal c(HV_JOURNAL_TYPE_CLOG, 48);
             hvjimage::RecOpt bad;
             bad.bad_md5 = true;
             c.add_op(op(HV_LOG_CREATE_DIR, "/a"), bad);
             ASSERT_EQ(c.save(mdfs() + "/" + HV_CLOG_NAME), 0);
         }},
        {"journal", [&] { fs::resize_file(mdfs() + "/" + HV_ULOG_NAME, 4096 * 3); }},
        {"cffl",
         [&] {
             hvcfflimage::List l;
             l.records = {hvcfflimage::file("f", 1)};
             l.size = 100;  // inside the header block
             write(fs::path(mdfs()) / "b" / HV_CFFL_FILE, l.image());
         }},
        {"cffl",
         [&] {
             hvcfflimage::List l;
             l.records = {hvcfflimage::file("g", 5)};
             l.records[0].reclen = 300;  // shorter than a record's fixed part
             write(lf() / HV_MDFS / "other" / HV_CFFL_FILE, l.image());
         }},
        {"data",
         [&] {
             // SetUp already put this version into the full-file store, so the break is a second
             // copy of the same version in the transient area.
             write(fs::path(mdfs()) / HV_TRANSIENT / version_path(test_id(1), test_id(2)), {9});
         }},
        {"lostfound",
         [&] { write(lf() / HV_BLKFS / version_path(test_id(20), test_id(21)), {5}); }},
        {"lostfound",
         [&] {
             // The entry is the one SetUp lists, so the same id now stands twice in one list while
             // its data file stays single.
             lf_list_.records.push_back(lf_record(10, 11));
             write_lf_list();
         }},
    };
    for (const Case &c : cases) {
        // Files left by the case before, such as a second data copy, would count as problems in
        // this one, so the store is removed first. SetUp assigns only the list's records, hence
        // the reset of the whole list object.
        fs::remove_all(root_);
        lf_list_ = hvcfflimage::List{};
        SetUp();
        c.breakit();
        hvtest::StoreReport r = hvtest::check_store(root_);
        // Comparing the total with the count under the rule catches side reports: one "data" and
        // one "lostfound" problem would give 2 against 1. The next check then asks for exactly
        // one.
        EXPECT_EQ(r.problems.size(), r.of(c.rule).size()) << r.text();
        EXPECT_EQ(r.of(c.rule).size(), 1u) << c.rule << "\n" << r.text();
    }
}

TEST(CloudCheck, TheServersStoreEqualsTheModel)
{
    cloudsrv::Store st;
    ASSERT_EQ(st.MakeFolder("/docs").status, 201);
    ASSERT_EQ(st.PutFile("/docs/a.txt", "alpha").status, 201);
    // In the model a path with no value is a folder, and a path with a string is a file holding
    // those bytes.
    const hvtest::CloudModel model{{"/docs", std::nullopt}, {"/docs/a.txt", "alpha"}};
    hvtest::StoreReport same;
    hvtest::check_cloud(st, model, &same);
    EXPECT_TRUE(same.ok()) << same.text();
    // Each model differs from the server's store in one place, so exactly one problem is expected:
    // other bytes, a path the model lacks, a path the store lacks, and a file where the model has
    // a folder.
    struct Case {
        hvtest::CloudModel model;
        const char *problem;
    } cases[] = {
        {{{"/docs", std::nullopt}, {"/docs/a.txt", "beta"}},
         "cloud: /docs/a.txt holds other bytes"},
        {{{"/docs", std::nullopt}}, "cloud: /docs/a.txt is not in the model"},
        {{{"/docs", std::nullopt}, {"/docs/a.txt", "alpha"}, {"/docs/b", std::nullopt}},
         "cloud: /docs/b is missing"},
        {{{"/docs", std::nullopt}, {"/docs/a.txt", std::nullopt}},
         "cloud: /docs/a.txt is a file, not a folder"},
    };
    for (const Case &c : cases) {
        hvtest::StoreReport r;
        hvtest::check_cloud(st, c.model, &r);
        ASSERT_EQ(r.problems.size(), 1u) << r.text();
        EXPECT_EQ(r.problems[0], c.problem);
    }
}

// ---- the crash driver on the user-log protocol ----

class UlogCrash : public ::testing::Test {
protected:
    // In the child: a store under the parent's folder, both journals, and
    // one REST upload through the protocol up to phase 1. 0 when every step
    // passed without meeting the point.
    static int upload_in_child(const std::string &base)
    {
        // Each step that fails returns its own number, 1 to 6, so that an unexpected exit status
        // printed by the test tells which step it was. The function is static, so the child needs
        // nothing from the fixture but the base path.
        hvmtest::McacheEnv env;
        if (env.start(base) != 0)
            return 1;
        hv_gctx->hvt_sectsz = hvjtest::S;
        hv_gctx->hvt_sb_version = 1;
        hv_fbuf_t *pfb = env.add(env.rootfb(), "plain", 101);
        if (pfb == nullptr)
            return 2;
        hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(cfgs);
        // Journal lengths are multiples of the sector size set above: 32 sectors for the user log
        // and 128 for the cloud log.
        cfgs[HV_JOURNAL_ULOG].jcfg_len = 32 * hvjtest::S;
        cfgs[HV_JOURNAL_CLOG].jcfg_len = 128 * hvjtest::S;
        hv_idmap_t *idmap = nullptr;
        if (hv_log_system_init(&idmap, cfgs, 1) != 0)
            return 3;
        hv_uflogpriv_t *p = hv_uflog_priv_alloc();
        p->ufp_priv.p_typ = HV_LOG_UPLOAD_FILE;
        hv_uflog_t *uf = &p->ufp_uf;
        uf->uf_type = HV_REST_UPLOAD;
        uf->uf_paths.hvp_orig = strdup("/plain/crash.txt");
        uf->uf_paths.hvp_canon = strdup("/plain/crash.txt");
        uf->uf_mvin = hv_mimo_get(10);
        uf->uf_mvin->m_pfid = pfb->fb_fid;
        hv_log_typhdr_t th{};
        // 17 is the length of "/plain/crash.txt", 16 characters, with its terminator; the 10 given
        // to hv_mimo_get is "crash.txt" counted the same way. The order is fixed: reserve and
        // precommit, then add, which yields the id to flush, then the two postcommit phases.
        if (hv_ulog_reserve(&p->ufp_priv, 17, &th) != 0 || hv_ulog_precommit(&p->ufp_priv) != 0)
            return 4;
        ov_u64 id = 0;
        if (hv_ulog_add(&p->ufp_priv, &th, &id) != 0 || hv_ulog_idflush(id) != 0)
            return 5;
        int reason = 0;
        if (hv_ulog_postcommit_phase0(&p->ufp_priv, &reason) != 0)
            return 6;
        hv_ulog_postcommit_phase1(&p->ufp_priv);
        return 0;
    }
    std::string store_of(const std::string &base)
    {
        // The child chooses its own folder under base, so the parent looks for the subfolder that
        // contains "store". The callers use a new base for each run; with several stores there,
        // the first one in directory order would be returned.
        for (const auto &e : fs::directory_iterator(base))
            if (fs::exists(e.path() / "store"))
                return (e.path() / "store").string();
        return "";
    }
    // Whether the user log holds the upload's record.
    static bool ulog_has_upload(const std::string &root)
    {
        // Reads the log from disk through a reader of its own, so it sees what the ended child
        // left in the file and not any state in memory. A log that cannot be opened counts as not
        // holding the record.
        std::string f = root + "/" + HV_MDFS + "/" + HV_ULOG_NAME;
        hv_jlogread_t *r = hvj_open(f.c_str(), HV_JOURNAL_TYPE_ULOG);
        if (r == nullptr)
            return false;
        bool found = false;
        if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0)) {
            while (hv_jrechdr_t *h = hvj_iter_next(it)) {
                ov_u32 typ;
                // The record type is the first four bytes after the record header. Copying them
                // out avoids reading through a pointer that may not be aligned for the type.
                memcpy(&typ, reinterpret_cast<const ov_u8 *>(h) + sizeof(*h), sizeof(typ));
                found = found || typ == HV_LOG_UPLOAD_FILE;
            }
            hvj_iter_close(it);
        }
        hvj_close(r);
        return found;
    }
};

TEST_F(UlogCrash, EachPointEndsTheChildThereAndLeavesACleanStore)
{
    struct Case {
        const char *point;
        bool record;  // the record is durable by then
    } cases[] = {{HV_CP_ULOG_ADDED, false}, {HV_CP_ULOG_LOCAL, true}, {HV_CP_ULOG_PHASE1, true}};
    for (const Case &c : cases) {
        hvtest::TempDir base;
        std::string b = base.path();
        // The path is captured by value, and the child's store lies in the parent's temporary
        // folder, so it outlives the child and can be checked below. The folder goes away with
        // base at the end of the iteration.
        hvtest::CrashRun run = hvtest::run_to_crash(c.point, [b] { return upload_in_child(b); });
        EXPECT_TRUE(run.crashed) << c.point << " exit " << run.exit_status << " signal "
                                 << run.signal;
        std::string root = store_of(b);
        ASSERT_FALSE(root.empty());
        hvtest::StoreReport r = hvtest::check_store(root);
        EXPECT_TRUE(r.of("journal").empty()) << c.point << "\n" << r.text();
        EXPECT_TRUE(r.of("cffl").empty()) << c.point << "\n" << r.text();
        EXPECT_TRUE(r.of("data").empty()) << c.point << "\n" << r.text();
        // Nothing is asserted for the first point: it lies before the flush, so the log may hold
        // the record or not. From HV_CP_ULOG_LOCAL on, the flush has returned and the record has
        // to be there.
        if (c.record) {
            EXPECT_TRUE(ulog_has_upload(root)) << c.point;
        }
    }
}

TEST_F(UlogCrash, APointNotReachedLetsTheChildFinish)
{
    hvtest::TempDir base;
    std::string b = base.path();
    // The child's work ends after phase 1 and pushes nothing, so the push-done point is not passed
    // and the function returns 0.
    hvtest::CrashRun run =
        hvtest::run_to_crash(HV_CP_PUSH_PUSHDONE, [b] { return upload_in_child(b); });
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exit_status, 0);
    // The second passage of a point: one upload passes it once.
    run = hvtest::run_to_crash(
        HV_CP_ULOG_ADDED, [b] { return upload_in_child(b); }, 2);
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exit_status, 0);
}

}  // namespace

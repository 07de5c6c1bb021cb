// Uploads whose data the cloud does not take (lost+found, the local
// namespace, the SNS store), the vain upload, uploads that newer ones
// supersede, and the placements run again as the start-up replay runs them
// after a crash at each of their steps.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "hv_bmap.h"
#include "hv_cffl_api.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "hv_renpush.h"
#include "hv_storecheck.h"
#include "hv_testhost.h"
#include "hv_testhost_file.h"
#include "hv_ufpipe.h"
#include "hv_ufplace.h"
#include "ov_sys.h"

namespace {

using hvptest::test_id;

std::string area_file(const char *area, const cfs_id_t &gid, const cfs_id_t &eid)
{
    char dp[HV_DATAPATH_BUFSZ];
    return std::string(area) + "/" + hv_datapath(dp, &gid, &eid);
}
bool exists(const std::string &f)
{
    struct stat st;
    return ::stat(f.c_str(), &st) == 0;
}

class UfPlace : public hvptest::UfPipe {
protected:
    void SetUp() override
    {
        // The placements tell their decisions in DEBUG lines; set before
        // any worker starts.
        saved_debug_ = ov_debug;
        ov_debug = 2;
        UfPipe::SetUp();
        hvtest::use_rcvry_xattrs(host_);
        ASSERT_EQ(hv_bmap_init(), 0);
        lf_ = env_.add(env_.rootfb(), "lost+found", 5, HV_FB_NEVER_CLOUD, nullptr, true);
        ASSERT_NE(lf_, nullptr);
        hv_gctx->hvt_lf_fb = lf_;
        list(lf_, {});
    }
    void TearDown() override
    {
        if (HasFailure())
            printf("%s\n", log_.text().c_str()), fflush(stdout);
        hv_gctx->hvt_lf_fb = nullptr;
        UfPipe::TearDown();
        hv_bmap_deinit(false);
        ov_debug = saved_debug_;
    }
    // How often lost+found's root list names `gid`.
    int lf_listed(const cfs_id_t &gid)
    {
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, HV_CFFL_FILE), 0);
        int n = 0;
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            n += hv_cfs_id_compare(&c->mp_id, &gid) == 0;
        hv_free_cffl(&cf);
        return n;
    }
    // The name lost+found's root list gives `gid`; empty when it lists none.
    std::string lf_name(const cfs_id_t &gid)
    {
        cfs_cffl_t *cf = nullptr;
        EXPECT_EQ(hv_get_cffl_from_disk(hv_gctx->hvt_lf_mdfs_fd, "/", &cf, HV_CFFL_FILE), 0);
        std::string name;
        for (cfs_path_t *c = cf ? hv_get_first_cfp(cf) : nullptr; c; c = hv_get_next_cfp(cf, c))
            if (hv_cfs_id_compare(&c->mp_id, &gid) == 0)
                name = c->mp_name;
        hv_free_cffl(&cf);
        return name;
    }
    // The areas that hold the version (gid, eid).
    std::vector<std::string> where(const cfs_id_t &gid, const cfs_id_t &eid)
    {
        std::vector<std::string> out;
        const std::pair<const char *, const char *> areas[] = {
            {"transient", hv_gctx->hvt_transient},
            {"dcfs", hv_gctx->hvt_dcfs},
            {"lns", hv_gctx->hvt_lns},
            {"sns", hv_gctx->hvt_sns},
            {"lf", hv_gctx->hvt_lf_dcfs}};
        for (const auto &[name, dir] : areas)
            if (exists(area_file(dir, gid, eid)))
                out.push_back(name);
        return out;
    }
    // The recovery record a namespace operation leaves on a staged file.
    void stage_rcvry(const cfs_id_t &gid, const cfs_id_t &eid, const std::string &path)
    {
        hv_rcvry_xattr_t x{};
        x.rcvry_pfid = plain_->fb_fid;
        x.rcvry_gid = gid;
        x.rcvry_eid = eid;
        x.rcvry_gstate = 1;
        x.rcvry_path = const_cast<char *>(path.c_str());
        ASSERT_EQ(hvtest::write_rcvry(area_file(hv_gctx->hvt_transient, gid, eid), x), 0);
    }
    hv_rcvry_xattr_t rcvry_in(const char *area, const cfs_id_t &gid, const cfs_id_t &eid)
    {
        hv_rcvry_xattr_t x{};
        EXPECT_EQ(hvtest::read_rcvry(area_file(area, gid, eid), &x), 0);
        free(x.rcvry_path);
        x.rcvry_path = nullptr;
        return x;
    }
    // One committed upload taken off PUTXNQ, as the start-up replay or a
    // test drives its post-push itself.
    hv_txn_t *taken(const std::string &name, ov_u64 n, const std::string &bytes = "data")
    {
        commit(name, bytes, n);
        stage_rcvry(test_id(1000 + n), test_id(2000 + n), "/plain/" + name);
        gather();
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        hv_txn_t *t = hv_txnq_first_element(&hv_gctx->hvt_putxnq);
        hv_txnq_remove_element(&hv_gctx->hvt_putxnq, t);
        return t;
    }
    hvtest::StoreReport store_check() { return hvtest::check_store(env_.store()); }

    hv_fbuf_t *lf_ = nullptr;
    decltype(ov_debug) saved_debug_{};
};

TEST_F(UfPlace, AnUploadUnderLostFoundIsListedThereOnceWithoutARequest)
{
    pool(8);
    commit("kept.txt", "orphan bytes", 1, lf_);
    gather();
    EXPECT_EQ(hv_clog_do_upload_file(), (ov_u32)HV_PUSH_LOSTFOUND);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(lf_listed(test_id(1001)), 1);
    EXPECT_EQ(where(test_id(1001), test_id(2001)), std::vector<std::string>{"lf"});
    {
        ov::LockGuard g(&lf_->fb_lock);
        EXPECT_EQ(lf_->fb_holdcnt, 0u);
    }
    EXPECT_TRUE(log_.has("getting moved to lost+found as ancestor is in lost+found"));
    const hvtest::StoreReport rep = store_check();
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
}

// Two files of one name in two folders, both refused: each keeps its bytes
// in lost+found, whose root lists each once under its id.
TEST_F(UfPlace, AFileTheCloudRefusesKeepsItsBytesInLostFound)
{
    pool(8);
    auto o = srv_->store().MakeFolder("/other");
    ASSERT_EQ(o.status, 201);
    cfs_id_t ofid{};
    ASSERT_EQ(ov_uuid_parse(o.node.id.c_str(), ofid.id), 0);
    hv_fbuf_t *other = env_.add(env_.rootfb(), "other", 102, 0, &ofid, true);
    ASSERT_NE(other, nullptr);
    commit("refused.txt", "not wanted", 1);
    commit("refused.txt", "not wanted either", 2, other);
    gather();
    const std::vector<ov_u64> ids = queued_ids();
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "", 403, 2));
    const ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_GE(rc, (ov_u32)HV_PUSH_CANCEL_MIN);
    EXPECT_LE(rc, (ov_u32)HV_PUSH_CANCEL_MAX);
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_FALSE(srv_->store().Find("/plain/refused.txt"));
    EXPECT_FALSE(srv_->store().Find("/other/refused.txt"));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(holds(), 0u);
    EXPECT_EQ(pushdones(), ids);
    // Listed once each in lost+found's root, by id, the bytes there and
    // nowhere else.
    const std::pair<ov_u64, const char *> files[] = {{1, "not wanted"}, {2, "not wanted either"}};
    for (const auto &[n, bytes] : files) {
        const cfs_id_t g = test_id(1000 + n), e = test_id(2000 + n);
        EXPECT_EQ(lf_listed(g), 1);
        char gt[HV_UUID_STRLEN + 1];
        EXPECT_EQ(lf_name(g), hv_cfs_id_tostr(&g, gt));
        EXPECT_EQ(where(g, e), std::vector<std::string>{"lf"});
        std::ifstream in(area_file(hv_gctx->hvt_lf_dcfs, g, e));
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, bytes);
    }
    EXPECT_TRUE(log_.has("refused by the cloud"));
    const hvtest::StoreReport rep = store_check();
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
}

// A refused upload drops its move-in while a later rename of the file,
// pushed after it, still continues that record: the rename's move-out found
// the file there and points at it as its origin, and the rename's move-in
// points at the move-out. The move-out lets the dropped record go; the
// rename, pushed next, finds no origin to drop and leaves the folder as it
// is. Refused by the cloud and given up by the pipeline alike.
TEST_F(UfPlace, ARefusedUploadLeavesNoLaterRenamePointingAtItsMoveIn)
{
    const std::pair<const char *, ov_u32> refusals[] = {
        {"refused", HV_PUSH_CANCEL_MIN},
        {"lost+found", HV_PUSH_LOSTFOUND},
    };
    ov_u64 n = 1;
    for (const auto &[what, rc] : refusals) {
        SCOPED_TRACE(what);
        hv_txn_t *t = taken("report" + std::to_string(n) + ".docx", n);
        hv_mimo_t *m = t->tx_mvin;
        const cfs_id_t g = m->m_cfp->mp_id, e = m->m_cfp->mp_rev;
        // The later rename's records, as its lookup and log step leave them.
        hv_mimo_t *out = hv_mimo_get(strlen(m->m_cfp->mp_name) + 1);
        hv_mimo_t *in = hv_mimo_get(sizeof("renamed.docx"));
        hv_mimo_convert(out, m);
        out->m_flags |= HV_MIMO_RENAME_OUT;
        out->m_utxid = m->m_utxid + 1;
        out->m_from = m;
        hv_mimo_convert(in, out);
        hv_nslog_set_name(in, "renamed.docx");
        in->m_flags |= HV_MIMO_RENAME_IN;
        in->m_utxid = out->m_utxid;
        in->m_from = out;
        {
            ov::LockGuard gl(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, out);
            hv_mimo_add_mvin(plain_, in);
        }
        const cfs_id_t pfid = m->m_pfid;
        bool npc = false, reinc = false;
        EXPECT_EQ(
            hv_clog_uf_process_pushdone(t, nullptr, nullptr, &pfid, &npc, &reinc, nullptr, rc), rc)
            << log_.text();
        EXPECT_EQ(where(g, e), std::vector<std::string>{"lf"});
        ASSERT_EQ(out->m_from, nullptr);
        EXPECT_EQ(in->m_from, out);
        hv_clog_rf_drop_lns_origin(out);
        {
            ov::LockGuard gl(&plain_->fb_lock);
            EXPECT_EQ(plain_->fb_mimo.m_count, 2u);
            EXPECT_EQ(plain_->fb_mvout.m_count, 1u);
            EXPECT_EQ(plain_->fb_mvin.m_count, 1u);
            hv_mimo_remove_mvin(plain_, in);
            hv_mimo_remove_mvout(plain_, out);
        }
        hv_mimo_put(in);
        hv_mimo_put(out);
        n++;
    }
}

TEST_F(UfPlace, AnUploadUnderATemporaryNameStaysInTheLocalNamespace)
{
    pool(8);
    const ov_s32 before = hv_gctx->hvt_lnscnt;
    commit_as("~tmp.txt", "local only", 1, nullptr,
              [](hv_logpriv_t *, hv_uflog_t *, hv_mimo_t *m) { m->m_flags |= HV_MIMO_TMPFILE; });
    stage_rcvry(test_id(1001), test_id(2001), "/plain/~tmp.txt");
    gather();
    EXPECT_EQ(hv_clog_do_upload_file(), (ov_u32)HV_PUSH_LNS);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(holds(), 0u);
    EXPECT_EQ(where(test_id(1001), test_id(2001)), std::vector<std::string>{"lns"});
    const hv_rcvry_xattr_t x = rcvry_in(hv_gctx->hvt_lns, test_id(1001), test_id(2001));
    EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_LNS);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, before + 1);
}

TEST_F(UfPlace, AnSnsResultMovesTheFileToTheSnsStore)
{
    const ov_s32 before = hv_gctx->hvt_snscnt;
    hv_txn_t *t = taken("shared.txt", 1);
    const ov_u64 id = t->tx_id;
    bool npc = false;
    EXPECT_EQ(hv_clog_uf_postpush(t, nullptr, nullptr, nullptr, &npc, nullptr, HV_PUSH_SNS),
              (ov_u32)HV_PUSH_SNS);
    EXPECT_EQ(where(test_id(1001), test_id(2001)), std::vector<std::string>{"sns"});
    EXPECT_EQ(rcvry_in(hv_gctx->hvt_sns, test_id(1001), test_id(2001)).rcvry_gstate,
              (ov_u32)HV_MSTATE_SNS);
    EXPECT_EQ(hv_gctx->hvt_snscnt, before + 1);
    const cfs_id_t g = test_id(1001);
    EXPECT_EQ(pushdones(), std::vector<ov_u64>{id});
    // The move-in stays on the folder, pushed to the SNS store.
    ov::LockGuard gl(&plain_->fb_lock);
    bool found = false;
    for (hv_mimo_t *m = plain_->fb_mvin.m_ftnext; m != hv_mimohd_node(&plain_->fb_mvin);
         m = m->m_ftnext)
        if (hv_cfs_id_compare(&m->m_cfp->mp_id, &g) == 0)
            found = m->m_state == HV_MSTATE_SNS;
    EXPECT_TRUE(found);
}

// A replayed transaction whose data already reached its area completes
// without moving it and takes the caching type from where the data lies.
TEST_F(UfPlace, AReplayedPlacementFindsItsMoveDone)
{
    struct Case {
        ov_u32 code;
        int (*place)(hv_txn_t *);
        const char *area;
        const char *where;
    } cases[] = {{HV_PUSH_SNS, hv_clog_uf_sns_push, hv_gctx->hvt_sns, "sns"},
                 {HV_PUSH_LNS, hv_clog_uf_lns_push, hv_gctx->hvt_lns, "lns"},
                 {HV_PUSH_LOSTFOUND, hv_clog_uf_lf_push, hv_gctx->hvt_lf_dcfs, "lf"}};
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const cfs_id_t g = test_id(1000 + n), e = test_id(2000 + n);
        hv_txn_t *t = taken("r" + std::to_string(n) + ".txt", n);
        const std::string from = area_file(hv_gctx->hvt_transient, g, e);
        const std::string to = area_file(c.area, g, e);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
        if (c.code == HV_PUSH_LOSTFOUND) {
            // The list names it: the append comes before the move.
            int dfd = ov_open(hv_gctx->hvt_lf_mdfs, O_RDONLY | O_DIRECTORY);
            ASSERT_EQ(hv_append_cffl_cfp(dfd, t->tx_mvin->m_cfp, 0), 0);
            ov_close(dfd);
        }
        t->tx_flags |= HV_TXN_REPLAYED;
        t->tx_mvin->m_ctyp = HV_CTYP_NONE;
        EXPECT_EQ(c.place(t), 0);
        EXPECT_EQ(t->tx_mvin->m_ctyp, (ov_u32)HV_CTYP_FULL);
        EXPECT_EQ(where(g, e), std::vector<std::string>{c.where});
        EXPECT_TRUE(log_.has("from replay already moved the file"));
        bool npc = false, reinc = false;
        EXPECT_EQ(hv_clog_uf_process_pushdone(t, nullptr, nullptr, nullptr, &npc, &reinc, nullptr,
                                              c.code),
                  c.code);
        EXPECT_EQ(where(g, e), std::vector<std::string>{c.where});
        n++;
    }
    EXPECT_EQ(lf_listed(test_id(1003)), 1);
    const hvtest::StoreReport rep = store_check();
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
}

// A replayed upload of a temporary name whose file is in neither the local
// namespace nor the transient area: a later rename that took the file out of
// the local namespace explains it (the placement is done), nothing else
// does (the lookup's error). Each runs in a child bounded by an alarm, as a
// placement that locked its own parent twice would never come back.
using UfPlaceDeathTest = UfPlace;

TEST_F(UfPlaceDeathTest, AReplayedLocalPlacementWhoseFileLeftBothAreasEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool renamed_out;
        int want;
    } cases[] = {{true, 0}, {false, ENOENT}};
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.renamed_out ? "renamed out of the local namespace" : "nowhere");
        commit_as(
            "~t" + std::to_string(n) + ".tmp", "local only", n, nullptr,
            [](hv_logpriv_t *, hv_uflog_t *, hv_mimo_t *m) { m->m_flags |= HV_MIMO_TMPFILE; });
        std::vector<hv_txn_t *> txns = gather(false);
        ASSERT_EQ(txns.size(), 1u);
        hv_txn_t *t = txns[0];
        const cfs_id_t g = test_id(1000 + n), e = test_id(2000 + n);
        // The later rename took the file to a cloud name and its data along.
        ASSERT_EQ(::unlink(area_file(hv_gctx->hvt_transient, g, e).c_str()), 0);
        hv_mimo_t *out = nullptr, *in = nullptr;
        hv_txn_t later{};
        if (c.renamed_out) {
            out = hv_mimo_get(8);
            out->m_cfp->mp_flags = HV_CFP_FILE;
            out->m_cfp->mp_id = g;
            out->m_cfp->mp_rev = e;
            snprintf(out->m_cfp->mp_name, 8, "~t.tmp");
            out->m_pfid = plain_->fb_fid;
            out->m_flags = HV_MIMO_RENAME_OUT;
            out->m_utxid = 99;
            in = hv_mimo_get(8);
            in->m_flags = HV_MIMO_LNS_TO_CNS;
            later.tx_mvin = in;
            out->m_cltxnp = &later;
            ov::LockGuard lg(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, out);
        }
        t->tx_flags |= HV_TXN_REPLAYED;
        EXPECT_EXIT(
            {
                alarm(20);
                _exit(hv_clog_uf_lns_push(t) == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        if (c.renamed_out) {
            {
                ov::LockGuard lg(&plain_->fb_lock);
                hv_mimo_remove_mvout(plain_, out);
            }
            hv_mimo_put(out);
            hv_mimo_put(in);
        }
        {
            ov::LockGuard lg(&plain_->fb_lock);
            hv_clog_drop_mimo(t, plain_, t->tx_mvin);
        }
        hv_clog_txdone(t, &plain_->fb_fid, nullptr);
        n++;
    }
}

// A push-done whose parent left the cache meanwhile (its records with it)
// has nothing left to show the file in: the cloud holds it, the record and
// the staged copy go, the transaction completes. The same for a vain upload.
TEST_F(UfPlace, APushDoneWhoseParentLeftTheCacheLetsTheRecordGo)
{
    for (bool vain : {false, true}) {
        SCOPED_TRACE(vain ? "vain upload" : "upload");
        const ov_u64 n = vain ? 2 : 1;
        hv_txn_t *t = taken("away" + std::to_string(n) + ".txt", n);
        hv_mimo_t *m = t->tx_mvin;
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvin(plain_, m);
        }
        m->m_pfid = test_id(9900 + n);
        const cfs_id_t ng = test_id(5000 + n), ne = test_id(6000 + n);
        const cfs_id_t np = m->m_pfid;
        bool npc = false, reinc = false;
        const ov_u32 rc = vain ? hv_clog_ufv_process_pushdone(t, &np, &ng, &ne, HV_PUSH_SUCCESS)
                               : hv_clog_uf_process_pushdone(t, &ng, &ne, &np, &npc, &reinc,
                                                             nullptr, HV_PUSH_SUCCESS);
        EXPECT_EQ(rc, (ov_u32)HV_PUSH_SUCCESS) << log_.text();
        EXPECT_TRUE(t->tx_flags & HV_TXN_COMPLETED);
        EXPECT_FALSE(t->tx_flags & HV_TXN_PDFAILED);
        EXPECT_EQ(t->tx_mcount.load(), 0u);
    }
}

TEST_F(UfPlace, AVainUploadStaysCachedUnderItsPreviousEntryWithoutARequest)
{
    pool(8);
    commit_as("same.txt", "unchanged", 1, nullptr,
              [](hv_logpriv_t *lp, hv_uflog_t *, hv_mimo_t *m) {
                  lp->p_typ = HV_LOG_UPLOAD_FILE_VAIN;
                  m->m_pveid = test_id(3001);
              });
    std::vector<hv_txn_t *> txns = gather(false);
    ASSERT_EQ(txns.size(), 1u);
    const ov_u64 id = txns[0]->tx_id;
    hv_txstat_t st{};
    EXPECT_EQ(hv_clog_do_process(txns[0], &st), (ov_u32)HV_PUSH_SUCCESS);
    EXPECT_TRUE(uploads().empty());
    EXPECT_STREQ(hv_api_lctx.ctx_cfs.cfs_req[0].req_id, "None");
    EXPECT_EQ(hv_api_lctx.ctx_cfs.cfs_req[0].req_res.res_rcode, (ov_u32)HV_PUSH_SUCCESS);
    const std::vector<std::pair<ov_u32, ov_u64>> want{{HV_LOG_UPLOAD_FILE_VAIN, id}};
    EXPECT_EQ(pushdone_types(), want);
    const cfs_id_t g = test_id(1001), pv = test_id(3001);
    EXPECT_EQ(where(g, pv), std::vector<std::string>{"dcfs"});
    EXPECT_EQ(hv_rfloc_getloc(&g, &pv), HV_RFLOC_DCFS);
}

TEST_F(UfPlace, AReplayedVainUploadWhoseTransientFileIsGoneCompletes)
{
    commit_as("gone.txt", "unchanged", 1, nullptr,
              [](hv_logpriv_t *lp, hv_uflog_t *, hv_mimo_t *m) {
                  lp->p_typ = HV_LOG_UPLOAD_FILE_VAIN;
                  m->m_pveid = test_id(3001);
              });
    std::vector<hv_txn_t *> txns = gather(false);
    ASSERT_EQ(txns.size(), 1u);
    ASSERT_EQ(::unlink(area_file(hv_gctx->hvt_transient, test_id(1001), test_id(2001)).c_str()), 0);
    txns[0]->tx_flags |= HV_TXN_REPLAYED;
    EXPECT_EQ(hv_clog_do_uploadv_file(txns[0]), (ov_u32)HV_PUSH_SUCCESS);
    EXPECT_FALSE(log_.has("Failed to move file"));
}

// Each placement stopped after each of its steps, then run again as the
// start-up replay runs it: it completes, the data in exactly one area and
// lost+found listing the file once.
TEST_F(UfPlace, APlacementCutShortAtAnyStepCompletesWhenReplayed)
{
    struct Case {
        ov_u32 code;
        const char *point;
        const char *area;
    } cases[] = {
        {HV_PUSH_SUCCESS, HV_CP_PUSH_PUSHDONE, "dcfs"},
        {HV_PUSH_SUCCESS, hv_datafs_mv_crash_points[0], "dcfs"},
        {HV_PUSH_SUCCESS, hv_datafs_mv_crash_points[1], "dcfs"},
        {HV_PUSH_SUCCESS, hv_datafs_mv_crash_points[2], "dcfs"},
        {HV_PUSH_SUCCESS, hv_datafs_mv_crash_points[3], "dcfs"},
        {HV_PUSH_SUCCESS, HV_CP_PUSH_INPD, "dcfs"},
        {HV_PUSH_LOSTFOUND, HV_CP_PUSH_PUSHDONE, "lf"},
        {HV_PUSH_LOSTFOUND, HV_CP_UF_LF_LISTED, "lf"},
        {0x5000 + 13, HV_CP_UF_LF_LISTED, "lf"},
        {HV_PUSH_LNS, HV_CP_PUSH_PUSHDONE, "lns"},
        {HV_PUSH_LNS, HV_CP_UF_XATTR_SET, "lns"},
        {HV_PUSH_SNS, HV_CP_PUSH_PUSHDONE, "sns"},
        {HV_PUSH_SNS, HV_CP_UF_XATTR_SET, "sns"},
    };
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.code));
        hv_txn_t *t = taken("c" + std::to_string(n) + ".txt", n);
        const cfs_id_t og = test_id(1000 + n), oe = test_id(2000 + n);
        const cfs_id_t ng = test_id(5000 + n), ne = test_id(6000 + n);
        const cfs_id_t npfid = plain_->fb_fid;
        const bool cloud = c.code == HV_PUSH_SUCCESS;
        bool npc = false;
        ov_crash_arm(c.point, EIO);
        const ov_u32 first = hv_clog_uf_postpush(t, cloud ? &ng : nullptr, cloud ? &ne : nullptr,
                                                 cloud ? &npfid : nullptr, &npc, nullptr, c.code);
        ov_fault_reset();
        const bool after_pushdone = strcmp(c.point, HV_CP_PUSH_PUSHDONE) == 0;
        EXPECT_EQ(first, after_pushdone ? (ov_u32)HV_PUSH_RETRY : (ov_u32)HV_PUSH_PDFAILED);
        ASSERT_EQ(t->tx_mcount.load(), 1u) << "not completed";
        t->tx_flags |= HV_TXN_REPLAYED;
        bool reinc = false;
        EXPECT_EQ(hv_clog_uf_process_pushdone(t, cloud ? &ng : nullptr, cloud ? &ne : nullptr,
                                              cloud ? &npfid : nullptr, &npc, &reinc, nullptr,
                                              c.code),
                  c.code);
        EXPECT_EQ(cloud ? where(ng, ne) : where(og, oe), std::vector<std::string>{c.area});
        if (strcmp(c.area, "lf") == 0) {
            EXPECT_EQ(lf_listed(og), 1);
        }
        refresh();
        n++;
    }
    const hvtest::StoreReport rep = store_check();
    EXPECT_TRUE(rep.of("lostfound").empty()) << rep.text();
    EXPECT_TRUE(rep.of("data").empty()) << rep.text();
    EXPECT_TRUE(rep.of("cffl").empty()) << rep.text();
}

// The parent id the cloud answers every upload with, when set.
cfs_id_t g_newpfid{};
void answers_new_parent(hv_api_ctx *ctx, hv_opinfo *oi, hv_ufop *op)
{
    hvptest::watched(ctx, oi, op);
    if (!hv_cfs_id_is_null(&g_newpfid) && op->ufop_out.ufo_newpfid != nullptr &&
        hv_last_rcode(ctx->ctx_cfs.cfs_req) == HV_PUSH_SUCCESS)
        *op->ufop_out.ufo_newpfid = g_newpfid;
}

// The cloud answers a folder's uploads with a new id for the folder: the
// push-done renumbers the cached folder, finds the new id cached already (the
// holds go over to that folder) or deleted here. Either way every hold the
// batch took, also one of an upload parked behind the first, is released on
// the folder that carries it, and a later superseded upload that is first on
// the queue completes at once.
TEST_F(UfPlace, HoldsAreReleasedWhereAParentsNewIdPutThem)
{
    pool(8);
    // A renumbered folder's old list goes to the purgatory.
    hv_fbuf_t *purg = env_.add(env_.rootfb(), "purgatory", 4, HV_FB_PURGATORY, nullptr, true);
    ASSERT_NE(purg, nullptr);
    hv_gctx->hvt_purge_fb = purg;
    struct Case {
        const char *name;
        bool cached, deleted;
        const char *logged;
    } cases[] = {{"renumbered", false, false, "successful."},
                 {"cached", true, false, "already deleted"},
                 {"deleted", true, true, "belongs to folder in purgatory"}};
    ov_u64 n = 10;
    ov_u64 ino = 300;
    std::vector<hv_fbuf_t *> folders;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto made = [&](const std::string &name, bool cache) -> std::pair<cfs_id_t, hv_fbuf_t *> {
            auto f = srv_->store().MakeFolder("/" + name);
            EXPECT_EQ(f.status, 201);
            cfs_id_t fid{};
            EXPECT_EQ(ov_uuid_parse(f.node.id.c_str(), fid.id), 0);
            hv_fbuf_t *fb =
                cache ? env_.add(env_.rootfb(), name.c_str(), ino++, 0, &fid, true) : nullptr;
            if (fb != nullptr) {
                list(fb, {});
                folders.push_back(fb);
            }
            return {fid, fb};
        };
        hv_fbuf_t *src = made(std::string("src-") + c.name, true).second;
        auto [nfid, target] = made(std::string("new-") + c.name, c.cached);
        ASSERT_NE(src, nullptr);
        const cfs_id_t old = src->fb_fid;
        if (c.deleted)
            target->fb_flags.fetch_or(HV_FB_USER_DELETED);
        g_newpfid = nfid;
        hv_host.HvPushUploadFileCFS_C = answers_new_parent;
        // One pushed while the superseded x.txt parks behind it.
        cloudsrv::Fault slow;
        slow.method = "POST";
        slow.times = -1;
        slow.delay = std::chrono::milliseconds(100);
        srv_->AddFault(slow);
        commit("a.txt", "alpha", n, src);
        commit("x.txt", "first", n + 1, src);
        commit_as("x.txt", "second", n + 2, src, [&](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *m) {
            uf->uf_gid = test_id(1000 + n + 1);
            m->m_pveid = test_id(2000 + n + 1);
        });
        n += 3;
        gather();
        EXPECT_FALSE(hv_push_is_retry(hv_clog_do_upload_file()));
        srv_->ClearFaults();
        EXPECT_EQ(pending(), 0u);
        EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        EXPECT_TRUE(log_.has("got reduced as it got newer upload."));
        hv_fbuf_t *under_new = hv_getfb_byfid(&nfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                              __FILE_NAME__, __LINE__);
        if (under_new != nullptr)
            hv_putfb(under_new, __FILE_NAME__, __LINE__);
        EXPECT_EQ(under_new, c.cached ? target : src);
        EXPECT_EQ(hv_cfs_id_compare(&src->fb_fid, c.cached ? &old : &nfid), 0);
        for (hv_fbuf_t *fb : {src, target}) {
            if (fb == nullptr)
                continue;
            ov::LockGuard g(&fb->fb_lock);
            EXPECT_EQ(fb->fb_holdcnt, 0u) << fb->fb_path;
        }
        if (c.deleted) {
            target->fb_flags.fetch_and(~HV_FB_USER_DELETED);
            continue;
        }
        // The folder that took the holds gets a superseded upload first.
        g_newpfid = cfs_id_t{};
        hv_fbuf_t *into = c.cached ? target : src;
        commit("y.txt", "first", n, into);
        commit_as("y.txt", "second", n + 1, into,
                  [&](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *m) {
                      uf->uf_gid = test_id(1000 + n);
                      m->m_pveid = test_id(2000 + n);
                  });
        n += 2;
        gather();
        EXPECT_FALSE(hv_push_is_retry(hv_clog_do_upload_file()));
        EXPECT_EQ(pending(), 0u);
        ov::LockGuard g(&into->fb_lock);
        EXPECT_EQ(into->fb_holdcnt, 0u);
    }
    for (hv_fbuf_t *fb : folders) {
        ov::LockGuard g(&fb->fb_lock);
        hv_purge_mimo_refresh(fb, HV_MIMO_DROP_ALL);
    }
    hv_gctx->hvt_purge_fb = nullptr;
}

TEST_F(UfPlace, AnUploadThatANewerOneSupersedesCompletesBehindItsPredecessor)
{
    pool(8);
    cloudsrv::Fault slow;
    slow.method = "POST";
    slow.times = -1;
    slow.delay = std::chrono::milliseconds(200);
    srv_->AddFault(slow);
    commit("a.txt", "alpha", 1);
    commit("x.txt", "first", 2);
    commit_as("x.txt", "second", 3, nullptr, [](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *m) {
        uf->uf_gid = test_id(1002);
        m->m_pveid = test_id(2002);
    });
    gather();
    const std::vector<ov_u64> ids = queued_ids();
    ASSERT_EQ(ids.size(), 3u);
    const ov_u32 rc = hv_clog_do_upload_file();
    EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
    // The first version of x.txt never reached the cloud: its PUSHDONE
    // says it retired without a push, once a.txt, in flight before it, had
    // completed.
    EXPECT_TRUE(log_.has("got reduced as it got newer upload."));
    EXPECT_EQ(uploads().size(), 2u);
    auto x = srv_->store().Find("/plain/x.txt");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->data, "second");
    EXPECT_EQ(pushdones(), (std::vector<ov_u64>{ids[0], ids[2]}));
    EXPECT_EQ(pushdones(true), (std::vector<ov_u64>{ids[1]}));
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(holds(), 0u);
}

// An upload reduced while one before it in the same folder was in flight
// waits parked behind it; when that one's push is reset, both go back to
// PUTXNQ. The next batch completes the reduced one as reduced, behind its
// predecessor and without a request, whatever reduced it.
class UfReducedBehindReset : public UfPlace {
protected:
    // a.txt, then x.txt reduced: superseded by a newer upload (`newer`), or
    // its data file gone.
    void run(bool newer)
    {
        pool(8);
        commit("a.txt", "alpha", 1);
        commit("x.txt", "first", 2);
        if (newer) {
            commit_as("x.txt", "second", 3, nullptr,
                      [](hv_logpriv_t *, hv_uflog_t *uf, hv_mimo_t *m) {
                          uf->uf_gid = test_id(1002);
                          m->m_pveid = test_id(2002);
                      });
        } else {
            ASSERT_EQ(
                ::unlink(area_file(hv_gctx->hvt_transient, test_id(1002), test_id(2002)).c_str()),
                0);
        }
        gather();
        const std::vector<ov_u64> ids = queued_ids();
        // Every upload of the first batch is reset before its answer.
        cloudsrv::Fault reset;
        reset.method = "POST";
        reset.times = -1;
        reset.action = cloudsrv::Fault::Action::ResetBeforeHeaders;
        srv_->AddFault(reset);
        ov_u32 rc = hv_clog_do_upload_file();
        EXPECT_TRUE(hv_push_is_retry(rc)) << std::hex << rc;
        EXPECT_EQ(queued_ids(), ids);
        EXPECT_EQ(holds(), 0u);
        srv_->ClearFaults();
        const size_t sent = uploads().size();
        rc = hv_clog_do_upload_file();
        EXPECT_FALSE(hv_push_is_retry(rc)) << std::hex << rc;
        EXPECT_EQ(pending(), 0u);
        EXPECT_EQ(holds(), 0u);
        // Only the uploads that were reset were sent again.
        EXPECT_EQ(uploads().size(), sent + (newer ? 2 : 1));
        EXPECT_TRUE(srv_->store().Find("/plain/a.txt"));
        auto x = srv_->store().Find("/plain/x.txt");
        if (newer) {
            ASSERT_TRUE(x);
            EXPECT_EQ(x->data, "second");
        } else {
            EXPECT_FALSE(x);
        }
        // x.txt's first version retired without a push, after a.txt.
        EXPECT_EQ(pushdones(true), (std::vector<ov_u64>{ids[1]}));
        std::vector<ov_u64> pushed{ids[0]};
        if (newer)
            pushed.push_back(ids[2]);
        EXPECT_EQ(pushdones(), pushed);
    }
};

TEST_F(UfReducedBehindReset, ASupersededUploadCompletesInTheNextBatch) { run(true); }

TEST_F(UfReducedBehindReset, AnUploadWhoseDataIsGoneCompletesInTheNextBatch) { run(false); }

TEST_F(UfPlace, AFileTheCloudStoredUnderAnotherNameTakesThatName)
{
    pool(8);
    ASSERT_NE(mkfile(plain_, "n.txt", test_id(1001), test_id(2001)), nullptr);
    commit("n.txt", "named", 1);
    gather();
    hv_mimo_t *m;
    {
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        m = hv_txnq_first_element(&hv_gctx->hvt_putxnq)->tx_mvin;
    }
    const cfs_id_t ng = test_id(7001), ne = test_id(7002);
    char gt[HV_UUID_STRLEN + 1], et[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&ng, gt);
    hv_cfs_id_tostr(&ne, et);
    cloudsrv::Fault ids = cloudsrv::Fault::Answer("POST", "", 201, 1);
    // The cloud kept the file under a name of its own and says so in its
    // answer.
    ids.body = std::string("{\"group_id\":\"") + gt + "\",\"entry_id\":\"" + et +
               "\",\"conflict_resolution_path\":\"/plain/n (1).txt\"}";
    srv_->AddFault(ids);
    EXPECT_EQ(hv_clog_do_upload_file(), (ov_u32)HV_PUSH_SUCCESS_NMCLASH);
    EXPECT_TRUE(m->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_STREQ(m->m_cfp->mp_name, "n (1).txt");
    EXPECT_EQ(where(ng, ne), std::vector<std::string>{"dcfs"});
    // The open file buffer follows the file to its cloud name.
    hv_gbuf_t *gb = hv_getgb_bygid(&ng, nullptr, 0, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(gb, nullptr);
    EXPECT_STREQ(gb->gb_path, "n (1).txt");
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    files_.push_back(ng);
}

TEST_F(UfPlace, AnEmptyFileOverAMovedOutCloudEntryCompletesLocally)
{
    pool(8);
    // The cloud entry of the same name, deleted earlier and still pending.
    const cfs_id_t g0 = test_id(8001), e0 = test_id(8002);
    hv_mimo_t *out = hv_mimo_get(strlen("e.txt") + 1);
    out->m_cfp->mp_flags = HV_CFP_FILE;
    out->m_cfp->mp_id = g0;
    out->m_cfp->mp_rev = e0;
    snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "e.txt");
    out->m_flags |= HV_MIMO_DELETE | HV_MIMO_CNS_OUT;
    out->m_state = HV_MSTATE_DCFS;
    out->m_pfid = plain_->fb_fid;
    out->m_utxid = 1;
    {
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_add_mvout(plain_, out);
    }
    commit_as("e.txt", "", 1, nullptr, [](hv_logpriv_t *, hv_uflog_t *, hv_mimo_t *m) {
        m->m_flags |= HV_MIMO_REPLACES_DEL;
    });
    gather();
    hv_mimo_t *m;
    {
        ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
        m = hv_txnq_first_element(&hv_gctx->hvt_putxnq)->tx_mvin;
    }
    EXPECT_EQ(hv_clog_do_upload_file(), (ov_u32)HV_PUSH_EMPTY_OVER_MVOUT);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(holds(), 0u);
    // The deleted entry's ids serve the new version: the new entry id maps
    // to the deleted entry's, which the moved-out record no longer holds.
    const cfs_id_t oe = test_id(2001);
    EXPECT_EQ(hv_eidmaps_stat(&g0, &oe, &e0), 0);
    EXPECT_EQ(m->m_flags & (HV_MIMO_REPLACES_DEL | HV_MIMO_PURGE_DATA),
              (ov_u32)(HV_MIMO_REPLACES_DEL | HV_MIMO_PURGE_DATA));
    ov::LockGuard g(&plain_->fb_lock);
    EXPECT_EQ(plain_->fb_mvout.m_count, 0u);
}

// A new file renamed later is carried by that rename and never sent under
// its first name. Made again under the name of a cloud file that a rename
// to a temporary name had taken out of the cloud namespace (a save keeping a
// backup), it is that cloud file's new version instead: sent, it replaces
// the file the user moved away, and the later rename moves it as a cloud
// file. Carried, it went up as a new file and the cloud kept the old one.
TEST_F(UfPlace, AFileMadeAgainOverABackedUpCloudFileIsSentThoughRenamedLater)
{
    struct Case {
        const char *what;
        bool backup;
    } cases[] = {{"a new file", false}, {"made again over a backed-up cloud file", true}};
    pool(8);
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "k" + std::to_string(n) + ".txt";
        cfs_id_t cg{}, ce{};
        hv_mimo_t *backup = nullptr;
        if (c.backup) {
            // The cloud file, renamed to a temporary name: its move-out stays
            // on the folder for the upload that replaces it.
            const cloudsrv::Change old = srv_->store().PutFile("/plain/" + name, "old");
            ASSERT_EQ(old.status, 201);
            ASSERT_EQ(ov_uuid_parse(old.node.id.c_str(), cg.id), 0);
            ASSERT_EQ(ov_uuid_parse(old.node.entry_id.c_str(), ce.id), 0);
            backup = hv_mimo_get(name.size() + 1);
            backup->m_cfp->mp_flags = HV_CFP_FILE;
            backup->m_cfp->mp_id = cg;
            backup->m_cfp->mp_rev = ce;
            snprintf(backup->m_cfp->mp_name, backup->m_cfp->mp_reclen - HV_CFP_FIXED, "%s",
                     name.c_str());
            backup->m_flags |= HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT;
            backup->m_state = HV_MSTATE_DCFS;
            backup->m_pfid = plain_->fb_fid;
            backup->m_utxid = 1;
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, backup);
        }
        commit(name, "new", n);
        gather();
        hv_txn_t *t;
        {
            ov::LockGuard g(&hv_gctx->hvt_putxnq.txq_lk);
            t = hv_txnq_first_element(&hv_gctx->hvt_putxnq);
        }
        const ov_u64 id = t->tx_id;
        // The later rename of the file to another name.
        hv_mimo_t *ren = hv_mimo_get(name.size() + 1);
        ren->m_cfp->mp_flags = HV_CFP_FILE;
        ren->m_cfp->mp_id = test_id(1000 + n);
        ren->m_cfp->mp_rev = test_id(2000 + n);
        snprintf(ren->m_cfp->mp_name, ren->m_cfp->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
        ren->m_flags |= HV_MIMO_RENAME_OUT;
        ren->m_state = HV_MSTATE_TRANSIENT;
        ren->m_pfid = plain_->fb_fid;
        ren->m_utxid = t->tx_oid + 1;
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, ren);
        }
        const size_t sent = uploads().size();
        const ov_u32 rc = hv_clog_do_upload_file();
        EXPECT_EQ(pending(), 0u);
        EXPECT_EQ(holds(), 0u);
        auto f = srv_->store().Find("/plain/" + name);
        if (!c.backup) {
            EXPECT_EQ(rc, (ov_u32)HV_PUSH_REDUCED);
            EXPECT_EQ(uploads().size(), sent);
            EXPECT_FALSE(f);
            EXPECT_EQ(ren->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
            EXPECT_TRUE(log_.has("got reduced as it is a local-only file and got renamed later."));
        } else {
            EXPECT_TRUE(hv_push_cloud_success(rc)) << std::hex << rc;
            EXPECT_EQ(uploads().size(), sent + 1);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->data, "new");
            cfs_id_t fg{};
            ASSERT_EQ(ov_uuid_parse(f->id.c_str(), fg.id), 0);
            EXPECT_EQ(hv_cfs_id_compare(&fg, &cg), 0);
            // The rename now moves the cloud file, and the backup's record
            // went with the version that replaced it.
            EXPECT_EQ(hv_cfs_id_compare(&ren->m_cfp->mp_id, &cg), 0);
            EXPECT_EQ(ren->m_state, (ov_u32)HV_MSTATE_DCFS);
            const std::vector<ov_u64> done = pushdones();
            EXPECT_EQ(std::count(done.begin(), done.end(), id), 1);
            ov::LockGuard g(&plain_->fb_lock);
            EXPECT_EQ(plain_->fb_mvout.m_count, 1u);
        }
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvout(plain_, ren);
        }
        hv_mimo_put(ren);
        refresh();
        n++;
    }
}

// A file renamed to a temporary name after its upload was committed: the
// SMB clone that the temporary name's open buffer keeps names the file it
// came from, which the push gave the cloud's ids.
TEST_F(UfPlace, TheSmbCloneOfALaterTemporaryNameLearnsTheCloudIds)
{
    struct Case {
        const char *what;
        bool record;       // the clone has its recovery record
        int rfail, wfail;  // scripted failures of reading and writing it
        ov_u32 code;
        const char *said;
    } cases[] = {
        {"updated", true, 0, 0, HV_PUSH_SUCCESS, nullptr},
        {"no clone", false, 0, 0, HV_PUSH_SUCCESS, nullptr},
        {"unreadable", true, EIO, 0, HV_PUSH_PDFAILED, "get xattr of "},
        {"unwritable", true, 0, EIO, HV_PUSH_PDFAILED, "set xattr of "},
    };
    static int s_rfail, s_wfail;
    static int (*s_get)(const char *, hv_rcvry_xattr_t *);
    static int (*s_set)(const char *, hv_rcvry_xattr_t *);
    s_get = hv_host.HvGetRcvryXattr;
    s_set = hv_host.HvSetRcvryXattr;
    auto smb = [](const char *p) { return strstr(p, hv_gctx->hvt_smbtransient) == p; };
    static bool (*s_smb)(const char *);
    s_smb = smb;
    hv_host.HvGetRcvryXattr = [](const char *p, hv_rcvry_xattr_t *x) -> int {
        return s_rfail != 0 && s_smb(p) ? s_rfail : s_get(p, x);
    };
    hv_host.HvSetRcvryXattr = [](const char *p, hv_rcvry_xattr_t *x) -> int {
        return s_wfail != 0 && s_smb(p) ? s_wfail : s_set(p, x);
    };
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hv_txn_t *t = taken("s" + std::to_string(n) + ".txt", n);
        const cfs_id_t og = test_id(1000 + n);
        const cfs_id_t ng = test_id(5000 + n), ne = test_id(6000 + n);
        const cfs_id_t cg = test_id(8000 + n), ce = test_id(8100 + n);
        ASSERT_NE(mkfile(plain_, ("~s" + std::to_string(n) + ".tmp").c_str(), cg, ce), nullptr);
        const std::string clone = area_file(hv_gctx->hvt_smbtransient, cg, ce);
        if (c.record) {
            std::filesystem::create_directories(std::filesystem::path(clone).parent_path());
            std::ofstream(clone, std::ios::binary) << "clone";
            hv_rcvry_xattr_t x{};
            x.rcvry_gid = cg;
            x.rcvry_eid = ce;
            x.rcvry_sgid = og;
            x.rcvry_gstate = HV_MSTATE_TRANSIENT;
            x.rcvry_path = const_cast<char *>("/plain/~s.tmp");
            ASSERT_EQ(hvtest::write_rcvry(clone, x), 0);
        }
        // The later rename of the file to the temporary name.
        const char *nm = "s.txt";
        hv_mimo_t *out = hv_mimo_get(strlen(nm) + 1);
        out->m_cfp->mp_flags = HV_CFP_FILE;
        out->m_cfp->mp_id = og;
        out->m_cfp->mp_rev = test_id(2000 + n);
        snprintf(out->m_cfp->mp_name, out->m_cfp->mp_reclen - HV_CFP_FIXED, "%s", nm);
        out->m_flags |= HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT;
        out->m_state = HV_MSTATE_TRANSIENT;
        out->m_pfid = plain_->fb_fid;
        out->m_dgid = cg;
        out->m_utxid = t->tx_oid + 1;
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_add_mvout(plain_, out);
        }
        s_rfail = c.rfail;
        s_wfail = c.wfail;
        const cfs_id_t npfid = plain_->fb_fid;
        bool npc = false;
        EXPECT_EQ(hv_clog_uf_postpush(t, &ng, &ne, &npfid, &npc, nullptr, HV_PUSH_SUCCESS), c.code);
        s_rfail = s_wfail = 0;
        if (c.said != nullptr) {
            EXPECT_TRUE(log_.has(std::string(c.said) + clone)) << log_.text();
        }
        if (c.record) {
            const hv_rcvry_xattr_t got = rcvry_in(hv_gctx->hvt_smbtransient, cg, ce);
            const bool moved = c.code == HV_PUSH_SUCCESS;
            EXPECT_EQ(hv_cfs_id_compare(&got.rcvry_sgid, moved ? &ng : &og), 0);
            EXPECT_EQ(got.rcvry_gstate,
                      moved ? (ov_u32)HV_MSTATE_DCFS : (ov_u32)HV_MSTATE_TRANSIENT);
            if (moved) {
                EXPECT_EQ(hv_cfs_id_compare(&got.rcvry_spfid, &npfid), 0);
            }
        } else {
            EXPECT_FALSE(exists(clone));
        }
        {
            ov::LockGuard g(&plain_->fb_lock);
            hv_mimo_remove_mvout(plain_, out);
        }
        hv_mimo_put(out);
        if (c.code == HV_PUSH_PDFAILED) {
            EXPECT_TRUE(t->tx_flags & HV_TXN_PDFAILED);
            // Let go as the replay would after its push-done.
            hv_clog_drop_mimo(t, plain_, t->tx_mvin);
            hv_clog_txdone(t, &npfid, nullptr);
        } else {
            EXPECT_EQ(where(ng, ne), std::vector<std::string>{"dcfs"});
        }
        refresh();
        n++;
    }
    hv_host.HvGetRcvryXattr = s_get;
    hv_host.HvSetRcvryXattr = s_set;
}

// A replayed rename out of the local namespace, carried out as an upload:
// its data already in the full-file store under the cloud's ids, or in
// neither area; both complete without a move.
TEST_F(UfPlace, AReplayedMoveOutOfTheLocalNamespaceFindsItsFileOrWarns)
{
    struct Case {
        bool moved;
        const char *said;
    } cases[] = {{true, "from replay already moved the LNS file"},
                 {false, "of transformed LNS2CNS rename neither in LNS nor in DCFS"}};
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        hv_txn_t *t = taken("l" + std::to_string(n) + ".txt", n);
        const cfs_id_t og = test_id(1000 + n), oe = test_id(2000 + n);
        const cfs_id_t ng = test_id(5000 + n), ne = test_id(6000 + n);
        const std::string from = area_file(hv_gctx->hvt_transient, og, oe);
        if (c.moved) {
            const std::string to = area_file(hv_gctx->hvt_dcfs, ng, ne);
            std::filesystem::create_directories(std::filesystem::path(to).parent_path());
            ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(from.c_str()), 0);
        }
        t->tx_flags |= HV_TXN_REPLAYED | HV_TXN_RF_CNS2LNS;
        t->tx_mvin->m_ctyp = HV_CTYP_NONE;
        EXPECT_EQ(hv_clog_uf_lns_to_dcfs(t, &ng, &ne), 0);
        EXPECT_TRUE(log_.has(c.said));
        EXPECT_EQ(t->tx_mvin->m_ctyp, c.moved ? (ov_u32)HV_CTYP_FULL : (ov_u32)HV_CTYP_NONE);
        EXPECT_EQ(where(ng, ne),
                  c.moved ? std::vector<std::string>{"dcfs"} : std::vector<std::string>{});
        // Let go as the replay would after its push-done.
        hv_clog_drop_mimo(t, plain_, t->tx_mvin);
        const cfs_id_t pfid = plain_->fb_fid;
        hv_clog_txdone(t, &pfid, nullptr);
        n++;
    }
}

}  // namespace

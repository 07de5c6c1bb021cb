// Folders found by id or by path, fetched from the cloud when they are not
// cached, and refreshed by the age of their list. Listings come from the
// project's cloud test server through the test host; its request log tells
// what was fetched.
#include <functional>
#include <string>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_datafs_common.h"
#include "hv_fileapi.h"
#include "hv_gbupdt.h"
#include "hv_mcache_fixture.h"
#include "hv_nsapi.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_tunables.h"
#include "ov_sys.h"

namespace {

cfs_id_t parse(const std::string &text)
{
    cfs_id_t id{};
    EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
    return id;
}

class Sgetfb : public hvmtest::McacheTest {
protected:
    void SetUp() override
    {
        McacheTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        root = env.rootfb();
        hv_gctx->hvt_orphan_fb = env.add(root, "orphanage", 3, 0, nullptr, true);
        hv_gctx->hvt_purge_fb = env.add(root, "purgatory", 4, HV_FB_PURGATORY, nullptr, true);
        hv_gctx->hvt_lf_fb = env.add(root, "lost+found", 5, 0, nullptr, true);
        hv_cffl_tpool =
            ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 1, 4);
        ASSERT_NE(hv_cffl_tpool, nullptr);
        ov_tpool_pause(hv_cffl_tpool);  // a queued refresh stays queued, to be seen
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        host.use_cloud_listing(srv->BaseURL());
        host.use_cloud_fid_lookup(srv->BaseURL());
        ASSERT_EQ(srv->store().MakeFolder("/a").status, 201);
        ASSERT_EQ(hv_create_cffl_bypath("/a"), 0) << log.text();
        id = parse(srv->store().Find("/a")->id);
        a = hv_findfb_byfid(&id);
        ASSERT_NE(a, nullptr);
        srv->ClearRequests();
    }
    void TearDown() override
    {
        if (hv_cffl_tpool) {
            // The refreshes queued while paused run against the server,
            // which is still there.
            ov_tpool_resume(hv_cffl_tpool);
            ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
            hv_cffl_tpool = nullptr;
        }
        srv.reset();
        McacheTest::TearDown();
    }
    size_t listings()
    {
        size_t n = 0;
        for (const auto &r : srv->Requests())
            n += r.method == "GET" && r.path.rfind("/api/v1/fs/", 0) == 0;
        return n;
    }
    // The folder's list refreshed `age` seconds ago, nothing queued.
    void aged(hv_fbuf_t *fb, ov_s64 age)
    {
        ov::LockGuard g(&fb->fb_lock);
        ov_timespec now;
        ov_clock_gettime(CLOCK_REALTIME, &now);
        fb->fb_rtime.tv_sec = now.tv_sec - age;
        fb->fb_flags &= ~(HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING);
    }
    bool queued(hv_fbuf_t *fb) { return fb->fb_flags.load() & HV_FB_REFRESH_QUEUED; }

    hvtest::TestHost host;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hv_fbuf_t *root = nullptr, *a = nullptr;
    cfs_id_t id{};
};

TEST_F(Sgetfb, TheAgeOfTheListDecidesBetweenNothingABackgroundAndASynchronousRefresh)
{
    struct Case {
        ov_s64 age;
        bool refresh;
        size_t listings;
        bool queued;
    } cases[] = {
        {20, true, 0, false}, {45, false, 0, true}, {45, true, 0, true},
        {60, true, 0, false}, {61, true, 1, false}, {61, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("age " + std::to_string(c.age) + (c.refresh ? " refresh" : ""));
        aged(a, c.age);
        srv->ClearRequests();
        // An inline refresh waits for no queued one but is refused while the
        // pool is paused; the cases that queue keep it paused to see it.
        if (c.listings)
            ov_tpool_resume(hv_cffl_tpool);
        hv_fbuf_t *fb = nullptr;
        char path[HV_FB_PATHSZ] = "";
        ASSERT_EQ(0, hv_sgetfb_byfid(&id, &fb, true, path, 0, c.refresh, __FILE_NAME__, __LINE__))
            << log.text();
        EXPECT_EQ(fb, a);
        EXPECT_STREQ(path, "/a");
        EXPECT_EQ(queued(a), c.queued);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        if (c.listings)
            ov_tpool_pause(hv_cffl_tpool);
        EXPECT_EQ(listings(), c.listings);
    }
}

TEST_F(Sgetfb, AFolderNotCachedOrOnlyOrphanedOrListedIsFetchedByIdFirst)
{
    ASSERT_EQ(srv->store().MakeFolder("/a/b").status, 201);
    const cfs_id_t bid = parse(srv->store().Find("/a/b")->id);
    ASSERT_EQ(hv_findfb_byfid(&bid), nullptr);
    hv_fbuf_t *fb = nullptr;
    char path[HV_FB_PATHSZ];
    ASSERT_EQ(0, hv_sgetfb_byfid(&bid, &fb, true, path, 0, false, __FILE_NAME__, __LINE__))
        << log.text();
    EXPECT_STREQ(path, "/a/b");
    EXPECT_FALSE((fb->fb_flags.load() | fb->fb_hflags) & (HV_FB_ORPHANED | HV_FB_PSEUDO));
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_GE(listings(), 1u);

    // Listed only: the id is fetched again and the folder made real.
    const cfs_id_t pid =
        parse(srv->store().MakeFolder("/a/p").status == 201 ? srv->store().Find("/a/p")->id
                                                            : std::string());
    hv_fbuf_t *pseudo = env.add(a, "p", 0, HV_FB_PSEUDO, &pid);
    ASSERT_NE(pseudo, nullptr);
    srv->ClearRequests();
    ASSERT_EQ(
        0, hv_sgetfb_byfid(&pid, &fb, true, nullptr, HV_LK_PSEUDO, false, __FILE_NAME__, __LINE__))
        << log.text();
    EXPECT_FALSE((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_PSEUDO);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_GE(listings(), 1u);
}

// The cloud lists a folder by id at /a/o, but the folder at /a/o has
// another id: each fetch caches that one and leaves this one in the
// orphanage. Lookups and listings by id give up after three fetches.
TEST_F(Sgetfb, AFolderEachFetchLeavesOrphanedIsFetchedThreeTimesThenENOENT)
{
    ASSERT_EQ(srv->store().MakeFolder("/a/o").status, 201);
    static cfs_id_t kept;
    static int byid_fetches;
    kept = parse("0a0a0a0a-0000-4000-8000-0000000000ab");
    ASSERT_NE(env.add(hv_gctx->hvt_orphan_fb, "0a0a0a0a-0000-4000-8000-0000000000ab", 40,
                      HV_FB_ORPHANED, &kept, true),
              nullptr);
    static decltype(hv_host.HvFSIListByFidCFS_C) real;
    real = hv_host.HvFSIListByFidCFS_C;
    host->HvFSIListByFidCFS_C = [](hv_api_ctx *ctx, cfs_cffl **cf, cfs_id *fid, bool o,
                                   const char *p, hv_paths *pp) -> ov_s64 {
        if (hv_cfs_id_compare(fid, &kept) != 0)
            return real(ctx, cf, fid, o, p, pp);
        byid_fetches++;
        if (!(*cf = hv_alloc_cffl("o", 1024)))
            return ENOMEM;
        (*cf)->cf_fid = kept;
        pp->hvp_orig = ov_alloc_sprintf("/a/o");
        pp->hvp_canon = ov_alloc_sprintf("/a/o");
        return 0;
    };
    struct Case {
        const char *caller;
        std::function<int()> call;
    } cases[] = {
        {"lookup by id",
         [] {
             hv_fbuf_t *fb = nullptr;
             const int rc =
                 hv_sgetfb_byfid(&kept, &fb, true, nullptr, 0, false, __FILE_NAME__, __LINE__);
             EXPECT_EQ(fb, nullptr);
             return rc;
         }},
        {"listing by id",
         [] {
             hv_api_list_res_t r{};
             const int rc = hv_api_list_fid(nullptr, &kept, &r, 1, nullptr);
             hv_free_listres(&r);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caller);
        byid_fetches = 0;
        EXPECT_EQ(c.call(), ENOENT) << log.text();
        EXPECT_EQ(byid_fetches, HV_FETCH_PASSES);
    }
    hv_fbuf_t *o = hv_findfb_byfid(&kept);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->fb_parent, hv_gctx->hvt_orphan_fb);
}

// A folder so deep that its path needs 5000 bytes or more is cached but has
// no path: looking it up by id says so at once instead of fetching it.
TEST_F(Sgetfb, AFolderTooDeepForAPathGivesENAMETOOLONGWithoutAFetch)
{
    hv_fbuf_t *fb = a;
    for (ov_u64 ino = 100, len = 2; len < HV_FB_PATHSZ; ino++, len += 201) {
        const std::string name(200, (char)('a' + ino % 26));
        ASSERT_NE(fb = env.add(fb, name.c_str(), ino), nullptr);
    }
    const cfs_id_t deep = fb->fb_fid;
    srv->ClearRequests();
    hv_fbuf_t *got = nullptr;
    char path[HV_FB_PATHSZ];
    EXPECT_EQ(ENAMETOOLONG,
              hv_sgetfb_byfid(&deep, &got, true, path, 0, false, __FILE_NAME__, __LINE__));
    EXPECT_EQ(got, nullptr);
    hv_api_list_res_t r{};
    EXPECT_EQ(ENAMETOOLONG, hv_api_list_fid(nullptr, &deep, &r, 1, nullptr));
    hv_free_listres(&r);
    EXPECT_EQ(listings(), 0u);
}

TEST_F(Sgetfb, AFolderTheCloudDoesNotKnowGivesTheFetchError)
{
    cfs_id_t none = parse("0a0a0a0a-0000-4000-8000-0000000000aa");
    hv_fbuf_t *fb = nullptr;
    EXPECT_NE(0, hv_sgetfb_byfid(&none, &fb, true, nullptr, 0, false, __FILE_NAME__, __LINE__));
    EXPECT_EQ(fb, nullptr);
    EXPECT_NE(0, hv_sgetfb_bypath("/nowhere", &fb, __FILE_NAME__, __LINE__));
    EXPECT_EQ(fb, nullptr);
}

TEST_F(Sgetfb, ByPathAFolderIsCachedOnceAndFoundAfterwards)
{
    ASSERT_EQ(srv->store().MakeFolder("/a/c").status, 201);
    hv_fbuf_t *fb = nullptr;
    ASSERT_EQ(0, hv_sgetfb_bypath("/a/c", &fb, __FILE_NAME__, __LINE__)) << log.text();
    EXPECT_STREQ(fb->fb_path, "c");
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    const size_t n = listings();
    EXPECT_GE(n, 1u);
    ASSERT_EQ(0, hv_sgetfb_bypath("/a/c", &fb, __FILE_NAME__, __LINE__));
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_EQ(listings(), n);
}

// ---- downloads ---------------------------------------------------------------------

TEST_F(Sgetfb, ADownloadOfAMissingNameRefreshesItsParentBeforeENOENT)
{
    ov_tpool_resume(hv_cffl_tpool);  // inline refreshes are refused while paused
    hv_api_ctx_t api{};
    hv_paths_t p{strdup("/a/f.txt"), strdup("/a/f.txt"), false};
    cfs_path_t cfp{};
    char *dp = nullptr;
    EXPECT_EQ(ENOENT, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(dp, nullptr);
    // A refresh that succeeds counts as the last: one listing, one retry.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(log.count("File /a/f.txt not found for downloading, retrying after CFFL refresh of "
                        "parent"),
              1u);

    // Put in the cloud meanwhile: the refresh finds it; its data is not in
    // DCFS yet.
    ASSERT_EQ(srv->store().PutFile("/a/f.txt", "bytes").status, 201);
    srv->ClearRequests();
    EXPECT_EQ(ENODATA, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(listings(), 1u);
    const auto node = srv->store().Find("/a/f.txt");
    ASSERT_TRUE(node);
    cfs_id_t g = parse(node->id), e = parse(node->entry_id);
    EXPECT_EQ(hv_cfs_id_compare(&cfp.mp_id, &g), 0);
    EXPECT_EQ(hv_cfs_id_compare(&cfp.mp_rev, &e), 0);
    hv_free_canon(&p);
}

TEST_F(Sgetfb, ADownloadUnderAFolderNotCachedCachesItFirst)
{
    ov_tpool_resume(hv_cffl_tpool);
    ASSERT_EQ(srv->store().MakeFolder("/a/d").status, 201);
    ASSERT_EQ(srv->store().PutFile("/a/d/x", "x").status, 201);
    srv->ClearRequests();
    hv_api_ctx_t api{};
    hv_paths_t p{strdup("/a/d/x"), strdup("/a/d/x"), false};
    cfs_path_t cfp{};
    char *dp = nullptr;
    EXPECT_EQ(ENODATA, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_GE(listings(), 1u);
    // Missing from a parent fetched in this call: no refresh follows.
    hv_paths_t q{strdup("/a/e/y"), strdup("/a/e/y"), false};
    ASSERT_EQ(srv->store().MakeFolder("/a/e").status, 201);
    srv->ClearRequests();
    EXPECT_EQ(ENOENT, hv_api_download_file(&api, &q, &cfp, &dp));
    EXPECT_EQ(log.count("File /a/e/y not found for downloading"), 0u);
    hv_free_canon(&p);
    hv_free_canon(&q);
}

}  // namespace

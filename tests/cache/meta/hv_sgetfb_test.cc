// Folders found by id or by path, fetched from the cloud when they are not
// cached, and refreshed by the age of their list. Listings come from the
// project's cloud test server through the test host; its request log tells
// what was fetched.
#include <string>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_datafs_common.h"
#include "hv_fileapi.h"
#include "hv_gbupdt.h"
#include "hv_mcache_fixture.h"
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

// Listing folders by path and by id (the refresh a folder's age asks for,
// read from the cloud test server's request log), the reincarnation of a
// folder under a new cloud id and its undo at replay, and the pinning and
// statistics calls.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_jimage.h"
#include "hv_cloudcache_fixture.h"
#include "hv_fbinsert.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_pin.h"
#include "hvclock/hvclock.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace {

namespace fs = std::filesystem;
using namespace hvmtest;

// Collects the visible names of a list. Records flagged hidden are skipped, and the result is
// sorted so that a comparison doesn't depend on the order in which the list stores them. A list
// with no visible record gives an empty vector.
std::vector<std::string> names(const cfs_cffl_t *cf)
{
    std::vector<std::string> out;
    for (cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p))
        if (!(p->mp_flags & HV_CFP_HIDDEN))
            out.push_back(p->mp_name);
    std::sort(out.begin(), out.end());
    return out;
}

// Fixture for listing against the cloud test server. A test makes a folder with cached(), sets its
// age, clears the server's request log, lists the folder and then counts the listings the server
// answered. The count is only meaningful after listings_settled(), because a refresh may still be
// running in the pool when the list call returns.
class NsApiTest : public CloudCacheTest {
protected:
    void SetUp() override
    {
        // Set ahead of the base SetUp so that the value is in place while that runs.
        lf_flags = HV_FB_NEVER_CLOUD;
        CloudCacheTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so this check stops
        // the derived part as well. TearDown still runs after such a stop; saved_apps is then
        // empty and its copy writes nothing.
        ASSERT_FALSE(HasFatalFailure());
        watched.push_back(root);
        // The table of application periods is global and tests overwrite its first entries. The
        // whole table is copied here and put back in TearDown, so no test sees another one's
        // periods.
        saved_apps = std::vector<app_stalecf_period_t>(std::begin(hv_app_stale_period),
                                                       std::end(hv_app_stale_period));
    }
    void TearDown() override
    {
        std::copy(saved_apps.begin(), saved_apps.end(), hv_app_stale_period);
        CloudCacheTest::TearDown();
    }
    // The folder made in the cloud and cached.
    hv_fbuf_t *cached(const std::string &path)
    {
        // The folder must exist in the cloud before it can be cached by path, and a parent has to
        // be made before its child, as with "/P" and then "/P/F". The buffer is looked up by cloud
        // id. A folder that didn't get cached gives null, which callers check, and isn't added to
        // the watched ones.
        EXPECT_EQ(srv->store().MakeFolder(path).status, 201) << path;
        EXPECT_EQ(hv_create_cffl_bypath(path.c_str()), 0) << log.text();
        hv_fbuf_t *fb = byid(cloud(path));
        if (fb)
            watched.push_back(fb);
        return fb;
    }
    // Makes the folder look as if it was last refreshed `secs` seconds ago. Only whole seconds are
    // set and the clock keeps running, so the age seen by a later call can be slightly greater.
    // The row with age 29 leaves room for that.
    void age(hv_fbuf_t *fb, ov_s64 secs)
    {
        ov_timespec now{};
        ov_clock_gettime(CLOCK_REALTIME, &now);
        fb->fb_rtime.tv_sec = now.tv_sec - secs;
    }
    // Listings the server answered, once the background refreshes are over.
    size_t listings_settled()
    {
        // A queued refresh keeps its folder marked until it has ended.
        EXPECT_TRUE(hvtest::eventually([this] {
            // An empty queue isn't enough: a refresh that a worker has already taken is no longer
            // queued but still runs. The flags of the watched folders cover that interval. A
            // folder missing from `watched` is covered by the queue check alone.
            if (ov_tpool_queued(hv_cffl_tpool) != 0)
                return false;
            for (hv_fbuf_t *fb : watched)
                if (fb->fb_flags.load() & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING))
                    return false;
            return true;
        }));
        return listings();
    }
    int list(const std::string &path, hv_api_list_res_t *res, const hv_api_ctx_t *ctx = nullptr)
    {
        // The canonical path is the lower-case form of the given one. The cast to unsigned char is
        // needed because tolower is undefined for negative values, which a plain char can hold.
        std::string canon = path;
        for (char &c : canon)
            c = (char)tolower((unsigned char)c);
        // The path structure borrows the storage of the two strings and owns nothing, so it is
        // valid only during this call.
        hv_paths_t p{const_cast<char *>(path.c_str()), canon.data(), false};
        return hv_api_list(ctx, &p, res, 1, nullptr);
    }
    hv_mimo_t *mimo(hv_fbuf_t *fb, ov_u32 flags, const char *name, const cfs_id_t &id, ov_u64 txid,
                    ov_u32 cfpflags)
    {
        // Hides the base helper of the same name and fixes the record's state to updated. The
        // qualified call is what reaches the base version; an unqualified one would look only in
        // this class.
        return CloudCacheTest::mimo(fb, flags, name, id, txid, cfpflags, HV_MSTATE_UPDATED);
    }

    std::vector<hv_fbuf_t *> watched;  // folders whose refreshes are waited for
    std::vector<app_stalecf_period_t> saved_apps;
};

// Owns one list result and frees it at the end of the scope, also when an assertion leaves the
// test early. The result starts zeroed, so the destructor has defined values to work on even if
// the call failed. Each call gets its own object.
struct ListRes {
    hv_api_list_res_t r{};
    ~ListRes() { hv_free_listres(&r); }
};

// ---- listing -------------------------------------------------------------------

TEST_F(NsApiTest, RefreshByAgeWhenListingByPath)
{
    // Without an application period, age 29 causes no listing, 45 causes one in the background and
    // 60 causes one inline. An application period replaces these limits: at age 300 a period of
    // 600 prevents the refresh, while a period of 100 allows it but leaves it in the background.
    struct Row {
        ov_s64 age;
        int app_period;  // 0: the application has none
        size_t listings;
        bool inline_refresh;
    } rows[] = {
        {29, 0, 0, false},    {45, 0, 1, false},    {60, 0, 1, true},
        {300, 600, 0, false}, {300, 100, 1, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE("age " + std::to_string(row.age) + " period " +
                     std::to_string(row.app_period));
        // Each row has its own folder, so the refresh time and flags left by one row can't affect
        // the next.
        const std::string path = "/Age" + std::to_string(n++);
        hv_fbuf_t *fb = cached(path);
        ASSERT_NE(fb, nullptr);
        age(fb, row.age);
        hv_api_ctx_t ctx{};
        strcpy(ctx.ctx_client.cl_appname, "Finder");
        // Entry 0 carries the row's period and entry 1 ends the table with a negative period. For
        // a row without a period, entry 0 is made negative too, so the lookup finds nothing for
        // this application.
        hv_app_stale_period[0] = {"Finder", row.app_period};
        hv_app_stale_period[1] = {"", -1};
        if (!row.app_period)
            hv_app_stale_period[0].app_stale_period = -1;
        // Refreshes started by the set-up have to finish before the request log is cleared, or
        // they would be counted as caused by the listing under test.
        listings_settled();
        srv->ClearRequests();
        // The captured log grows over all rows, so an inline refresh is recognised by an increase
        // in the count and not by the mere presence of the message.
        const size_t inlines = log.count("from cfs refresh inline");
        ListRes res;
        ASSERT_EQ(list(path, &res.r, &ctx), 0) << log.text();
        ASSERT_NE(res.r.hval_cffl, nullptr);
        EXPECT_EQ(std::string(res.r.hval_path), path);
        EXPECT_EQ(log.count("from cfs refresh inline") > inlines, row.inline_refresh) << log.text();
        // Background and inline refreshes both add one listing here, as at ages 45 and 60. The log
        // check above is what tells the two apart.
        EXPECT_EQ(listings_settled(), row.listings);
    }
}

TEST_F(NsApiTest, FailedInlineRefreshServesTheStaleContent)
{
    hv_fbuf_t *fb = cached("/Stale");
    ASSERT_NE(fb, nullptr);
    const cfs_id_t id = fb->fb_fid;
    // The file is added after the folder was cached, so the cached list is still empty while the
    // cloud's has one name. That difference shows which of them was served. The call itself
    // succeeds although the refresh is answered with 403.
    ASSERT_EQ(srv->store().PutFile("/Stale/kept.txt", "x").status, 201);
    age(fb, 60);
    srv->AddFault(cloudsrv::Fault::Answer("GET", "/api/v1/fs/", 403, 100));
    ListRes res;
    ASSERT_EQ(list("/Stale", &res.r), 0) << log.text();
    ASSERT_NE(res.r.hval_cffl, nullptr);
    EXPECT_TRUE(names(res.r.hval_cffl).empty());  // the cached list, not the cloud's
    EXPECT_TRUE(
        log.has("Inline refresh of /stale:" + idtext(id) + " failed, serving the stale content"))
        << log.text();
    srv->ClearFaults();
}

TEST_F(NsApiTest, ListingByIdAtSixtySecondsServesTheCache)
{
    hv_fbuf_t *fb = cached("/ById");
    ASSERT_NE(fb, nullptr);
    const cfs_id_t id = fb->fb_fid;
    // Sixty seconds is enough for an inline refresh when listing by path. By id, the same age
    // causes no listing at all, not even in the background.
    age(fb, 60);
    listings_settled();
    srv->ClearRequests();
    ListRes res;
    ASSERT_EQ(hv_api_list_fid(nullptr, &id, &res.r, 1, nullptr), 0) << log.text();
    EXPECT_EQ(std::string(res.r.hval_path), "/ById");
    EXPECT_EQ(hv_cfs_id_compare(&res.r.hval_cfp.mp_id, &id), 0);
    EXPECT_EQ(listings_settled(), 0u);

    // Beyond sixty seconds the folder is refreshed before the answer.
    age(fb, 61);
    ListRes again;
    ASSERT_EQ(hv_api_list_fid(nullptr, &id, &again.r, 1, nullptr), 0) << log.text();
    EXPECT_EQ(listings_settled(), 1u);
}

TEST_F(NsApiTest, RootWithACloudIdIsRefreshedOnlyInTheBackground)
{
    // The root starts with the local id. Updating it from the cloud gives it a cloud id, which the
    // assertion below confirms. The returned list isn't needed and is freed at once.
    cfs_cffl_t *cf = nullptr;
    cfs_id_t rid = hv_localroot_fid;
    ASSERT_EQ(hv_update_cffl_sync("/", &rid, &cf, &hv_mdstat_global), 0) << log.text();
    hv_free_cffl(&cf);
    ASSERT_NE(hv_cfs_id_compare(&root->fb_fid, &hv_localroot_fid), 0);
    // An hour is far past the age at which another folder is refreshed inline, so the missing
    // inline message is due to this folder being the root.
    age(root, 3600);
    listings_settled();
    srv->ClearRequests();
    ListRes res;
    ASSERT_EQ(list("/", &res.r), 0) << log.text();
    EXPECT_FALSE(log.has("from cfs refresh inline"));
    EXPECT_EQ(listings_settled(), 1u);
}

TEST_F(NsApiTest, PathNamingAFileGivesItsOwnEntry)
{
    hv_fbuf_t *d = cached("/Docs");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(srv->store().PutFile("/Docs/Report.txt", "abc").status, 201);
    cfs_id_t did = d->fb_fid;
    // The file was put in the cloud after the folder was cached, so the cached list has to be
    // updated before the path can resolve. The answer for a file carries its own entry and its
    // parent's id, but no list.
    ASSERT_EQ(hv_update_cffl("/docs", &did), 0) << log.text();
    ListRes res;
    ASSERT_EQ(list("/Docs/Report.txt", &res.r), 0) << log.text();
    EXPECT_TRUE(res.r.hval_cflags & HV_CFLAGS_FILE);
    EXPECT_EQ(std::string(res.r.hval_cfp.mp_name), "Report.txt");
    EXPECT_EQ(hv_cfs_id_compare(&res.r.hval_pfid, &did), 0);
    EXPECT_EQ(res.r.hval_cffl, nullptr);

    ListRes missing;
    EXPECT_EQ(list("/Docs/none.txt", &missing.r), ENOENT);
    EXPECT_EQ(missing.r.hval_cffl, nullptr);
}

TEST_F(NsApiTest, LocalOnlyFolderListsItsPendingChangesAlone)
{
    hv_fbuf_t *loc = env.add(root, "local", 40, HV_FB_LOCAL, nullptr, true);
    ASSERT_NE(loc, nullptr);
    // At this age a folder known to the cloud would be refreshed. The count of zero at the end
    // shows that the local flag prevents both the inline and the background refresh.
    age(loc, 3600);
    mimo(loc, HV_MIMO_CREATE, "a.txt", hvcfflimage::local_id(41), 1, HV_CFP_FILE);
    mimo(loc, HV_MIMO_CREATE, "sub", hvcfflimage::local_id(42), 2, HV_CFP_DIR);
    listings_settled();
    srv->ClearRequests();
    ListRes res;
    ASSERT_EQ(list("/local", &res.r), 0) << log.text();
    ASSERT_NE(res.r.hval_cffl, nullptr);
    EXPECT_EQ(names(res.r.hval_cffl), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(listings_settled(), 0u);
}

TEST_F(NsApiTest, LostAndFoundListsItsFilesWithoutPendingChanges)
{
    hvcfflimage::List l;
    l.name = HV_LOSTFOUND_NAME;
    l.fid = lf->fb_fid;
    hvcfflimage::Record r;
    r.name = "found.bin";
    r.id = hvcfflimage::local_id(77);
    l.records.push_back(r);
    const auto img = l.image();
    // The stream is a temporary and closes at the end of this statement, so the whole list is on
    // disk before the listing reads it.
    std::ofstream(md("/lost+found/cffl"), std::ios::binary)
        .write((const char *)img.data(), (std::streamsize)img.size());
    // This pending create would appear in an ordinary folder's listing. Here only the record from
    // the disk list, found.bin, may be returned.
    mimo(lf, HV_MIMO_CREATE, "pending.txt", hvcfflimage::local_id(78), 1, HV_CFP_FILE);
    age(lf, 3600);
    ListRes res;
    ASSERT_EQ(list("/lost+found", &res.r), 0) << log.text();
    ASSERT_NE(res.r.hval_cffl, nullptr);
    EXPECT_EQ(names(res.r.hval_cffl), (std::vector<std::string>{"found.bin"}));
    EXPECT_TRUE(res.r.hval_cflags & HV_CFLAGS_FROM_DISK);
}

TEST(NsApiPeriod, ApplicationPeriodIsFoundByExactName)
{
    // This test has no fixture to protect the global table, so it saves and restores the table
    // itself.
    std::vector<app_stalecf_period_t> saved(std::begin(hv_app_stale_period),
                                            std::end(hv_app_stale_period));
    hv_app_stale_period[0] = {"Finder", 600};
    hv_app_stale_period[1] = {"Backup", 100};
    hv_app_stale_period[2] = {"Late", -1};
    // A negative period ends the search. "After" has a period of 5 in the next entry, yet its
    // lookup gives -1 because the scan stops here. The "finder" row shows that case matters in the
    // name.
    hv_app_stale_period[3] = {"After", 5};
    struct {
        const char *app;
        int period;
    } rows[] = {{"Finder", 600}, {"Backup", 100}, {"finder", -1}, {"", -1}, {"After", -1}};
    for (const auto &row : rows) {
        hv_api_ctx_t ctx{};
        strcpy(ctx.ctx_client.cl_appname, row.app);
        EXPECT_EQ(hv_check_app_stale_period(&ctx), row.period) << row.app;
    }
    std::copy(saved.begin(), saved.end(), hv_app_stale_period);
}

// ---- reincarnation -------------------------------------------------------------

class ReincTest : public NsApiTest {
protected:
    void SetUp() override
    {
        NsApiTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ov_tpool_pause(hv_cffl_tpool);  // the stale marks queue refreshes: they stay queued
    }
    // A pushed upload into the folder at `dir`, as its user-log record is.
    hv_txn_t *upload_into(const std::string &dir)
    {
        // The payload is kept in the member `rec` and the transaction only points into it, so both
        // stay valid until the test ends. A second call would replace the bytes behind the pointer
        // returned by the first.
        hvjimage::Op op;
        op.type = HV_LOG_UPLOAD_FILE;
        op.path = dir + "/new.txt";
        rec = hvjimage::op_payload(op);
        txn.tx_logdata = rec.data();
        txn.tx_loglen = rec.size();
        return &txn;
    }
    std::vector<std::string> stage() const
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(hv_gctx->hvt_stage))
            out.push_back(e.path().filename());
        return out;
    }
    // Returns the raw value, zero bytes included, because the string is built with an explicit
    // length. A missing attribute and a value over 64 bytes both give an empty string, so callers
    // check the expected size before taking parts of it.
    std::string xattr(const std::string &path, const char *name)
    {
        char buf[64];
        ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof(buf));
        return n < 0 ? std::string() : std::string(buf, (size_t)n);
    }

    hvjimage::Bytes rec;
    hv_txn_t txn{};
};

TEST_F(ReincTest, FolderTakesTheNewIdAndItsOldListGoesToThePurgatory)
{
    hv_fbuf_t *p = cached("/P");
    hv_fbuf_t *f = cached("/P/F");
    ASSERT_TRUE(p && f);
    // The id is copied because the call changes the one in the buffer. The old list is also read
    // beforehand, to be compared with what ends up in the purgatory.
    const cfs_id_t cur = f->fb_fid;
    const cfs_id_t nw = hvcfflimage::cloud_id(900);
    const std::string old = slurp(md("/p/f/cffl"));
    mimo(f, HV_MIMO_CREATE, "pending.txt", hvcfflimage::local_id(50), 1, HV_CFP_FILE);
    // Makes sure the parent has no refresh queued yet, so that the flag found after the call was
    // set by the reincarnation.
    ASSERT_FALSE(p->fb_flags & HV_FB_REFRESH_QUEUED);

    ASSERT_EQ(hv_reinc_folder(&cur, &nw, upload_into("/P/F"), HV_REINC_CTX_UPLOAD), 0)
        << log.text();
    EXPECT_EQ(byid(nw), f);
    // The old id isn't free afterwards: it belongs to a new buffer below the purgatory, checked
    // further down. The test therefore asks only that it no longer leads to `f`.
    EXPECT_EQ(byid(cur) == f, false);
    EXPECT_FALSE(f->fb_flags & HV_FB_REINCARNATING);
    // The parent lists the folder under its old id: stale, with its refresh
    // queued.
    EXPECT_EQ(p->fb_rtime.tv_sec, 0);
    EXPECT_TRUE(p->fb_flags & HV_FB_REFRESH_QUEUED);

    const std::string now = slurp(md("/p/f/cffl"));
    ASSERT_EQ(now.size(), 1024u);
    const auto *cf = reinterpret_cast<const cfs_cffl_t *>(now.data());
    EXPECT_EQ(hv_cfs_id_compare(&cf->cf_fid, &nw), 0);
    EXPECT_EQ(std::string(cf->cfh_name), "F");

    const std::string pdir = std::string(hv_gctx->hvt_purgatory) + "/" + idtext(cur);
    EXPECT_EQ(slurp(pdir + "/cffl"), old);
    const std::string dx = xattr(pdir, HV_XATTR_DELTXID);
    ASSERT_EQ(dx.size(), 24u);
    EXPECT_EQ(dx.substr(16), std::string("\xfe\xff\xff\xff\xff\xff\xff\x7f", 8));
    const std::string op = xattr(pdir, HV_XATTR_OPARENT);
    ASSERT_EQ(op.size(), 32u);
    // The parent's 16-byte id is stored at offset 8 of the 32-byte value.
    EXPECT_EQ(op.substr(8, 16), std::string((const char *)p->fb_fid.id, 16));
    hv_fbuf_t *pe = byid(cur);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->fb_parent, purg);
    EXPECT_TRUE(pe->fb_flags & HV_FB_PURGATORY);

    // The pending create is still listed, now under the new id.
    EXPECT_EQ(hv_cfs_id_compare(&mimos[0]->m_pfid, &nw), 0);
    ListRes res;
    ASSERT_EQ(list("/P/F", &res.r), 0) << log.text();
    EXPECT_EQ(names(res.r.hval_cffl), (std::vector<std::string>{"pending.txt"}));
    // With a start position of 0, rfind matches only at the beginning of the name, so this looks
    // for leftover staging directories by their prefix.
    for (const std::string &s : stage())
        EXPECT_EQ(s.rfind("_reinc.", 0), std::string::npos) << s;
}

TEST_F(ReincTest, OrphanedFolderRenamesItsOrphanageDirectory)
{
    const cfs_id_t cur = hvcfflimage::cloud_id(610);
    const cfs_id_t nw = hvcfflimage::cloud_id(611);
    // An orphan's directory is named by the text of its id, so a new id means a new directory
    // name. The list file must move along with it, and the path in the buffer must follow.
    hv_fbuf_t *o = env.add(orphan, idtext(cur).c_str(), 61, HV_FB_ORPHANED, &cur, true);
    ASSERT_NE(o, nullptr);
    hvcfflimage::List l;
    l.fid = cur;
    l.name = "O";
    const auto img = l.image();
    std::ofstream(md("/orphanage/" + idtext(cur) + "/cffl"), std::ios::binary)
        .write((const char *)img.data(), (std::streamsize)img.size());
    hv_gctx->hvt_orphan_fd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, "orphanage", 0);
    ASSERT_EQ(hv_reinc_folder(&cur, &nw, nullptr, HV_REINC_CTX_UPLOAD), 0) << log.text();
    ov_close(hv_gctx->hvt_orphan_fd);
    EXPECT_TRUE(exists(md("/orphanage/" + idtext(nw) + "/cffl")));
    EXPECT_FALSE(exists(md("/orphanage/" + idtext(cur))));
    EXPECT_EQ(std::string(o->fb_path), idtext(nw));
}

TEST_F(ReincTest, NewIdAlreadyCached)
{
    // When the new id already has a buffer, the result depends on the flags of both, and the ids
    // stay where they are. Except in the last row, the references move: 3 holds join the 1 on the
    // new buffer to make 4, and the old one drops to 0. With the new folder deleted by the user,
    // the counts stay 3 and 1.
    struct Row {
        ov_u32 curflags, newflags;
        int rc;
        bool moved;
    } rows[] = {
        {0, 0, EEXIST, true},
        {HV_FB_LOCAL, 0, ENXIO, true},
        {HV_FB_LOCAL | HV_FB_USER_DELETED, 0, EEXIST, true},
        {0, HV_FB_USER_DELETED, ENOTSUP, false},
    };
    ov_u64 ino = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rc);
        const cfs_id_t cid = hvcfflimage::cloud_id(ino), nid = hvcfflimage::cloud_id(ino + 1);
        hv_fbuf_t *c = env.add(root, ("c" + std::to_string(ino)).c_str(), ino, row.curflags, &cid);
        hv_fbuf_t *n =
            env.add(root, ("n" + std::to_string(ino)).c_str(), ino + 1, row.newflags, &nid);
        // Each row uses two consecutive numbers for its ids and names, so stepping by two keeps
        // all rows distinct: 100 and 101, then 102 and 103.
        ino += 2;
        c->fb_holdcnt = 3;
        c->fb_smbrefcnt = 2;
        n->fb_holdcnt = 1;
        EXPECT_EQ(hv_reinc_folder(&cid, &nid, nullptr, HV_REINC_CTX_UPLOAD), row.rc);
        EXPECT_EQ(n->fb_holdcnt, row.moved ? 4u : 1u);
        EXPECT_EQ(n->fb_smbrefcnt, row.moved ? 2u : 0u);
        EXPECT_EQ(c->fb_holdcnt, row.moved ? 0u : 3u);
        EXPECT_EQ(byid(cid), c);
    }
}

TEST_F(ReincTest, ReplayUndoPutsTheOldListBack)
{
    hv_fbuf_t *f = cached("/U");
    ASSERT_NE(f, nullptr);
    const cfs_id_t cur = f->fb_fid;
    const cfs_id_t nw = hvcfflimage::cloud_id(700);
    const std::string old = slurp(md("/u/cffl"));
    const ov_u64 prevgen = hv_gctx->hvt_hvgen;
    // What a crash between the two renames leaves: the empty list in place
    // under the new id, the stage directory still holding the old list.
    const std::string stagenm = "_reinc." + idtext(cur) + "." + std::to_string(prevgen);
    const std::string sdir = std::string(hv_gctx->hvt_stage) + "/" + stagenm;
    ASSERT_EQ(::mkdir(sdir.c_str(), 0700), 0);
    ASSERT_EQ(::link(md("/u/cffl").c_str(), (sdir + "/cffl").c_str()), 0);
    hvcfflimage::List l;
    l.fid = nw;
    l.name = "U";
    const auto img = l.image();
    // The staged file is a hard link to this same file. Opening the path for writing without
    // unlinking it first would truncate the old list in both places, leaving nothing to restore.
    ASSERT_EQ(::unlink(md("/u/cffl").c_str()), 0);
    std::ofstream(md("/u/cffl"), std::ios::binary)
        .write((const char *)img.data(), (std::streamsize)img.size());
    {
        // Brings the cache in line with the disk: the buffer moves to the new id while the parent,
        // the old id and the new id are locked. The lock is released before the lookups and the
        // undo that follow.
        hv_pcfb_lock_t lk;
        ASSERT_EQ(hv_pcfb_lock_byfids(&root->fb_fid, &cur, &nw, &lk, __FILE_NAME__, __LINE__), 0);
        hv_fbupdate_fid(&lk);
        hv_pcfb_unlock(&lk);
    }
    ASSERT_EQ(byid(nw), f);

    // Without the stage directory the undo fails with the stat error.
    EXPECT_EQ(hv_logreplay_undo_reinc(&cur, &nw, prevgen + 1), ENOENT);
    EXPECT_TRUE(log.has("Reincarnation replay - cannot find directory"));

    ASSERT_EQ(hv_logreplay_undo_reinc(&cur, &nw, prevgen), 0) << log.text();
    EXPECT_EQ(byid(cur), f);
    EXPECT_EQ(slurp(md("/u/cffl")), old);
    // With the current id cached there is nothing to undo.
    EXPECT_EQ(hv_logreplay_undo_reinc(&cur, &nw, prevgen), 0);
}

TEST_F(ReincTest, ParentNameOfEachPushedKind)
{
    // Uploads and creates take the parent from the path, renames from the destination: "/a/src/f"
    // moved to "/b/Dst/f" gives "Dst". The name keeps its case, and an item directly below the
    // root gives an empty string.
    struct Row {
        ov_u32 type;
        std::string path, dpath, want;
    } rows[] = {
        {HV_LOG_UPLOAD_FILE, "/a/Dir/f.txt", "", "Dir"},
        {HV_LOG_CREATE_DIR, "/Top/new", "", "Top"},
        {HV_LOG_RENAME_FILE, "/a/src/f", "/b/Dst/f", "Dst"},
        {HV_LOG_RENAME_DIR, "/a/src/d", "/Into/d", "Into"},
        {HV_LOG_UPLOAD_FILE, "/f.txt", "", ""},
    };
    for (const Row &row : rows) {
        hvjimage::Op op;
        op.type = row.type;
        op.path = row.path;
        op.dpath = row.dpath;
        auto b = hvjimage::op_payload(op);
        hv_txn_t t{};
        t.tx_logdata = b.data();
        char name[HV_CFFL_NAMESZ];
        hv_reinc_get_parent_basenm(&t, name);
        EXPECT_EQ(std::string(name), row.want) << row.path;
    }
}

// ---- pinning and statistics --------------------------------------------------------

// The pin request against the pinning service itself is tested with the
// service (tests/cache/pin); here only its check of the folders' paths,
// which comes before any session call.
TEST_F(NsApiTest, PinRequestRefusesAFolderCachedUnderAnotherPath)
{
    hv_fbuf_t *f = cached("/Pinned");
    ASSERT_NE(f, nullptr);
    hv_pfconfig_t *c = hv_pin_alloc_pfconfig(1);
    c->pfc_etag = hvcfflimage::cloud_id(1);
    hv_pfolder_t *pf = hv_pin_get_pfconfig_at(c, 0);
    // The id is that of the cached folder, but the paths name a different place. That mismatch
    // alone must give EINVAL.
    pf->pf_fid = f->fb_fid;
    pf->pf_fpath.hvp_orig = strdup("/Elsewhere");
    pf->pf_fpath.hvp_canon = strdup("/elsewhere");
    // A context that no session call may touch: the request stops before.
    auto *pctx = (hv_pinctx_t *)ov_calloc(1, sizeof(hv_pinctx_t));
    hv_gctx->hvt_pctx = pctx;
    EXPECT_EQ(hv_api_pin_begin_session(nullptr, c, 0, 0), EINVAL);
    // Cleared before the context is freed, so the global never points to freed memory. The second
    // request also needs it null to reach the ENOENT answer.
    hv_gctx->hvt_pctx = nullptr;
    ov_free(pctx);
    hv_pin_free_pfconfig(c);
    hv_pfconfig_t *none = hv_pin_alloc_pfconfig(1);
    EXPECT_EQ(hv_api_pin_begin_session(nullptr, none, 0, 0), ENOENT);
    EXPECT_TRUE(log.has("pinning context not set."));
    hv_pin_free_pfconfig(none);
}

TEST(PinConfig, AllocationAndPatterns)
{
    EXPECT_EQ(hv_pin_alloc_pfconfig(0), nullptr);
    hv_pfconfig_t *c = hv_pin_alloc_pfconfig(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pfc_nfolder, 3);
    EXPECT_EQ(hv_pin_pfolder_get(c->pfc_flist, 2), hv_pin_get_pfconfig_at(c, 2));
    hv_pin_free_pfconfig(c);
    hv_pin_free_pfconfig(nullptr);

    hv_ppatlist_t *pl = hv_pin_create_patlist(1);
    ASSERT_NE(pl, nullptr);
    // A pattern may have up to 31 characters and a position may run from 0 to 127. The rows take
    // the last accepted value and the first refused one on each side.
    struct {
        std::string pattern;
        int pos, rc;
    } rows[] = {
        {"*.jpg", 0, 0},        {std::string(31, 'a'), 127, 0}, {std::string(32, 'a'), 1, EINVAL},
        {"*.png", 128, EINVAL}, {"*.png", -1, EINVAL},
    };
    for (const auto &row : rows)
        EXPECT_EQ(hv_pin_set_patlist_entry(pl, row.pattern.c_str(), row.pos), row.rc)
            << row.pattern.size() << "@" << row.pos;
    // The length counts accepted entries and not the highest position: patterns at 0 and 127 give
    // 2.
    EXPECT_EQ(pl->ppl_len, 2u);
    EXPECT_STREQ(hv_pin_get_patlist_entry(pl, 0), "*.jpg");
    EXPECT_EQ(pl->ppl_list[0].ppat_typ, 3);
    EXPECT_EQ(pl->ppl_list[127].ppat_len, 31u);
    ov_free(pl);
}

TEST_F(NsApiTest, StatisticsWithoutUserLogPoolStatistics)
{
    // A refresh pool slot with counts, a user-log pool without a statistics
    // area, a cloud-log pool with one.
    ov_tpool_t *saved_u = hv_ulog_tpool, *saved_c = hv_clog_tpool;
    hv_ulog_tpool = ov_tpool_create("ULOG_PROCESS", nullptr, nullptr, 0, 0, 0, 1);
    hv_clog_tpool = ov_tpool_create("CLOG_PROCESS", nullptr, nullptr, sizeof(hv_txstat_t), 0, 0, 2);
    ASSERT_TRUE(hv_ulog_tpool && hv_clog_tpool);
    // Static because the lambda has to convert to a plain function pointer and so can't capture a
    // local. It is reset explicitly in case the test is repeated in one process.
    static std::atomic<int> ran;
    ran = 0;
    auto bump = [](void *, void *stats, void *) {
        if (auto *s = static_cast<hv_txstat_t *>(stats)) {  // null: a pool without an area
            s->tx_ntxn += 1;
            s->tx_mkdir += 1;
            s->tx_dufile += 1;
        }
        ran++;
    };
    ASSERT_EQ(ov_queue_work(hv_ulog_tpool, nullptr, bump, nullptr), 0);
    ASSERT_EQ(ov_queue_work(hv_clog_tpool, nullptr, bump, nullptr), 0);
    ASSERT_TRUE(hvtest::eventually([] { return ran.load() == 2; }));
    ASSERT_NE(cached("/Counted"), nullptr);
    ov_tpool_drain_wait(hv_cffl_tpool);
    ov_tpool_resume(hv_cffl_tpool);

    // The structure starts uninitialised, so the zeros expected for the user log must have been
    // written by the call, even though that pool has no statistics to read.
    hv_stats_t st;
    hv_getstats(&st);
    EXPECT_EQ(st.ast_usertx.tx_ntxn, 0u);
    EXPECT_EQ(st.ast_usertx.tx_mkdir, 0u);
    EXPECT_EQ(st.ast_cfstx.tx_ntxn, 1u);
    EXPECT_EQ(st.ast_cfstx.tx_mkdir, 1u);
    EXPECT_EQ(st.ast_cfstx.tx_dufile, 0u);  // only the first seven are summed
    hv_cfstat_t md;
    md.st_cfcount = 0;
    md.st_nfolder = 0;
    md.st_cffl_size = 0;
    md.st_nevicted = 0;
    hv_get_mdstats(&md);
    EXPECT_GE(st.ast_cffl.st_nfolder.load(), md.st_nfolder.load());
    EXPECT_NE(st.ast_epoch, 0);

    ov_tpool_resume(hv_ulog_tpool);
    ov_tpool_resume(hv_clog_tpool);
    ov_destroy_tpool(hv_ulog_tpool, OV_TP_DRAIN);
    ov_destroy_tpool(hv_clog_tpool, OV_TP_DRAIN);
    // The globals get their former pools back only after the test's own pools are destroyed, so
    // code that runs later never uses a destroyed pool.
    hv_ulog_tpool = saved_u;
    hv_clog_tpool = saved_c;
}

}  // namespace

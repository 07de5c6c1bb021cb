// What an entry of the cache is right now (stat of cache paths), the
// attribute helpers, and the file-side engine calls: where a version's data
// lies, whether a gid is cached, a download handed back, the read-cache jobs
// on open files and the fate of the SMB transient clone at the last of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_datafs_common.h"
#include "hv_fileapi.h"
#include "hv_gbupdt.h"
#include "hv_mimo.h"
#include "hv_mimo_testutil.h"
#include "hv_stat.h"
#include "hv_testhost_file.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

using hvmimotest::id;
using hvmimotest::MimoTest;

std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

bool exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A failed assertion leaves only this helper; the calling test runs on with the failure noted.
void put(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// Adds to the base fixture a folder "Mixed" with a real list on disk, holding a file A.txt (gid 1,
// version 11) and a folder Sub (id 2). Tests of entries without a list use the base fixture's /dir
// instead.
class FileApi : public MimoTest {
protected:
    void SetUp() override
    {
        MimoTest::SetUp();
        // A fatal failure in the base SetUp only returns from that call, so it has to be asked for
        // here before its state is used.
        ASSERT_FALSE(HasFatalFailure());
        mixed = env.add(env.rootfb(), "Mixed", 200, 0, nullptr, true);
        ASSERT_NE(mixed, nullptr);
        hvcfflimage::List l;
        l.name = "Mixed";
        l.records = {hvcfflimage::file("A.txt", 1), hvcfflimage::dir("Sub", 2)};
        // The revision is what later appears as the entry's eid, so the data of A.txt lies under
        // (1, 11).
        l.records[0].rev = id(11);
        auto img = l.image();
        put(md("/mixed/cffl"), std::string(img.begin(), img.end()));
        hvtest::use_rcvry_xattrs(host);
        hvtest::use_smb_canon_paths(host);
    }
    void TearDown() override
    {
        // Before the base teardown, so that no armed fault hits its cleanup.
        ov_fault_reset();
        MimoTest::TearDown();
    }
    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }
    // A data file (g, e) in an area, its folders made.
    std::string data_file(const char *area, const cfs_id_t &g, const cfs_id_t &e,
                          const std::string &bytes = "data")
    {
        // Room for the relative data path, which hv_datapath writes here; the std::string below
        // takes a copy.
        char d[HV_DATAPATH_BUFSZ];
        const std::string dp = hv_datapath(d, &g, &e);
        // Makes each folder on the way in turn: for "a/b/c" first "a", then "a/b". The results of
        // mkdir are ignored, because a second version of the same gid finds its folders already
        // there.
        for (size_t at = 0; (at = dp.find('/', at)) != std::string::npos; at++)
            ::mkdir((std::string(area) + "/" + dp.substr(0, at)).c_str(), 0700);
        const std::string full = std::string(area) + "/" + dp;
        put(full, bytes);
        return full;
    }
    // Ties the caller's record to its entry anew on each call, so that one pair can serve several
    // lookups. The entry is caller-owned and has no room for a name.
    int stat_of(const char *path, hv_mimo_t *m, cfs_path_t *cfp, char *cfs_path = nullptr,
                bool tmp = false)
    {
        hv_mimo_make(m, cfp);
        // hv_stat takes a writable path, so it gets a copy with its own terminating zero and not
        // the literal.
        std::string p = path;
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        return hv_stat(nullptr, buf.data(), m, cfs_path, tmp);
    }

    hvtest::TestHost host;
    hv_fbuf_t *mixed = nullptr;
    hv_api_ctx_t api{};
};

// ---- stat ---------------------------------------------------------------------------

TEST_F(FileApi, TheRootIsAnsweredFromItsBufferAndAnEntryFromItsFoldersList)
{
    hv_mimo_t m;
    cfs_path_t cfp{};
    // A fault a million reads away never fires here, but arming it turns on the count that the
    // checks below read.
    ov_fault_fail(OV_FAULT_READ, 1000000, EIO);  // counts reads
    ASSERT_EQ(0, stat_of("/", &m, &cfp));
    EXPECT_EQ(m.m_state, (ov_u32)HV_MSTATE_DCFS);
    EXPECT_EQ(cfp.mp_flags, (ov_u32)HV_CFP_DIR);
    EXPECT_EQ(hv_cfs_id_compare(&cfp.mp_id, &env.rootfb()->fb_fid), 0);
    EXPECT_EQ(ov_fault_count(OV_FAULT_READ), 0u) << "no list is read for the root";

    // The list is written only after the root itself was answered, so that answer cannot have come
    // from it.
    put(md("/cffl"), [] {
        hvcfflimage::List l;
        l.name = "/";
        l.records = {hvcfflimage::file("a", 5)};
        auto i = l.image();
        return std::string(i.begin(), i.end());
    }());
    ASSERT_EQ(0, stat_of("/a", &m, &cfp));
    EXPECT_GT(ov_fault_count(OV_FAULT_READ), 0u) << "the root's list is read";
    const cfs_id_t want = hvcfflimage::cloud_id(5);
    EXPECT_EQ(hv_cfs_id_compare(&cfp.mp_id, &want), 0);
}

// A folder's own record takes its name only as far as the entry has room:
// an entry made for a short name gets a cut name and nothing past its end,
// one made for a long name the whole name, a caller-owned one none.
TEST_F(FileApi, AFoldersRecordTakesItsNameWithinTheEntrysRoom)
{
    // 200 characters are far more than the two short entries can hold, so both have to cut the
    // name.
    const std::string longname(200, 'n');
    hv_fbuf_t *big = env.add(env.rootfb(), longname.c_str(), 210);
    ASSERT_NE(big, nullptr);
    struct Case {
        const char *name;
        ov_size namelen;  // hv_mimo_get's argument
        // The room does not follow the asked length byte by byte: length 1 yields 47 characters
        // and length 10 yields 55. The last case asks for 201, the name and its terminating zero,
        // and gets all 200.
        std::string want;
    } cases[] = {
        {"entry for an empty name", 1, longname.substr(0, 47)},
        {"entry for a ten-byte name", 10, longname.substr(0, 55)},
        {"entry for the whole name", longname.size() + 1, longname},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        hv_mimo_t *m = hv_mimo_get(k.namelen);
        ASSERT_NE(m, nullptr);
        hv_fill_root_cfp(big, m);
        EXPECT_EQ(m->m_cfp->mp_flags, (ov_u32)HV_CFP_DIR);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &big->fb_fid), 0);
        // Building the string reads up to the terminating zero, so a cut name must still be
        // terminated.
        EXPECT_EQ(std::string(m->m_cfp->mp_name), k.want);
        hv_mimo_put(m);
    }
    // A caller-owned entry is the fixed part alone: a heap block of exactly
    // that size shows any write past it.
    auto *fixed = (cfs_path_t *)ov_calloc(1, HV_CFP_FIXED);
    ASSERT_NE(fixed, nullptr);
    hv_mimo_t own;
    hv_mimo_make(&own, fixed);
    // With no room for a name, only the fixed fields such as the id may be written.
    hv_fill_root_cfp(big, &own);
    EXPECT_EQ(hv_cfs_id_compare(&fixed->mp_id, &big->fb_fid), 0);
    ov_free(fixed);
}

// The root asked for with an entry from hv_mimo_get, as the namespace calls
// make it for the last component of "/" (an empty name).
TEST_F(FileApi, TheRootFillsAnEntryMadeForAnEmptyName)
{
    // Length 1 is the terminating zero of an empty name.
    hv_mimo_t *m = hv_mimo_get(1);
    ASSERT_NE(m, nullptr);
    // An array and not a literal, since the call wants a path it may write to.
    char path[] = "/";
    char cpath[HV_FB_PATHSZ];
    ASSERT_EQ(0, hv_stat(nullptr, path, m, cpath, false));
    EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_DCFS);
    // The entry was asked for with no name, yet has room for the root's own one-character name.
    EXPECT_STREQ(m->m_cfp->mp_name, "/");
    EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &env.rootfb()->fb_fid), 0);
    hv_mimo_put(m);
}

TEST_F(FileApi, TheFullPathComesInTheStoredLetterCase)
{
    hv_mimo_t m;
    cfs_path_t cfp{};
    hv_mimo_t full{};
    // A full entry needs room for the longest name, unlike the fixed-size cfp above. Only a full
    // one has a name from which the cased path can be printed.
    std::vector<char> entry(HV_CFP_MAXLEN);
    hv_mimo_make_full(&full, (cfs_path_t *)entry.data());
    char cpath[HV_FB_PATHSZ];
    char path[] = "/mixed/a.txt";
    ASSERT_EQ(0, hv_stat(nullptr, path, &full, cpath, false));
    // Asked for in lower case, the path comes back with the case of the folder's name and of the
    // name in its list.
    EXPECT_STREQ(cpath, "/Mixed/A.txt");
    EXPECT_STREQ(path, "/mixed/a.txt") << "the path is given back whole";
    EXPECT_EQ(full.m_state, (ov_u32)HV_MSTATE_DCFS);
    // A caller-owned record has no name to print.
    strcpy(cpath, "untouched");
    // The lookup succeeds all the same; only the path output is left as it was.
    ASSERT_EQ(0, stat_of("/mixed/a.txt", &m, &cfp, cpath));
    EXPECT_STREQ(cpath, "untouched");
    EXPECT_EQ(ENOENT, stat_of("/mixed/b.txt", &m, &cfp));
}

TEST_F(FileApi, AParentWithoutAListAnswersFromItsPendingChangesAlone)
{
    // The folder /dir has no list file, so this pending create is all there is to answer from.
    add({.name = "new.txt", .gid = 7, .flags = HV_MIMO_CREATE, .txid = 3});
    hv_mimo_t m;
    cfs_path_t cfp{};
    ASSERT_EQ(0, stat_of("/dir/new.txt", &m, &cfp));
    const cfs_id_t want = id(7);
    EXPECT_EQ(hv_cfs_id_compare(&cfp.mp_id, &want), 0);
    EXPECT_EQ(m.m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    // A name with no pending change is plainly absent; the missing list is not an error of its
    // own.
    EXPECT_EQ(ENOENT, stat_of("/dir/old.txt", &m, &cfp));
}

// ENXIO tells a parent that cannot be asked from ENOENT, which means the parent was asked and
// lacks the name.
TEST_F(FileApi, AParentNotCachedDeletedOrInPurgatoryIsENXIOAndNothingIsRead)
{
    hv_fbuf_t *purg = env.add(env.rootfb(), "gone", 300, HV_FB_PURGATORY, nullptr, true);
    hv_fbuf_t *del = env.add(env.rootfb(), "deleted", 301, HV_FB_USER_DELETED, nullptr, true);
    ASSERT_NE(purg, nullptr);
    ASSERT_NE(del, nullptr);
    // Content that is no list: the answer has to come from the folder's state before this is
    // looked at.
    put(md("/gone/cffl"), "not a list");
    // Armed only for its count, as the distance is far too great for it to fire.
    ov_fault_fail(OV_FAULT_READ, 1000000, EIO);
    hv_mimo_t m;
    cfs_path_t cfp{};
    for (const char *p : {"/gone/x", "/deleted/x", "/nowhere/x"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(ENXIO, stat_of(p, &m, &cfp));
    }
    EXPECT_EQ(ov_fault_count(OV_FAULT_READ), 0u);
}

TEST_F(FileApi, AnEntryIsFoundByIdUnderAFolderTheCallerHolds)
{
    // hv_stat_byid works on a folder the caller already holds, so the reference is taken here and
    // put back only after both lookups.
    hv_fbuf_t *f = hv_getfb_byfid(&mixed->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_EQ(f, mixed);
    hv_mimo_t m;
    cfs_path_t cfp{};
    hv_mimo_make(&m, &cfp);
    // Sub is in the list under id 2; nothing in it has id 99.
    const cfs_id_t sub = id(2), none = id(99);
    EXPECT_EQ(0, hv_stat_byid(f, "/mixed", &sub, &m));
    EXPECT_EQ(cfp.mp_flags & HV_CFP_DIR, (ov_u32)HV_CFP_DIR);
    EXPECT_EQ(ENOENT, hv_stat_byid(f, "/mixed", &none, &m));
    hv_putfb(f, __FILE_NAME__, __LINE__);
}

// ---- attributes -----------------------------------------------------------------------

TEST_F(FileApi, AttributesAreSetAndReadAndAMissingOneHandsOutNothing)
{
    const std::string f = md("/mixed/cffl");
    EXPECT_EQ(0, hv_set_xattr(f.c_str(), "user.hv.test", "abc", 3));
    void *v = nullptr;
    ov_s64 n = 0;
    // 16 is the most the caller will take; n comes back as the true size, 3. The value is not a
    // terminated string, so it is compared by length, and the caller frees it.
    ASSERT_EQ(0, hv_get_xattr(f.c_str(), "user.hv.test", &v, 16, &n));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string((char *)v, 3), "abc");
    ov_free(v);
    // A non-null start value, so that the null check proves the call cleared the pointer and did
    // not merely leave it alone. A caller may then free it whatever the result was.
    v = (void *)1;
    EXPECT_EQ(ENODATA, hv_get_xattr(f.c_str(), "user.hv.none", &v, 16, &n));
    EXPECT_EQ(v, nullptr);
    EXPECT_LT(n, 0);

    // The _at form takes names relative to an open directory, here the root of the metadata area.
    int dfd = ::open(hv_gctx->hvt_mdfs, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(0, hv_set_xattr_at(dfd, "mixed/cffl", "user.hv.at", "x", 1));
    EXPECT_EQ(ENOENT, hv_set_xattr_at(dfd, "mixed/none", "user.hv.at", "x", 1));
    EXPECT_NE(log.text().find("Failed to openat mixed/none"), std::string::npos);
    int fd = ::open(f.c_str(), O_RDONLY);
    // Reads through a file descriptor what was set through the directory one, so both forms reach
    // the same file.
    ASSERT_EQ(0, hv_fget_xattr(fd, "user.hv.at", &v, 8, &n));
    EXPECT_EQ(n, 1);
    ov_free(v);
    ::close(fd);
    ::close(dfd);
    EXPECT_EQ(ENOENT, hv_set_xattr("/nonexistent/file", "user.hv.test", "a", 1));
    EXPECT_NE(log.text().find("Failed to set xattr for key user.hv.test, valsz 1"),
              std::string::npos);
}

// ---- data paths -------------------------------------------------------------------------

TEST_F(FileApi, AVersionIsFoundInTheTransientAreaBeforeDcfs)
{
    const cfs_id_t g = id(40), e = id(41);
    // Ten bytes here against two in the transient copy below, so the size alone shows which one
    // was chosen.
    const std::string d = data_file(hv_gctx->hvt_dcfs, g, e, "dcfs-bytes");
    ov_u64 size = 0;
    ov_timespec mt{};
    char *dp = nullptr;
    ASSERT_EQ(0, hv_api_id2datapath(&api, text(g).c_str(), text(e).c_str(), &size, &mt, &dp));
    EXPECT_EQ(dp, d);
    EXPECT_EQ(size, 10u);
    ov_free(dp);
    // Now both areas hold the version and the transient one has to win; the DCFS file is still in
    // place.
    const std::string t = data_file(hv_gctx->hvt_transient, g, e, "tr");
    ASSERT_EQ(0, hv_api_id2datapath(&api, text(g).c_str(), text(e).c_str(), &size, &mt, &dp));
    EXPECT_EQ(dp, t);
    EXPECT_EQ(size, 2u);
    ov_free(dp);
    EXPECT_EQ(ENOENT,
              hv_api_id2datapath(&api, text(g).c_str(), text(id(42)).c_str(), &size, &mt, &dp));
    // dp still held the pointer freed above, so the failing call itself has to set it to null.
    EXPECT_EQ(dp, nullptr);
    // Text that is no id is refused with EINVAL, not looked up and reported as ENOENT, whether it
    // stands for the gid or the eid.
    for (const char *bad : {"../../etc/passwd", "", "0a0a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(EINVAL, hv_api_id2datapath(&api, bad, text(e).c_str(), &size, &mt, &dp));
        EXPECT_EQ(EINVAL, hv_api_cache_file(&api, text(g).c_str(), bad, "/tmp/x"));
    }
}

// The question is about other versions: with e1 on disk, asking with e2 gives 1, while asking with
// e1 itself gives 0, since no version besides it is there. A gid that does not parse counts as not
// cached, not as an error.
TEST_F(FileApi, AGidIsCachedWhenDcfsHoldsAnotherVersionOfIt)
{
    const cfs_id_t g = id(50), e1 = id(51), e2 = id(52), other = id(60);
    data_file(hv_gctx->hvt_dcfs, g, e1);
    EXPECT_EQ(1, hv_api_isgid_cached(&api, text(g).c_str(), text(e2).c_str()));
    EXPECT_EQ(0, hv_api_isgid_cached(&api, text(g).c_str(), text(e1).c_str()));
    EXPECT_EQ(0, hv_api_isgid_cached(&api, text(other).c_str(), text(e1).c_str()));
    EXPECT_EQ(0, hv_api_isgid_cached(&api, "not-a-gid", text(e1).c_str()));
}

TEST_F(FileApi, AFinishedDownloadIsMovedIntoDcfs)
{
    const cfs_id_t g = id(70), e = id(71);
    const std::string stage = std::string(hv_gctx->hvt_stage) + "/dl";
    put(stage, "downloaded");
    ASSERT_EQ(0, hv_api_cache_file(&api, text(g).c_str(), text(e).c_str(), stage.c_str()))
        << log.text();
    char d[HV_DATAPATH_BUFSZ];
    EXPECT_TRUE(exists(std::string(hv_gctx->hvt_dcfs) + "/" + hv_datapath(d, &g, &e)));
    // The staged file is gone afterwards: it is moved, not copied, and the caller has nothing left
    // to remove.
    EXPECT_FALSE(exists(stage));
}

TEST_F(FileApi, ADownloadOfAStateThreeEntryWithoutItsDataIsENODATA)
{
    // The strings are on the heap because hv_free_canon releases them. Unlike a delete, the
    // download leaves the paths with the caller, so the same p serves both calls.
    hv_paths_t p{strdup("/Mixed/A.txt"), strdup("/mixed/a.txt"), false};
    cfs_path_t cfp{};
    char *dp = nullptr;
    EXPECT_EQ(ENODATA, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(dp, nullptr);
    // The ids of A.txt as its list gives them; with the data in place the same call succeeds.
    const std::string d = data_file(hv_gctx->hvt_dcfs, id(1), id(11));
    ASSERT_EQ(0, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(dp, d);
    ov_free(dp);
    hv_free_canon(&p);
}

TEST_F(FileApi, ADownloadOfANameMissingFromALocalOnlyParentIsENOENTAtOnce)
{
    // The folder exists only locally, so a name it lacks cannot be found by looking again.
    hv_fbuf_t *loc = env.add(env.rootfb(), "local", 400, HV_FB_LOCAL, nullptr, true);
    ASSERT_NE(loc, nullptr);
    hv_paths_t p{strdup("/local/x"), strdup("/local/x"), false};
    cfs_path_t cfp{};
    char *dp = nullptr;
    EXPECT_EQ(ENOENT, hv_api_download_file(&api, &p, &cfp, &dp));
    // The log line of a missed lookup must not appear at all, which shows that the call gave up on
    // its first look.
    EXPECT_EQ(log.count("not found for downloading"), 0u);
    hv_free_canon(&p);
}

TEST_F(FileApi, ADownloadOfALocalNamespaceEntryLooksInItsOwnStoreABoundedNumberOfTimes)
{
    // The state sends the download to the LNS area, so data in DCFS would not answer it.
    add({.name = "l.txt",
         .gid = 8,
         .eid = 9,
         .flags = HV_MIMO_CREATE,
         .txid = 3,
         .state = HV_MSTATE_LNS});
    hv_paths_t p{strdup("/dir/l.txt"), strdup("/dir/l.txt"), false};
    cfs_path_t cfp{};
    char *dp = nullptr;
    // Not in the LNS store: looked up again a few times, then ENOENT.
    EXPECT_EQ(ENOENT, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(dp, nullptr);
    // Once the version lies in the LNS area, the unchanged entry and paths lead to it.
    const std::string want = data_file(hv_gctx->hvt_lns, id(8), id(9));
    ASSERT_EQ(0, hv_api_download_file(&api, &p, &cfp, &dp));
    EXPECT_EQ(dp, want);
    ov_free(dp);
    hv_free_canon(&p);
}

// ---- read-cache jobs ----------------------------------------------------------------------

class ReadCache : public FileApi {
protected:
    // The listed file A.txt (gid 1, eid 11) with a buffer under Mixed.
    hv_gbuf_t *open_file(ov_u32 readers, ov_u32 rcache, ov_u32 state = HV_GB_DCFS)
    {
        // The folder has to be held while the file's buffer is looked up or made under it, and is
        // put back last.
        hv_fbuf_t *f = hv_getfb_byfid(&mixed->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(f, mixed);
        hv_gbuf_t *gb = nullptr;
        const cfs_id_t g = id(1), e = id(11);
        EXPECT_EQ(
            0, hv_sgetgb_bygid(&g, &e, f, &gb, "/Mixed/A.txt", false, 0, __FILE_NAME__, __LINE__));
        if (gb) {
            gb->gb_state = state;
            gb->gb_smbreaders = readers;
            gb->gb_rcachecnt = rcache;
            // With no reader and no job nothing else would keep the buffer, so it gets a hold; in
            // the other cases the counts themselves keep it.
            gb->gb_holdcnt = readers + rcache == 0 ? 1 : 0;  // kept to be asked about
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
        hv_putfb(f, __FILE_NAME__, __LINE__);
        // The reference is already put back, so callers only test this pointer for null and go
        // through with() to look inside.
        return gb;
    }
    // Runs fn on the buffer of gid 1 between a lookup and its matching put, so fn must not keep
    // the pointer. A missing buffer fails the test and fn is not run.
    template <typename F>
    void with(F fn)
    {
        hv_gbpfb_lock_t lk{};
        const cfs_id_t g = id(1);
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        fn(lk.gbp_gb);
        hv_putgbpfb(&lk);
    }
    // Clears the counts the tests set by hand, since no real reader, job or holder will ever lower
    // them. The buffer may be gone already, in which case there is nothing to clear.
    void TearDown() override
    {
        hv_gbpfb_lock_t lk{};
        const cfs_id_t g = id(1);
        if (hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__)) {
            lk.gbp_gb->gb_holdcnt = lk.gbp_gb->gb_smbreaders = lk.gbp_gb->gb_rcachecnt = 0;
            hv_putgbpfb(&lk);
        }
        FileApi::TearDown();
    }
    // Writes the clone of (1, 11) and attaches the recovery record to it. The record's path says
    // where the clone belongs in the cache, and a test may give one that does not match the open
    // file.
    std::string clone_with_record(const char *path)
    {
        const std::string c = data_file(hv_gctx->hvt_smbtransient, id(1), id(11), "clone");
        hv_rcvry_xattr_t rec{};
        rec.rcvry_gid = id(1);
        rec.rcvry_eid = id(11);
        rec.rcvry_gstate = HV_GB_DCFS;
        rec.rcvry_path = const_cast<char *>(path);
        // The record is written to the clone here, so the caller's path only has to live as long
        // as this call.
        EXPECT_EQ(0, hvtest::write_rcvry(c, rec));
        return c;
    }
};

TEST_F(ReadCache, AJobOnAFileNobodyHasOpenIsRefused)
{
    // The buffer exists but has neither reader nor job, only the hold; a hold does not count as
    // being open.
    ASSERT_NE(open_file(0, 0), nullptr);
    const cfs_id_t g = id(1);
    EXPECT_EQ(ENOENT, hv_updtgb_rcachecnt(&g, 0));
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 0u); });
    const cfs_id_t none = id(77);
    EXPECT_EQ(ENOENT, hv_updtgb_rcachecnt(&none, 0));
    EXPECT_NE(log.text().find("while updating rcache refcnt"), std::string::npos);
    // One reader is enough for the same call to be accepted, and the count goes from 0 to 1.
    with([](hv_gbuf_t *gb) { gb->gb_smbreaders = 1; });
    EXPECT_EQ(0, hv_updtgb_rcachecnt(&g, 0));
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 1u); });
}

// The clone has to stay on disk, because the open reader may still need it.
TEST_F(ReadCache, TheEndOfAJobWhileAReaderIsOpenOnlyLowersTheCount)
{
    // Made before the buffer is opened, as in the tests below, so the job finds it when it ends.
    const std::string c = clone_with_record("/Mixed/A.txt");
    ASSERT_NE(open_file(1, 1), nullptr);
    const cfs_id_t g = id(1);
    EXPECT_EQ(0, hv_updtgb_rcachecnt_saveclone(&g, 0));
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 0u); });
    EXPECT_TRUE(exists(c));
}

TEST_F(ReadCache, TheLastJobOnAClosedFileSavesItsCloneIntoDcfs)
{
    const std::string c = clone_with_record("/Mixed/A.txt");
    // The folders of the version cached before, its data evicted.
    ASSERT_EQ(0, ::unlink(data_file(hv_gctx->hvt_dcfs, id(1), id(11)).c_str()));
    ASSERT_NE(open_file(0, 1), nullptr);
    // Ending the job takes the last count to zero; the hold keeps the buffer so that the count can
    // be read afterwards.
    with([](hv_gbuf_t *gb) { gb->gb_holdcnt = 1; });  // looked at after the job
    const cfs_id_t g = id(1);
    EXPECT_EQ(0, hv_updtgb_rcachecnt_saveclone(&g, 0)) << log.text();
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 0u); });
    EXPECT_FALSE(exists(c));
    char d[HV_DATAPATH_BUFSZ];
    const cfs_id_t e = id(11);
    // The bytes are the clone's and not the "data" that lay at this path before the unlink, so the
    // clone itself was moved there.
    EXPECT_EQ(hvtest::read_file(std::string(hv_gctx->hvt_dcfs) + "/" + hv_datapath(d, &g, &e)),
              "clone");
}

TEST_F(ReadCache, TheLastJobWithATransientTwinRemovesTheClone)
{
    const std::string c = clone_with_record("/Mixed/A.txt");
    // The transient area already has this version, so the clone is not needed and is removed
    // instead of saved.
    data_file(hv_gctx->hvt_transient, id(1), id(11), "twin");
    ASSERT_NE(open_file(0, 1), nullptr);
    with([](hv_gbuf_t *gb) { gb->gb_holdcnt = 1; });
    const cfs_id_t g = id(1);
    EXPECT_EQ(0, hv_updtgb_rcachecnt_saveclone(&g, 0));
    EXPECT_FALSE(exists(c));
    EXPECT_NE(log.text().find("Cleaning up smbtransient clone"), std::string::npos);
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 0u); });
}

// The buffer is still that of A.txt, but the record names a file the list of Mixed does not have.
// The clone then has no place to go; the job still ends with 0 and its count is lowered.
TEST_F(ReadCache, AClonePathThatIsNotInTheCacheDeletesTheClone)
{
    const std::string c = clone_with_record("/Mixed/Gone.txt");
    ASSERT_NE(open_file(0, 1), nullptr);
    with([](hv_gbuf_t *gb) { gb->gb_holdcnt = 1; });
    const cfs_id_t g = id(1);
    EXPECT_EQ(0, hv_updtgb_rcachecnt_saveclone(&g, 0));
    EXPECT_FALSE(exists(c));
    EXPECT_NE(log.text().find("deleting the smbtransient clone"), std::string::npos);
    with([](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_rcachecnt, 0u); });
}

}  // namespace

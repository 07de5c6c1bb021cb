// The walk of a store area and the replay jobs it feeds: which data files the
// walk reads and which record of a group it keeps, in the process on a store
// in tmpfs; and the upload-only runs of hvrecover_old as a process, with
// their exit status.
#include <algorithm>
#include <condition_variable>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks.h"
#include "cfsapi/cfsapi.h"
#include "client_session.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_recover_proc.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"
#include "hv_recover_env.h"
#include "hv_storecheck.h"
#include "hvrecover.h"
#include "hvreplay.h"
#include "hvwalk.h"

namespace {

namespace fs = std::filesystem;
using hvrecinfo::HVRecoveryInfo;
using hvrecover::LatestGid;
using hvrecover::replaySettings;
using hvrecover::runFailures;
using nlohmann::json;

const std::string kG = "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kH = "6e1f3b55-2c4d-4e6f-9a01-b2c3d4e5f607";
const std::string kE1 = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kE2 = "1b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e";
const std::string kE3 = "2c3d4e5f-6071-4c8d-8e9f-1a2b3c4d5e6f";

// The data layout: three folder levels from the group id.
std::string levels(const std::string &gid, const std::string &eid)
{
    return gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) + "/" + gid + "." +
           eid;
}

// A recovery attribute as the engine writes it.
std::string attr(double optime, const std::string &path, const std::string &op = "UPLOAD_FILE",
                 const json &more = json::object())
{
    json j = {{"operation", op}, {"optime", optime}, {"username", "alice"},
              {"version", "2"},  {"path", path},     {"lmtime", optime}};
    j.update(more);
    return j.dump();
}

// A data file at `rel` under `area`, with the attribute when one is given.
std::string putFile(const std::string &area, const std::string &rel, const std::string &data,
                    const std::optional<std::string> &xattr, mode_t mode = 0644)
{
    const std::string p = area + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    hvtest::write_file(p, data);
    if (xattr) {
        EXPECT_EQ(
            setxattr(p.c_str(), hvrecinfo::kRecoveryXattrName, xattr->data(), xattr->size(), 0), 0)
            << strerror(errno);
    }
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
}

// The fixture of the walks in the process: a store in tmpfs, the recovery
// service against the test server, pools of two workers.
class Walk : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        env.StartOnBareContext(dir.path(), srv->BaseURL(), 2);
        replaySettings.noPostPush = true;
        fs::create_directories(paths.transientPath);
        fs::create_directories(paths.smbtransientPath);
    }
    void TearDown() override { env.Stop(); }

    // Queues a job per record, as the upload-only walk does, and waits for
    // them all.
    void queueAllAndDrain(LatestGid &latest)
    {
        for (auto &[gid, rec] : latest) {
            rec.SrcPath = paths.transientPath;
            ASSERT_FALSE(
                pools.recoveryPool->OVQueueWork(std::make_shared<hvrecover::RecoveryThr>(rec)));
        }
        hvrecover::DestroyPools(pools);
    }
    // Walks the area into a fresh map.
    LatestGid walk(const std::string &area, hverr::error *err = nullptr)
    {
        LatestGid latest;
        hverr::error e = hvrecover::walkArea(area, latest);
        if (err)
            *err = e;
        else
            EXPECT_FALSE(e) << e.Error();
        return latest;
    }
    // The groups found, in map order.
    static std::vector<std::string> groups(const LatestGid &latest)
    {
        std::vector<std::string> out;
        for (const auto &[g, r] : latest)
            out.push_back(g);
        return out;
    }

    hvtest::TempDir dir{hvtest::tmpfs_base()};
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hvrectest::ReplayEnv env;
    hvrecover::StorePaths &paths = env.paths;
    hvrecover::Pools &pools = env.pools;
};

// ---- which record of a group is kept ----------------------------------------

TEST_F(Walk, NewestRecordOfAGroupWinsAndEqualTimesKeepTheFirstVisited)
{
    struct File {
        std::string rel;
        double optime;
    };
    struct Case {
        const char *name;
        std::vector<File> files;
        std::string kept;  // the entry id of the record kept
        double optime;
    };
    const std::string g3 = kG.substr(0, 2) + "/" + kG.substr(2, 2) + "/" + kG.substr(4, 2) + "/";
    const std::vector<Case> cases = {
        {"newer sorts last", {{levels(kG, kE1), 10}, {levels(kG, kE2), 20}}, kE2, 20},
        {"newer sorts first", {{levels(kG, kE1), 20}, {levels(kG, kE2), 10}}, kE1, 20},
        // Made in both orders: the folder's own order is not the walk's.
        {"equal times: the name that sorts first",
         {{levels(kG, kE2), 15}, {levels(kG, kE1), 15}},
         kE1,
         15},
        {"equal times, made the other way round",
         {{levels(kG, kE1), 15}, {levels(kG, kE2), 15}},
         kE1,
         15},
        // Byte order, not the locale's: "Z" comes before "a".
        {"equal times across folders, byte order",
         {{"a/" + kG + "." + kE1, 15}, {"Z/" + kG + "." + kE2, 15}},
         kE2,
         15},
        // Depth first: everything under "a" before the sibling "a0".
        {"equal times, depth first",
         {{"a0/" + kG + "." + kE1, 15}, {"a/b/" + kG + "." + kE3, 15}},
         kE3,
         15},
        {"three of a group",
         {{g3 + kG + "." + kE1, 5}, {g3 + kG + "." + kE2, 30}, {g3 + kG + "." + kE3, 7}},
         kE2,
         30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::TempDir area(dir.path());
        for (const File &f : c.files)
            putFile(area.path(), f.rel, "data", attr(f.optime, "/Shared/f.txt", "DELETE_FILE"));
        LatestGid latest = walk(area.path());
        ASSERT_EQ(groups(latest), std::vector<std::string>{kG});
        const HVRecoveryInfo &r = latest.at(kG);
        EXPECT_EQ(r.Eid, c.kept);
        EXPECT_EQ(r.Gid, kG);
        EXPECT_DOUBLE_EQ(r.OpTime.v, c.optime);
        EXPECT_EQ(r.InfoSrc, "xattr");
        // The attribute said DELETE_FILE: a walked file is always an upload.
        EXPECT_EQ(r.Operation, "UPLOAD_FILE");
        EXPECT_FALSE(runFailures.any());
    }
}

// ---- what the walk looks at -------------------------------------------------

TEST_F(Walk, FindsFilesAtEveryLevelButNeverNamesWithAColonOrLinks)
{
    const std::string area = paths.transientPath;
    const std::string ids[] = {
        "10000000-0000-4000-8000-000000000001", "20000000-0000-4000-8000-000000000002",
        "30000000-0000-4000-8000-000000000003", "40000000-0000-4000-8000-000000000004"};
    putFile(area, ids[0] + "." + kE1, "l0", attr(1, "/a"));
    putFile(area, "10/" + ids[1] + "." + kE1, "l1", attr(1, "/b"));
    putFile(area, "20/00/" + ids[2] + "." + kE1, "l2", attr(1, "/c"));
    putFile(area, levels(ids[3], kE1), "l3", attr(1, "/d"));
    // Without an attribute: reading it would log and count a failure.
    putFile(area, levels(kG, kE1) + ":stream", "ads", std::nullopt);
    putFile(area, levels(kG, kE2) + ":x", "ads", std::nullopt);
    // A folder outside the area reached by a link is not walked into.
    hvtest::TempDir outside(dir.path());
    putFile(outside.path(), levels(kH, kE1), "outside", attr(1, "/o"));
    ASSERT_EQ(symlink(outside.path().c_str(), (area + "/zz").c_str()), 0);

    hvtest::LogCapture cap(hvlog::SetOutputFd);
    LatestGid latest = walk(area);
    EXPECT_EQ(groups(latest), std::vector<std::string>(std::begin(ids), std::end(ids)));
    EXPECT_FALSE(cap.has(":stream")) << cap.text();
    EXPECT_FALSE(cap.has(kH));
    // The link itself is an entry that holds no record: reported, counted.
    EXPECT_TRUE(cap.has("Error extracting xattr: " + area + "/zz")) << cap.text();
    EXPECT_EQ(runFailures.skippedFiles.load(), 1);
    EXPECT_EQ(runFailures.stoppedWalks.load(), 0);
}

TEST_F(Walk, MissingAreaGivesAnEmptyWalk)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    LatestGid latest = walk(dir / "no-such-area");
    EXPECT_TRUE(latest.empty());
    EXPECT_FALSE(runFailures.any());
}

// A data file that gives no record is logged and passed over; the files after
// it in walk order are still found, and the run is marked failed.
TEST_F(Walk, FilesWithoutARecordAreSkippedAndCounted)
{
    struct Case {
        const char *name;
        std::string rel;  // sorts before the good file
        std::optional<std::string> xattr;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no attribute", levels(kH, kE1), std::nullopt, "Error extracting xattr: "},
        {"attribute that is no JSON", levels(kH, kE1), std::string("{not json"),
         "Error extracting xattr: "},
        {"attribute without a time", levels(kH, kE1), std::string(R"({"operation":"UPLOAD_FILE"})"),
         "Error extracting xattr: "},
        {"name without a dot", "0/" + kH, attr(1, "/h"), "Skipping the data file "},
        {"name without an entry id", "0/" + kH + ".", attr(1, "/h"), "Skipping the data file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runFailures.Clear();
        hvtest::TempDir area(dir.path());
        const std::string bad = putFile(area.path(), c.rel, "bad", c.xattr);
        putFile(area.path(), "7/" + kG + "." + kE1, "good", attr(1, "/g"));
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        LatestGid latest = walk(area.path());
        EXPECT_EQ(groups(latest), std::vector<std::string>{kG});
        EXPECT_TRUE(cap.has(c.logged + bad)) << cap.text();
        EXPECT_EQ(runFailures.skippedFiles.load(), 1);
        EXPECT_EQ(runFailures.stoppedWalks.load(), 0);
        EXPECT_TRUE(runFailures.any());
    }
}

// ---- the SMB-transient area -------------------------------------------------

TEST_F(Walk, SmbTransientPassesOverReadOnlyFilesAndUnchangedVersions)
{
    struct Case {
        const char *name;
        mode_t mode;
        json ids;  // eid and preveid of the record
        bool smb;
        bool kept;
        const char *logged;
    };
    const json changed = {{"eid", kE1}, {"preveid", kE2}};
    const std::vector<Case> cases = {
        {"0644 is read", 0644, changed, true, true, nullptr},
        {"0444 is passed over", 0444, changed, true, false, "Skipping readonly file "},
        {"0440 is read", 0440, changed, true, true, nullptr},
        {"0444 outside the SMB area is read", 0444, changed, false, true, nullptr},
        {"eid == preveid",
         0644,
         {{"eid", kE1}, {"preveid", kE1}},
         true,
         false,
         "Skipping the readonly file as eid == pveid"},
        {"both empty", 0644, json::object(), true, false,
         "Skipping the readonly file as eid == pveid"},
        {"eid == preveid outside the SMB area",
         0644,
         {{"eid", kE1}, {"preveid", kE1}},
         false,
         true,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runFailures.Clear();
        replaySettings.smbTransRcvry = c.smb;
        hvtest::TempDir area(dir.path());
        const std::string p = putFile(area.path(), levels(kG, kE1), "data",
                                      attr(1, "/s", "UPLOAD_FILE", c.ids), c.mode);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        LatestGid latest = walk(area.path());
        EXPECT_EQ(latest.count(kG), c.kept ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(cap.has(c.logged)) << cap.text();
        }
        if (c.mode == 0444 && !c.kept) {
            EXPECT_TRUE(cap.has("Skipping readonly file " + p + "\n")) << cap.text();
        }
        EXPECT_FALSE(runFailures.any());
    }
}

// A file that cannot be looked up in the SMB-transient area stops the walk:
// what was found before stays, nothing after it is looked at, and the stop
// fails the run.
TEST_F(Walk, SmbTransientStatFailureStopsTheWalk)
{
    replaySettings.smbTransRcvry = true;
    const std::string area = paths.smbtransientPath;
    putFile(area, "1/" + kG + "." + kE1, "before",
            attr(1, "/a", "UPLOAD_FILE", {{"eid", kE1}, {"preveid", kE2}}));
    const std::string dangling = area + "/2/" + kH + "." + kE1;
    fs::create_directories(area + "/2");
    ASSERT_EQ(symlink((dir / "gone").c_str(), dangling.c_str()), 0);
    putFile(area, "3/" + kH + "." + kE2, "after",
            attr(1, "/b", "UPLOAD_FILE", {{"eid", kE2}, {"preveid", kE1}}));

    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hverr::error err;
    LatestGid latest = walk(area, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), ENOENT);
    EXPECT_EQ(groups(latest), std::vector<std::string>{kG});
    EXPECT_TRUE(cap.has("could not Stat(" + dangling + ")")) << cap.text();
    EXPECT_EQ(runFailures.stoppedWalks.load(), 1);
    EXPECT_TRUE(runFailures.any());
}

// ---- the clone step ---------------------------------------------------------

TEST_F(Walk, PartlyCachedFileBecomesADiffUpload)
{
    const std::string cg = "77777777-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string ce = "88888888-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string p = putFile(paths.transientPath, levels(kG, kE1), std::string(4096, 'p'),
                                  attr(1, "/Shared/p.bin", "DELETE_FILE"));
    const cfs_id_t g = hvtest::id_from_text(kG), e = hvtest::id_from_text(kE1),
                   c1 = hvtest::id_from_text(cg), c2 = hvtest::id_from_text(ce);
    ASSERT_EQ(hv_bmap_init(), 0);
    void *hdl = nullptr;
    ASSERT_EQ(hv_bmap_file_init(p.c_str(), &g, &e, &c1, &c2, 4096, 0, true, &hdl), 0);
    ASSERT_EQ(hv_bmap_put_bcentry(hdl), 0);
    ASSERT_EQ(hv_bmap_deinit(false), 0);

    LatestGid latest = walk(paths.transientPath);
    ASSERT_EQ(latest.count(kG), 1u);
    EXPECT_EQ(latest[kG].Operation, "DUPLOAD_FILE");
    EXPECT_EQ(latest[kG].AltGid, cg);
    EXPECT_EQ(latest[kG].AltEid, ce);
}

// A clone step that fails stops the walk: the group keeps the record found
// before, the files after it are not looked at, and the stop fails the run.
TEST_F(Walk, FailedCloneStepStopsTheWalk)
{
    const std::string area = paths.transientPath;
    putFile(area, "1/" + kG + "." + kE1, "older", attr(10, "/a"));
    const std::string p = putFile(area, "2/" + kG + "." + kE2, "newer", attr(20, "/a"));
    putFile(area, "3/" + kH + "." + kE1, "after", attr(30, "/b"));
    const cfs_id_t g = hvtest::id_from_text(kG), e = hvtest::id_from_text(kE2);
    ASSERT_EQ(hv_bmap_init(), 0);
    void *hdl = nullptr;
    ASSERT_EQ(hv_bmap_file_init(p.c_str(), &g, &e, &g, &e, 5, 0, true, &hdl), 0);
    ASSERT_EQ(hv_bmap_put_bcentry(hdl), 0);
    ASSERT_EQ(hv_bmap_deinit(false), 0);
    // Bitmaps that cannot be read back.
    std::vector<char> names(65536);
    const ssize_t n = listxattr(p.c_str(), names.data(), names.size());
    ASSERT_GT(n, 0);
    int damaged = 0;
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(&names[at]) + 1) {
        const std::string name = &names[at];
        if (name.rfind("user.orvane.hv.bmap.", 0) != 0)
            continue;
        ASSERT_EQ(setxattr(p.c_str(), name.c_str(), "junk", 4, 0), 0) << name;
        damaged++;
    }
    ASSERT_GT(damaged, 0);

    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtest::LogCapture engineLog;  // the bitmap reader reports the damage there
    hverr::error err;
    LatestGid latest = walk(area, &err);
    ASSERT_TRUE(err);
    EXPECT_TRUE(engineLog.has("corruption")) << engineLog.text();
    EXPECT_NE(err.Error().find("Failed to get the xattr from: " + p), std::string::npos)
        << err.Error();
    EXPECT_EQ(groups(latest), std::vector<std::string>{kG});
    EXPECT_EQ(latest[kG].Eid, kE1);
    EXPECT_EQ(runFailures.stoppedWalks.load(), 1);
    EXPECT_EQ(runFailures.skippedFiles.load(), 0);
}

// ---- the jobs ---------------------------------------------------------------

// A walked DELETE_FILE record is replayed by its job as an upload.
TEST_F(Walk, JobUploadsAWalkedDeleteRecord)
{
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    putFile(paths.transientPath, levels(kG, kE1), "walked body",
            attr(1700000000, "/Shared/w.txt", "DELETE_FILE"));
    LatestGid latest = walk(paths.transientPath);
    ASSERT_EQ(latest.size(), 1u);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    queueAllAndDrain(latest);
    auto f = srv->store().Find("/Shared/w.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "walked body");
    for (const auto &q : srv->Requests())
        EXPECT_NE(q.method, "DELETE") << q.path;
    EXPECT_TRUE(cap.has("Status: SUCCESS, Operation: UPLOAD_FILE")) << cap.text();
    EXPECT_FALSE(runFailures.any());
}

// With two workers two uploads reach the server at once, and never more; each
// refused upload writes its FAILED line and counts.
TEST_F(Walk, AtMostThreadsJobsAtOnce)
{
    constexpr int kFiles = 5;
    std::mutex mu;
    std::condition_variable cv;
    int inflight = 0, most = 0, arrived = 0;
    srv->RouteRecorded("POST", "/api/v1/fs-content/(.*)",
                       [&](const cloudsrv::Recorded &, const httplib::Request &,
                           httplib::Response &res, const std::smatch &) {
                           std::unique_lock lk(mu);
                           arrived++;
                           most = std::max(most, ++inflight);
                           cv.notify_all();
                           // Held until a second upload is in flight (or no
                           // other can come); the bound only keeps a broken
                           // run from hanging the test.
                           cv.wait_for(lk, std::chrono::seconds(60),
                                       [&] { return most >= 2 || arrived == kFiles; });
                           inflight--;
                           res.status = 500;
                           res.set_content("{}", "application/json");
                       });
    for (int i = 0; i < kFiles; i++) {
        const std::string g = std::to_string(i) + kG.substr(1);
        putFile(paths.transientPath, levels(g, kE1), "body " + std::to_string(i),
                attr(1, "/Shared/f" + std::to_string(i)));
    }
    LatestGid latest = walk(paths.transientPath);
    ASSERT_EQ(latest.size(), (size_t)kFiles);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    queueAllAndDrain(latest);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(arrived, kFiles);
        EXPECT_EQ(most, 2);
    }
    EXPECT_EQ(cap.count("Status: FAILED, Operation: UPLOAD_FILE"), (size_t)kFiles) << cap.text();
    EXPECT_EQ(runFailures.failedJobs.load(), kFiles);
}

// ---- hvrecover_old as a process ---------------------------------------------

// Runs of hvrecover_old against the test server, on a store in tmpfs.
class UploadRun : public hvrectest::OnStoreWithServer {
protected:
    void SetUp() override
    {
        OnStoreWithServer::SetUp();
        transient = store.path() + "/mdfs/transient";
        smbtransient = store.path() + "/mdfs/smbtransient";
    }
    hvrectest::Outcome replay(std::vector<std::string> args)
    {
        std::vector<std::string> all = serverArgs();
        all.insert(all.end(), {"-threads", "2", "-nopostpush"});
        all.insert(all.end(), args.begin(), args.end());
        return hvrectest::run(all);
    }
    void refuseUploads()
    {
        srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs-content/", 500, -1));
    }
    // The attribute of an upload into /Shared.
    std::string up(double optime, const std::string &name, json more = json::object())
    {
        more["pfid"] = sharedId;
        return attr(optime, "/Shared/" + name, "UPLOAD_FILE", more);
    }
    size_t uploads()
    {
        size_t n = 0;
        for (const auto &q : srv->Requests())
            if (q.method == "POST" && q.path.rfind("/api/v1/fs-content/", 0) == 0)
                n++;
        return n;
    }
    std::string transient, smbtransient;
};

TEST_F(UploadRun, WalkUploadsTheNewestOfEachGroup)
{
    putFile(transient, levels(kG, kE1), "old", up(10, "g.txt"));
    putFile(transient, levels(kG, kE2), "new", up(20, "g.txt"));
    putFile(transient, levels(kH, kE1), "h", up(5, "h.txt"));
    hvrectest::Outcome r = replay({"-uploadonly"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(uploads(), 2u);
    auto g = srv->store().Find("/Shared/g.txt");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->data, "new");
    ASSERT_TRUE(srv->store().Find("/Shared/h.txt"));
}

// Run again, the walk meets the older versions the first run left in the
// transient area (it uploaded and moved only the newest of each file): the
// store holds the newer one under the cloud's ids, so the older one is not
// sent, and the cloud keeps what the first run gave it.
TEST_F(UploadRun, WalkRunAgainSendsNoOlderVersion)
{
    // As the engine writes them: each record names its file's ids.
    auto ids = [](const std::string &g, const std::string &e) {
        return json{{"gid", g}, {"eid", e}};
    };
    putFile(transient, levels(kG, kE1), "old", up(10, "g.txt", ids(kG, kE1)));
    putFile(transient, levels(kG, kE2), "new", up(20, "g.txt", ids(kG, kE2)));
    putFile(transient, levels(kH, kE1), "h", up(5, "h.txt", ids(kH, kE1)));
    std::vector<std::string> args = serverArgs();
    args.insert(args.end(), {"-threads", "2", "-uploadonly"});
    hvrectest::Outcome first = hvrectest::run(args);
    EXPECT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(uploads(), 2u);
    auto g = srv->store().Find("/Shared/g.txt");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->data, "new");

    hvrectest::Outcome again = hvrectest::run(args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(uploads(), 2u) << again.out;
    auto g2 = srv->store().Find("/Shared/g.txt");
    ASSERT_TRUE(g2);
    EXPECT_EQ(g2->data, "new");
    EXPECT_EQ(g2->entry_id, g->entry_id);
    EXPECT_EQ(hvtest::count_of(again.out, "Already in the cloud: UPLOAD_FILE of /Shared/g.txt (a "
                                          "version as new or newer, entry " +
                                              kE2),
              1u)
        << again.out;
    EXPECT_EQ(hvtest::count_of(again.out, "Status: "), 0u) << again.out;
}

// Each run mode that reads the store's data, run a second time, ends with 0
// and leaves the cloud as the first run left it: what the first run sent is
// found already applied (the data it moved under the cloud's ids, the
// folder made, the file deleted).
TEST_F(UploadRun, EveryReplayModeRunAgainChangesNothing)
{
    auto ids = [](const std::string &g, const std::string &e) {
        return json{{"gid", g}, {"eid", e}};
    };
    auto old = srv->store().PutFile("/Shared/old.txt", "to delete");
    ASSERT_EQ(old.status, 201);
    const std::string kC = "7d2a4c66-3d5e-4f70-8b12-c3d4e5f60718";
    const std::string common = R"("username":"alice","optime":"1700000000","version":"2")";
    const std::string input = work / "in.json";
    hvtest::write_file(input, "{" + common + R"(,"operation":"CREATE_FOLDER","path":"/Shared/n"})" +
                                  "\n{" + common +
                                  R"(,"operation":"UPLOAD_FILE","path":"/Shared/c.txt","pfid":")" +
                                  sharedId + R"(","gid":")" + kC + R"(","eid":")" + kE2 +
                                  R"(","spath":")" + transient + "\"}\n{" + common +
                                  R"(,"operation":"DELETE_FILE","path":"/Shared/old.txt","gid":")" +
                                  old.node.id + "\"}\n");
    putFile(transient, levels(kC, kE2), "from the file", std::nullopt);
    putFile(transient, levels(kG, kE1), "walked", up(10, "a.txt", ids(kG, kE1)));
    putFile(smbtransient, levels(kH, kE1), "smb", up(10, "b.txt", ids(kH, kE1)));
    const struct {
        const char *name;
        std::vector<std::string> args;
    } modes[] = {
        {"input file", {"-file", input}},
        {"transient area", {"-uploadonly"}},
        {"SMB-transient area", {"-smbtransupload"}},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        std::vector<std::string> args = serverArgs();
        args.insert(args.end(), m.args.begin(), m.args.end());
        hvrectest::Outcome first = hvrectest::run(args);
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(hvtest::count_of(first.out, "Status: FAILED"), 0u) << first.out;
        const std::string after = hvtest::cloud_ids(srv->store());
        hvrectest::Outcome again = hvrectest::run(args);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(hvtest::cloud_ids(srv->store()), after) << again.out;
        EXPECT_EQ(hvtest::count_of(again.out, "Status: FAILED"), 0u) << again.out;
    }
    EXPECT_TRUE(srv->store().Find("/Shared/n"));
    EXPECT_TRUE(srv->store().Find("/Shared/c.txt"));
    EXPECT_FALSE(srv->store().Find("/Shared/old.txt"));
    EXPECT_TRUE(srv->store().Find("/Shared/a.txt"));
    EXPECT_TRUE(srv->store().Find("/Shared/b.txt"));
}

// A chain of folders under `root` whose path grows past PATH_MAX: the walk
// lists every folder of it but cannot reach the innermost by its path. Made
// and removed through folder descriptors, as no path reaches its end.
class DeepFolders {
public:
    explicit DeepFolders(const std::string &root)
    {
        fds_.push_back(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (size_t len = root.size(); len <= PATH_MAX && fds_.back() >= 0;
             len += kName.size() + 1) {
            if (mkdirat(fds_.back(), kName.c_str(), 0700) != 0)
                break;
            fds_.push_back(openat(fds_.back(), kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
    }
    ~DeepFolders()
    {
        for (size_t i = fds_.size() - 1; i > 0; i--) {
            close(fds_[i]);
            unlinkat(fds_[i - 1], kName.c_str(), AT_REMOVEDIR);
        }
        close(fds_[0]);
    }
    DeepFolders(const DeepFolders &) = delete;
    DeepFolders &operator=(const DeepFolders &) = delete;
    // Whether the chain reached past PATH_MAX.
    size_t levels() const { return fds_.back() >= 0 ? fds_.size() - 1 : 0; }

private:
    inline static const std::string kName = std::string(200, 'd');
    std::vector<int> fds_;
};

// Every way a run can leave a file unreplayed ends it with status 1; the
// files that could be replayed still are.
TEST_F(UploadRun, WhatWasNotReplayedFailsTheRun)
{
    std::optional<DeepFolders> deep;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        int status;
        size_t uploads;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a refused upload",
         {"-uploadonly"},
         [&] {
             putFile(transient, levels(kG, kE1), "g", up(1, "g.txt"));
             refuseUploads();
         },
         1,
         1,
         "Status: FAILED, Operation: UPLOAD_FILE"},
        {"a file without its attribute",
         {"-uploadonly"},
         [&] {
             putFile(transient, levels("0" + kG.substr(1), kE1), "x", std::nullopt);
             putFile(transient, levels(kG, kE1), "g", up(1, "g.txt"));
         },
         1,
         1,
         "Error extracting xattr: "},
        {"a stopped SMB-transient walk",
         {"-smbtransupload"},
         [&] {
             putFile(smbtransient, levels(kG, kE1), "g",
                     up(1, "g.txt", {{"eid", kE1}, {"preveid", kE2}}));
             fs::create_directories(smbtransient + "/zz");
             ASSERT_EQ(symlink("/nonexistent", (smbtransient + "/zz/x.y").c_str()), 0);
         },
         1,
         1,
         "could not Stat("},
        {"a folder the walk cannot reach",
         {"-uploadonly"},
         [&] {
             putFile(transient, levels(kG, kE1), "g", up(1, "g.txt"));
             deep.emplace(transient);
             ASSERT_GT(deep->levels() * 201, (size_t)PATH_MAX);
         },
         1,
         1,
         "Could not walk " + transient + "/dddd"},
        {"all replayed",
         {"-uploadonly"},
         [&] { putFile(transient, levels(kG, kE1), "g", up(1, "g.txt")); },
         0,
         1,
         "Status: SUCCESS, Operation: UPLOAD_FILE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(transient);
        fs::remove_all(smbtransient);
        srv->ClearFaults();
        srv->ClearRequests();
        c.arrange();
        hvrectest::Outcome r = replay(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(uploads(), c.uploads);
        EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
        deep.reset();
    }
}

// An UNDO line, as the journal dump prints one, does not name the operation
// it cancels: an input file that holds one is refused whole, in both modes,
// before anything is sent.
TEST_F(UploadRun, InputFileWithAnUndoLineIsRefusedWhole)
{
    putFile(transient, levels(kG, kE1), "undone", std::nullopt);
    const std::string common = R"("username":"alice","optime":"1700000000","version":"2")";
    const std::string input = work / "undo.json";
    hvtest::write_file(input, "{" + common +
                                  R"(,"operation":"UPLOAD_FILE","path":"/Shared/u.txt","pfid":")" +
                                  sharedId + R"(","gid":")" + kG + R"(","eid":")" + kE1 +
                                  R"(","spath":")" + transient + "\"}\n{" + common +
                                  R"(,"operation":"CREATE_FOLDER","path":"/Shared/n"})" +
                                  "\n{\"operation\":\"UNDO\"}\n");
    for (bool uploadonly : {false, true}) {
        SCOPED_TRACE(uploadonly ? "-uploadonly" : "replay");
        srv->ClearRequests();
        std::vector<std::string> args = {"-file", input};
        if (uploadonly)
            args.push_back("-uploadonly");
        hvrectest::Outcome r = replay(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(srv->Requests().empty());
        EXPECT_FALSE(srv->store().Find("/Shared/u.txt"));
        EXPECT_FALSE(srv->store().Find("/Shared/n"));
        EXPECT_NE(r.out.find("Line 3 of " + input + " is an UNDO record"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Operation: "), std::string::npos) << r.out;
    }
}

// An input file with -uploadonly queues its UPLOAD_FILE lines as jobs and
// passes over the rest; a failed job fails the run.
TEST_F(UploadRun, InputFileQueuesOnlyUploads)
{
    putFile(transient, levels(kG, kE1), "from the file", std::nullopt);
    const std::string common = R"("username":"alice","optime":"1700000000","version":"2")";
    const std::string input = work / "in.json";
    hvtest::write_file(
        input, "{" + common + R"(,"operation":"CREATE_FOLDER","path":"/Shared/n"})" + "\n{" +
                   common + R"(,"operation":"UPLOAD_FILE","path":"/Shared/u.txt","pfid":")" +
                   sharedId + R"(","gid":")" + kG + R"(","eid":")" + kE1 + R"(","spath":")" +
                   transient + "\"}\n{" + common +
                   R"(,"operation":"DELETE_FILE","path":"/Shared/u.txt","gid":")" + kG + "\"}\n{" +
                   common + R"(,"operation":"DUPLOAD_FILE","path":"/Shared/d.txt","gid":")" + kG +
                   R"(","eid":")" + kE1 + "\"}\n");
    for (bool refuse : {true, false}) {  // refused first: the store is still empty
        SCOPED_TRACE(refuse ? "refused" : "accepted");
        srv->ClearFaults();
        srv->ClearRequests();
        if (refuse)
            refuseUploads();
        hvrectest::Outcome r = replay({"-file", input, "-uploadonly"});
        EXPECT_EQ(r.status, refuse ? 1 : 0) << r.out;
        std::vector<std::string> seen;
        for (const auto &q : srv->Requests())
            seen.push_back(q.method + " " + q.path);
        ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
        EXPECT_EQ(seen[0].rfind("POST /api/v1/fs-content/", 0), 0u) << seen[0];
        EXPECT_EQ(bool(srv->store().Find("/Shared/u.txt")), !refuse);
        EXPECT_EQ(r.out.find("Operation: CREATE_FOLDER"), std::string::npos);
        EXPECT_EQ(r.out.find("Operation: DELETE_FILE"), std::string::npos);
        EXPECT_EQ(r.out.find("Operation: DUPLOAD_FILE"), std::string::npos);
        EXPECT_NE(r.out.find(refuse ? "Status: FAILED, Operation: UPLOAD_FILE"
                                    : "Status: SUCCESS, Operation: UPLOAD_FILE"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace

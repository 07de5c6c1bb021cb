// Replaying single records in the process: dispatch, the name checks, the
// post-push steps and partly cached files, on a store in tmpfs and against
// the local test server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bmap_test_util.h"
#include "callbacks.h"
#include "cfsapi/cfsapi.h"
#include "hv_bmap_region.h"
#include "hv_cffl.h"
#include "hv_ctx.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "hvfmt/hvfmt.h"
#include "hvlog/hvlog.h"
#include "hv_recover_env.h"
#include "hvrecover.h"
#include "hvreplay.h"
#include "client_session.h"

namespace {

namespace fs = std::filesystem;
using hvrecinfo::HVRecoveryInfo;
using hvrecover::IdTrackers;
using hvrecover::replaySettings;
using hvrecover::trackers;

using hvrectest::kToken;
// Its first two digits, 5f, name the top directory of this group's files in the store. The tests
// rely on that when they remove transientPath/5f and dcfs/5f to start again, so a change of the id
// needs the same change there.
const std::string kGid = "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kEid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kFid = "7a7a7a7a-1b3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr size_t MiB = 1 << 20;

// Store path of a data file, relative to the root of its area. The first six digits of the group
// id become three directories, so kGid and kEid give
// 5f/0e/2a/5f0e2a44-...-a1b2c3d4e5f6.0a1b2c3d-...-9e0f1a2b3c4d. The entry id has no part in the
// directories, so versions of one group lie side by side.
std::string levels(const std::string &gid, const std::string &eid)
{
    return gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) + "/" + gid + "." +
           eid;
}

// Repeatable test data: each byte is the seed plus a value from 0 to 22. The term i / 4096 shifts
// the sequence at each page, so that pages moved to a wrong offset can show up in a comparison.
// With seed 'a', byte 0 is 'a' and byte 4096 is 'a' + (28672 + 1) % 23 = 'a' + 15 = 'p'. At the
// same index two different seeds give different bytes.
std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + (i * 7 + i / 4096) % 23);
    return s;
}

// Fixture that gives a test its own store directory, a local cloud server and a replay environment
// bound to both. A test builds a record with rec(), puts its data file into the transient area
// with putData(), replays the record in this process and then looks at the server, the trackers
// and the store's directories.
class Replay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server comes first because the environment is started with its URL. If it does not
        // start, the assertion leaves SetUp and gtest skips the test body.
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        env.StartOnBareContext(dir.path(), srv->BaseURL(), 2);
        // A process-wide switch that validatePath depends on. It is set here and again in
        // TearDown, so a test may change it without affecting the next one.
        hv_lns_fbuf_enabled = true;
    }
    void TearDown() override
    {
        env.Stop();
        hv_lns_fbuf_enabled = true;
    }

    // The fields that the operations have in common. Fid, the source and destination paths, the
    // parent folder and PrevEid are left for the test to fill in, as they differ by operation.
    HVRecoveryInfo rec(const std::string &op)
    {
        HVRecoveryInfo r;
        r.Operation = op;
        r.Username = "alice";
        r.OpTime = 1700000000.5;
        r.LmTime = 1700000001.25;
        r.Version = "2";
        r.Gid = kGid;
        r.Eid = kEid;
        return r;
    }
    // A data file in the transient area.
    std::string putData(const std::string &gid, const std::string &eid, const std::string &data)
    {
        // Uses the layout of levels(), so a record with the same Gid and Eid and with
        // transientPath as its SrcPath refers to this file. The path is returned so that a test
        // can check whether the file stayed or was moved.
        const std::string p = paths.transientPath + "/" + levels(gid, eid);
        fs::create_directories(fs::path(p).parent_path());
        hvtest::write_file(p, data);
        return p;
    }
    // Where a file ends up once the post-push step has taken it out of the transient area. It is
    // to be asked for with the ids the cloud gave, not with those of the record.
    std::string dcfs(const std::string &gid, const std::string &eid)
    {
        return dir.path() + "/dcfs/" + levels(gid, eid);
    }
    // Counts the requests of one method whose path starts with the prefix; rfind with position 0
    // can match at the start and nowhere else. Setup requests count as well unless the test calls
    // ClearRequests() first.
    size_t requests(const std::string &method, const std::string &prefix)
    {
        size_t n = 0;
        for (const auto &r : srv->Requests())
            if (r.method == method && r.path.rfind(prefix, 0) == 0)
                n++;
        return n;
    }
    // Makes the server answer a matching request with the given status instead of handling it.
    // Despite the name the status need not be an error: the dispatch table also uses 201, to get
    // an answer without the new ids.
    void fail_next(const std::string &method, const std::string &prefix, int status)
    {
        srv->AddFault(cloudsrv::Fault::Answer(method, prefix, status));
    }

    // Declared first and so destroyed last: the environment and the server, which are destroyed
    // before it, still find the directory in place.
    hvtest::TempDir dir{hvtest::tmpfs_base()};
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hvrectest::ReplayEnv env;
    // Short names for parts of env, which has to be declared before them.
    hvrecover::StorePaths &paths = env.paths;
    hvrecover::Pools &pools = env.pools;
};

// ---- trackers and dispatch --------------------------------------------------

// A UUID of its own for each number.
std::string uuidOf(unsigned n) { return hvfmt::Sprintf("%08x-1b3c-4d5e-8f90-a1b2c3d4e5f6", n); }

// Set returns an error, so EXPECT_FALSE means that the call was accepted. Get gives the direct
// mapping of an id, or "" when there is none, while Resolve follows the mappings until an id has
// no further one.
TEST(Trackers, ChainsResolveToTheirEndAndCyclesStop)
{
    const std::string X = uuidOf(1), Y = uuidOf(2), Z = uuidOf(3), Q = uuidOf(4), R = uuidOf(5);
    IdTrackers t;
    EXPECT_FALSE(t.Set(IdTrackers::Gid, X, Y));
    EXPECT_FALSE(t.Set(IdTrackers::Gid, Y, Z));
    EXPECT_FALSE(t.Set(IdTrackers::Gid, Q, Q));  // never maps an id to itself
    // An empty new id is dropped without an error, like the mapping of Q to itself above. Both
    // leave Get with "".
    EXPECT_FALSE(t.Set(IdTrackers::Gid, R, ""));
    EXPECT_EQ(t.Resolve(IdTrackers::Gid, X), Z);
    EXPECT_EQ(t.Resolve(IdTrackers::Fid, X), X);  // the two maps are apart
    EXPECT_EQ(t.Get(IdTrackers::Gid, Q), "");
    EXPECT_EQ(t.Get(IdTrackers::Gid, R), "");
    // Closing the cycle is accepted; it is Resolve that must end. It stops at the last id before
    // the one it began with: from X it goes over Y to Z, from Y over Z to X.
    EXPECT_FALSE(t.Set(IdTrackers::Gid, Z, X));  // X -> Y -> Z -> X
    EXPECT_EQ(t.Resolve(IdTrackers::Gid, X), Z);
    EXPECT_EQ(t.Resolve(IdTrackers::Gid, Y), X);
}

// A new id has to have the exact form of a UUID before it is stored, since it later becomes part
// of URLs and file names. Upper-case digits are accepted but stored in lower case, so that one id
// has one spelling.
TEST(Trackers, NewIdsThatAreNoUuidsAreRefused)
{
    const std::string old = uuidOf(7);
    struct Case {
        // A std::string and not a char pointer, because one row has a NUL in place of its eleventh
        // character. A C string would end there, and the row would test a short id instead of one
        // of full length with a bad byte.
        std::string newId;
        std::string stored;  // "" when refused
    } cases[] = {
        {"not-a-uuid", ""},
        {"../../../../etc/passwd", ""},
        {"5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f", ""},    // one digit short
        {"5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6a", ""},  // one digit more
        {"5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5fg", ""},   // not hexadecimal
        {"5f0e2a44+1b3c-4d5e-8f90-a1b2c3d4e5f6", ""},   // a wrong separator
        {std::string("5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6").replace(10, 1, 1, '\0'), ""},
        {"5F0E2A44-1B3C-4D5E-8F90-A1B2C3D4E5F6", "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6"},
        {"5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6", "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newId);
        // Both maps must apply the same check, and a new tracker for each kind keeps an earlier
        // row's mapping from answering for this one.
        for (IdTrackers::Kind k : {IdTrackers::Gid, IdTrackers::Fid}) {
            IdTrackers t;
            hverr::error err = t.Set(k, old, c.newId);
            EXPECT_EQ(t.Get(k, old), c.stored);
            if (c.stored.empty()) {
                ASSERT_TRUE(err);
                EXPECT_NE(err.Error().find("is not a UUID"), std::string::npos) << err.Error();
                // The message has to name the old id too, which tells the reader of the log which
                // record's id was affected.
                EXPECT_NE(err.Error().find(old), std::string::npos) << err.Error();
                // After a refusal the old id still resolves to itself, so nothing of the bad
                // answer is left behind.
                EXPECT_EQ(t.Resolve(k, old), old);
            } else {
                EXPECT_FALSE(err) << err.Error();
            }
        }
    }
}

// Operation names are compared exactly: another letter case or a trailing blank makes the name
// unknown. UNDO is kept apart from the user operations, so IsUserOp must say no to it while IsUndo
// says yes.
TEST(Filters, UserOpsAndUndo)
{
    HVRecoveryInfo r;
    for (const char *op : {"UPLOAD_FILE", "DUPLOAD_FILE", "DELETE_FILE", "CREATE_FOLDER",
                           "DELETE_FOLDER", "RENAME_FILE", "RENAME_FOLDER"}) {
        r.Operation = op;
        EXPECT_TRUE(hvrecover::IsUserOp(r)) << op;
        EXPECT_FALSE(hvrecover::IsUndo(r));
    }
    for (const char *op : {"upload_file", "UNDO", "", "UPLOAD_FILE "}) {
        r.Operation = op;
        EXPECT_FALSE(hvrecover::IsUserOp(r)) << op;
    }
    r.Operation = "UNDO";
    EXPECT_TRUE(hvrecover::IsUndo(r));
    r.Operation = "undo";
    EXPECT_FALSE(hvrecover::IsUndo(r));
}

// Replays one record per row and compares four effects: the status and error, whether the data
// file left the transient area, the result line in the log, and whether the new group id reached
// the trackers. The rows share kGid and kEid, so the loop clears what the previous row left.
TEST_F(Replay, DispatchTable)
{
    auto shared = srv->store().MakeFolder("/Shared");
    ASSERT_EQ(shared.status, 201);
    const std::string parent = shared.node.id;

    struct Case {
        const char *name;
        // Functions and not finished values: make writes the data file and arrange adds a server
        // fault, and both must happen in the row's own turn of the loop, after the cleaning.
        std::function<HVRecoveryInfo()> make;
        std::function<void()> arrange;
        bool noPostPush;
        int status;           // expected answer status (0: a local error)
        const char *errText;  // expected error text, or ""
        bool postPushRan;     // whether the data left the transient area
        const char *resultWord;
        bool tracked;  // whether the cloud's new group id went to the trackers
    };
    std::string uploadedGid;
    // An upload of the same data into /Shared under `path`.
    auto upload = [&](const std::string &path) {
        HVRecoveryInfo r = rec("UPLOAD_FILE");
        r.DstPath = path;
        r.DstParentFid = parent;
        // The root of the transient area, not the file itself. The data lies below it under the
        // record's group and entry id, where putData places it.
        r.SrcPath = paths.transientPath;
        putData(kGid, kEid, "hello");
        return r;
    };
    // The -nopostpush row shows that the two follow-up actions are independent: the data stays in
    // the transient area, yet the new group id is tracked, because later records that name the old
    // id need it.
    const std::vector<Case> cases = {
        {"lower-case operation", [&] { return rec("upload_file"); }, [] {}, false, 0,
         "Unsupported recovery operation type: upload_file", false, "FAILED", false},
        {"201 runs the step", [&] { return upload("/Shared/a.txt"); }, [] {}, false, 201, "", true,
         "SUCCESS", true},
        {"-nopostpush", [&] { return upload("/Shared/b.txt"); }, [] {}, true, 201, "", false,
         "SUCCESS", true},
        {"304 runs no step", [&] { return upload("/Shared/c.txt"); },
         [&] { fail_next("POST", "/api/v1/fs-content", 304); }, false, 304, "", false, "FAILED",
         false},
        // Only 200 and 201 say the cloud made the file: a 204 fails, and
        // nothing of the store moves.
        {"204 runs no step and fails the line", [&] { return upload("/Shared/d.txt"); },
         [&] { fail_next("POST", "/api/v1/fs-content", 204); }, false, 204, "", false, "FAILED",
         false},
        {"201 without the new ids fails", [&] { return upload("/Shared/e.txt"); },
         [&] { fail_next("POST", "/api/v1/fs-content", 201); }, false, 201,
         "the service answered with status 201 but no group and entry id of the uploaded file",
         false, "FAILED", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the mapping that an earlier upload stored for kGid would still be there.
        // The check of `tracked` would see it, and the id in this row's record could be resolved
        // to another one.
        trackers.Clear();
        fs::remove_all(dir.path() + "/dcfs/5f");
        HVRecoveryInfo r = c.make();
        c.arrange();
        replaySettings.noPostPush = c.noPostPush;
        const std::string data = paths.transientPath + "/" + levels(kGid, kEid);
        // Taken after make and before the replay. The first row writes no data file, so a missing
        // file afterwards must not count as moved.
        const bool had = fs::exists(data);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
        hvrecover::logResult(r, res);
        EXPECT_EQ(res.HvStatus, c.status);
        EXPECT_EQ(res.HvError ? res.HvError.Error() : std::string(), c.errText);
        // A step that ran moved the data out of the transient area, or logs
        // why it could not.
        const bool ran = (had && !fs::exists(data)) || cap.has("ostpush");
        EXPECT_EQ(ran, c.postPushRan) << cap.text();
        EXPECT_EQ(!trackers.Get(IdTrackers::Gid, kGid).empty(), c.tracked);
        EXPECT_TRUE(cap.has(std::string("Status: ") + c.resultWord + ", Operation: " + r.Operation))
            << cap.text();
        // A failure's line names why, the status of a refusal included.
        const hverr::error err = hvrecover::ReplayError(res);
        // ReplayError is wider than HvError. For the 304 and 204 rows HvError is empty, as errText
        // says, but the replay still counts as failed because the status is neither 200 nor 201.
        EXPECT_EQ(bool(err), std::string(c.resultWord) == "FAILED");
        if (err) {
            EXPECT_TRUE(cap.has("Error: " + err.Error() + "\n")) << cap.text();
        }
        EXPECT_TRUE(cap.has("\n=====================================================\n"));
        // The rows that run no step leave their data file here. It is removed so that the next row
        // starts from an empty group directory.
        fs::remove_all(paths.transientPath + "/5f");
    }
}

// A pushed operation whose answer gives a new id that is no UUID: the later
// operations would send that id in their URLs and the post-push step would
// name the store's files after it, so the operation fails, saying why, and
// neither the trackers nor the store change.
TEST_F(Replay, ANewIdThatIsNoUuidFailsTheOperation)
{
    auto shared = srv->store().MakeFolder("/Shared");
    ASSERT_EQ(shared.status, 201);
    const std::string parent = shared.node.id;
    struct Case {
        // Each row pairs an operation with the one request it sends and an answer that is a
        // success apart from its id. In the upload row the entry id is valid, so the group id
        // alone can be the cause of the failure. The id in the RENAME_FOLDER row has the right
        // length and separators but ends in X, which is no hexadecimal digit.
        const char *op;
        const char *method;
        std::string prefix;  // of the request the cloud answers
        int status;
        std::string body;
        IdTrackers::Kind kind;
        std::string badId;
    } cases[] = {
        {"UPLOAD_FILE", "POST", "/api/v1/fs-content/ids/folder/", 201,
         R"({"checksum":"","group_id":"../../x","entry_id":")" + kEid + R"("})", IdTrackers::Gid,
         "../../x"},
        {"CREATE_FOLDER", "POST", "/api/v1/fs/Shared/new", 201,
         R"({"folder_id":"new folder","path":"/Shared/new"})", IdTrackers::Fid, "new folder"},
        {"RENAME_FILE", "POST", "/api/v1/fs/ids/file/", 200,
         R"({"group_id":"1234","path":"/Shared/b.txt"})", IdTrackers::Gid, "1234"},
        {"RENAME_FOLDER", "POST", "/api/v1/fs/ids/folder/", 200,
         R"({"folder_id":"7a7a7a7a-1b3c-4d5e-8f90-a1b2c3d4e5fX","path":"/Shared/g"})",
         IdTrackers::Fid, "7a7a7a7a-1b3c-4d5e-8f90-a1b2c3d4e5fX"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        trackers.Clear();
        HVRecoveryInfo r = rec(c.op);
        // The old id of the folder operations. The file operations use the Gid that rec() has set,
        // and each operation ignores the fields it has no use for.
        r.Fid = kFid;
        r.DstParentFid = parent;
        r.SrcPath = "/Shared/a.txt";
        // The create request carries the folder's path in its URL, so this path has to agree with
        // the prefix in the table or the prepared answer would not be used.
        r.DstPath = std::string(c.op) == "CREATE_FOLDER" ? "/Shared/new" : "/Shared/b.txt";
        std::string data;
        if (std::string(c.op) == "UPLOAD_FILE") {
            data = putData(kGid, kEid, "hello");
            // An upload reads from the local store, so the cloud path set above is replaced by the
            // transient root.
            r.SrcPath = paths.transientPath;
        }
        // Filled in by hand because fail_next has no way to give a body.
        cloudsrv::Fault f;
        f.method = c.method;
        f.path_prefix = c.prefix;
        f.action = cloudsrv::Fault::Action::Status;
        f.status = c.status;
        f.body = c.body;
        srv->AddFault(f);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
        hvrecover::logResult(r, res);
        // The status stays what the cloud sent. The failure shows in HvError, which the replay
        // sets after it has looked at the answer.
        EXPECT_EQ(res.HvStatus, c.status) << res.ErrorMsg();
        ASSERT_TRUE(res.HvError);
        const std::string why = res.HvError.Error();
        EXPECT_NE(why.find("\"" + c.badId + "\""), std::string::npos) << why;
        EXPECT_NE(why.find("is not a UUID"), std::string::npos) << why;
        EXPECT_TRUE(hvrecover::ReplayError(res));
        EXPECT_TRUE(cap.has(std::string("Status: FAILED, Operation: ") + c.op)) << cap.text();
        // Group ids and folder ids have separate maps, so the check must look in the map of the
        // row's kind under the id the record had before the replay.
        const std::string old = c.kind == IdTrackers::Gid ? kGid : kFid;
        EXPECT_EQ(trackers.Get(c.kind, old), "");
        // No post-push step ran: the data stayed, no folder list was made.
        EXPECT_FALSE(cap.has("ostpush")) << cap.text();
        if (!data.empty()) {
            EXPECT_TRUE(fs::exists(data));
        }
        EXPECT_FALSE(fs::exists(dir.path() + "/mdfs/shared/new/cffl"));
        fs::remove_all(paths.transientPath + "/5f");
    }
}

// The record's group id leads to the file in two steps, kGid to 11111111-... to the id of z.txt.
// The middle id belongs to no file in the cloud, so a replay that followed just one step would not
// delete z.txt.
TEST_F(Replay, DeleteFollowsTheTrackerChain)
{
    auto shared = srv->store().MakeFolder("/Shared");
    auto z = srv->store().PutFile("/Shared/z.txt", "z");
    trackers.Set(IdTrackers::Gid, kGid, "11111111-1111-4111-8111-111111111111");
    trackers.Set(IdTrackers::Gid, "11111111-1111-4111-8111-111111111111", z.node.id);
    HVRecoveryInfo r = rec("DELETE_FILE");
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    EXPECT_FALSE(res.HvError) << res.ErrorMsg();
    // The replay writes the resolved id into the caller's record, which is therefore not the same
    // after the call.
    EXPECT_EQ(r.Gid, z.node.id);
    EXPECT_EQ(requests("DELETE", "/api/v1/fs/ids/file/" + z.node.id), 1u);
    EXPECT_FALSE(srv->store().Find("/Shared/z.txt"));
}

// A deleted folder gets no successor, so its id must not appear in the trackers after the cloud's
// 200.
TEST_F(Replay, DeleteFolderHasNoStep)
{
    auto f = srv->store().MakeFolder("/Gone");
    HVRecoveryInfo r = rec("DELETE_FOLDER");
    r.Fid = f.node.id;
    r.DstPath = "/Gone";
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    EXPECT_EQ(res.HvStatus, 200) << res.ErrorMsg();
    EXPECT_EQ(trackers.Get(IdTrackers::Fid, f.node.id), "");
}

// A name such as ~$report.docx belongs to a scratch file that the cloud need not have. The replay
// succeeds without an upload and moves the data to the lns area, still under the record's own ids
// because no answer gave new ones.
TEST_F(Replay, TemporaryNameStaysLocal)
{
    auto shared = srv->store().MakeFolder("/Shared");
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    r.DstPath = "/Shared/~$report.docx";
    r.DstParentFid = shared.node.id;
    r.SrcPath = paths.transientPath;
    putData(kGid, kEid, "scratch");
    // Drops what was recorded so far, so that the count of uploads below covers the replay alone.
    srv->ClearRequests();
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    EXPECT_FALSE(res.HvError) << res.ErrorMsg();
    EXPECT_TRUE(r.IsTempFile);
    EXPECT_EQ(requests("POST", "/api/v1/fs-content"), 0u);
    EXPECT_EQ(hvtest::read_file(paths.lnsPath + "/" + levels(kGid, kEid)), "scratch");
    EXPECT_FALSE(fs::exists(dcfs(kGid, kEid)));
}

// ---- names ------------------------------------------------------------------

TEST(Names, ValidatePathTable)
{
    // The limit is on the last name, not on the whole path: the eight bytes of "/Shared/" do not
    // count, and 245 is the longest name accepted.
    const std::string name245 = "/Shared/" + std::string(245, 'a');
    const std::string name246 = "/Shared/" + std::string(246, 'a');
    // Folders of 200 bytes, then a final name that makes up the length.
    auto longPath = [](size_t n) {
        // Each turn adds 201 bytes, a slash and 200 letters, as long as at least 101 bytes remain
        // for the end. For n = 4999 there are 24 folders, 4824 bytes, and the final name gets 4999
        // - 4824 - 1 = 174 letters; for 5000 it gets 175. Both are below the name limit of 245, so
        // the two rows differ only in whether the whole path is too long.
        std::string p;
        while (p.size() + 201 + 101 <= n)
            p += "/" + std::string(200, 'p');
        return p + "/" + std::string(n - p.size() - 1, 'q');
    };
    const std::string path4999 = longPath(4999), path5000 = longPath(5000);
    ASSERT_EQ(path4999.size(), 4999u);
    struct Case {
        std::string path;
        // True when the argument is a bare file name. Without it a path that does not start with a
        // slash is refused: ~$report.docx passes as a base name, while Shared/~$report.docx is an
        // invalid path.
        bool base;
        // The value of hv_lns_fbuf_enabled for the row. The pair of .sb- rows differs in this
        // alone: with the switch off, the file in such a folder is no longer temporary.
        bool fbuf;
        bool tmp;
        std::string err;
    };
    // The two results are independent. A ~$ name with a banned character is reported as temporary
    // and as invalid, while a ~$ name that ends in a dot or a blank is invalid and not temporary.
    // The U+1F600 row is valid UTF-8 but takes four bytes, and the row ending in \xff is no valid
    // UTF-8 at all.
    const std::vector<Case> cases = {
        {"/Shared/~$report.docx", false, true, true, ""},
        {"/Shared/~$REPORT.DOCX", false, true, true, ""},  // letter case does not count
        {"/Shared/report.docx", false, true, false, ""},
        {"/Shared/.DS_Store", false, true, true, ""},
        {"/Shared/desktop.ini", false, true, true, ""},
        {"/Shared/DeskTop.INI", false, true, true, ""},
        {"/Shared/Thumbs.db", false, true, true, ""},
        {"/Shared/._", false, true, true, ""},
        {"/Shared/._x", false, true, true, ""},
        {"/Shared/notes.txt.sb-1a2B3c4D-a1b2c3/x.txt", false, true, true, ""},
        {"/Shared/notes.txt.sb-1a2B3c4D-a1b2c3/x.txt", false, false, false, ""},
        {"/Shared/(A Document Being Saved By Photoshop 1234)/x", false, true, true, ""},
        {"/Shared/a*b", false, true, false, "Invalid banned char U+002A '*'"},
        {"/Shared/~$a\u2028b.docx", false, true, true, "Invalid banned char U+2028"},
        {"/Shared/a\x01z", false, true, false, "Invalid control char U+0001"},
        {"/Shared/\xF0\x9F\x98\x80.txt", false, true, false,
         "Invalid len of char U+1F600 '\xF0\x9F\x98\x80'"},
        {"/Shared/bad\xff", false, true, false, "Invalid utf8 representation /Shared/bad\xff"},
        {"", false, true, false, "Invalid path "},
        {"Shared/~$report.docx", false, true, false, "Invalid path Shared/~$report.docx"},
        {"~$report.docx", true, true, true, ""},
        {"/Shared/~$report.docx.", false, true, false, "Invalid suffix or prefix ~$report.docx."},
        {"/Shared/~$report.docx ", false, true, false, "Invalid suffix or prefix ~$report.docx "},
        {"/Shared/ x", false, true, false, "Invalid suffix or prefix  x"},
        {name245, false, true, false, ""},
        {name246, false, true, false, "Length exceeds max " + name246},
        {path4999, false, true, false, ""},
        {path5000, false, true, false, "Length exceeds max " + path5000},
    };
    for (const Case &c : cases) {
        // Cut to 60 bytes so that the rows with paths of about 5000 bytes do not flood the output.
        SCOPED_TRACE(c.path.substr(0, 60));
        hv_lns_fbuf_enabled = c.fbuf;
        auto [tmp, err] = hvrecover::validatePath(c.path, c.base);
        EXPECT_EQ(tmp, c.tmp);
        EXPECT_EQ(err ? err.Error() : std::string(), c.err);
    }
    // This test has no fixture that would put the switch back after the rows that turned it off.
    hv_lns_fbuf_enabled = true;
}

// The function returns a plain bool, so an invalid name comes back as "not temporary" and the
// reason is found in the log alone.
TEST(Names, IsTempFileLogsTheError)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    EXPECT_FALSE(hvrecover::isTempFile("/Shared/a*b"));
    EXPECT_TRUE(cap.has("Invalid banned char U+002A '*'")) << cap.text();
    EXPECT_TRUE(cap.has("IsTempFile err: [/Shared/a*b]"));
    EXPECT_TRUE(cap.has("ERROR"));
}

// ---- post-push --------------------------------------------------------------

TEST_F(Replay, NewFolderListUnderTheNfcLowerCasePath)
{
    // "Ré" with a decomposed e-acute, in upper case.
    const std::string cloud = "/ABC/RE\xCC\x81sum";
    // The parent has to exist in the cloud for the create request to succeed.
    ASSERT_EQ(srv->store().MakeFolder("/ABC").status, 201);
    const std::string local = dir.path() + "/mdfs/abc/r\xC3\xA9sum";
    // The local folder is made under the name the step must compute: lower case, with E and the
    // combining accent U+0301 (bytes CC 81) joined into the single character U+00E9 (bytes C3 A9).
    // Had the step used the cloud's spelling, it would not find this folder.
    fs::create_directories(local);
    HVRecoveryInfo r = rec("CREATE_FOLDER");
    r.DstPath = cloud;
    r.Fid = kFid;
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    ASSERT_EQ(res.HvStatus, 201) << res.ErrorMsg();
    const auto *a = res.Response<hvtype::CFSFsCreateFolderResponse>();
    ASSERT_TRUE(a);
    const std::string list = hvtest::read_file(local + "/cffl");
    // The size is asserted before the cast below, which reads the start of these bytes as a
    // cfs_cffl_t.
    ASSERT_EQ(list.size(), 1024u);
    const auto *cf = reinterpret_cast<const cfs_cffl_t *>(list.data());
    // The list holds the folder id in binary, and it must be the one from the cloud's answer, not
    // the kFid of the record.
    EXPECT_EQ(memcmp(&cf->cf_fid, hvtest::id_from_text(a->Fid).id, 16), 0);
    EXPECT_NE(list.find("r\xC3\xA9sum"), std::string::npos);
    EXPECT_EQ(trackers.Get(IdTrackers::Fid, kFid), a->Fid);
}

// No metadata folder is made for /NoLocal, so the post-push step fails. That failure is logged but
// does not undo the replay: the cloud has the folder, the status stays 201, and later records
// still need the mapping from the old id to the new one.
TEST_F(Replay, MissingMetadataFolderStillRecordsTheFolder)
{
    HVRecoveryInfo r = rec("CREATE_FOLDER");
    r.DstPath = "/NoLocal";
    r.Fid = kFid;
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    ASSERT_EQ(res.HvStatus, 201) << res.ErrorMsg();
    const auto *a = res.Response<hvtype::CFSFsCreateFolderResponse>();
    ASSERT_TRUE(a);
    EXPECT_TRUE(
        cap.has("Failed to perform postpush for CREATE_FOLDER with path /NoLocal fid " + a->Fid))
        << cap.text();
    EXPECT_EQ(trackers.Get(IdTrackers::Fid, kFid), a->Fid);
}

// Calls the post-push steps directly with answers they cannot use: an id that is no UUID, a record
// of another type, and an empty path. They return nothing to the caller, so the test looks at the
// log and at the data file, which must stay where it is.
TEST_F(Replay, AnswersThatAreNoIdsMoveNothing)
{
    putData(kGid, kEid, "x");
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    hvtype::CFSResponse resp;
    resp.HvStatus = 201;
    resp.HvResponse = hvtype::CFSCreateFileResponse{"", "not-a-uuid", "", "/a", ""};
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvrecover::UFPostPush(r, resp);
    EXPECT_TRUE(cap.has("Failed to perform postpush for UPLOAD_FILE")) << cap.text();
    EXPECT_TRUE(fs::exists(paths.transientPath + "/" + levels(kGid, kEid)));
    resp.HvResponse = hvtype::CFSRenameFileResponse{};  // another record type
    hvrecover::UFPostPush(r, resp);
    hvrecover::CDPostPush(r, resp);
    resp.HvResponse = hvtype::CFSFsCreateFolderResponse{kFid, ""};  // an empty path
    hvrecover::CDPostPush(r, resp);
    // Four calls were made with unusable answers, two of UFPostPush and two of CDPostPush, and
    // every one has to log at least one error.
    EXPECT_GE(cap.count("ERROR"), 4u);
    EXPECT_TRUE(fs::exists(paths.transientPath + "/" + levels(kGid, kEid)));
}

// An upload may become a new version of the same group. The file then changes its name by the
// entry id alone, and as the group id is the same there is nothing to track.
TEST_F(Replay, UploadKeepingItsGroupMovesToTheNewEntry)
{
    putData(kGid, kEid, "same group");
    const std::string neid = "99999999-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    hvtype::CFSResponse resp;
    resp.HvStatus = 201;
    hvtype::CFSCreateFileResponse a;
    a.Group_id = kGid;
    a.Entry_id = neid;
    a.Path = "/x";
    resp.HvResponse = a;
    hvrecover::UFPostPush(r, resp);
    EXPECT_EQ(hvtest::read_file(dcfs(kGid, neid)), "same group");
    EXPECT_EQ(trackers.Get(IdTrackers::Gid, kGid), "");
}

// One file has two names in the transient area. After the upload it must be in the store under the
// new ids and both old names must be gone, or the second would look like data still waiting to be
// replayed.
TEST_F(Replay, SecondHardLinkIsRemovedAndTheRunGoesOn)
{
    const std::string other = "22222222-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string src = putData(kGid, kEid, "linked");
    const std::string second = paths.transientPath + "/" + levels(other, kEid);
    fs::create_directories(fs::path(second).parent_path());
    ASSERT_EQ(link(src.c_str(), second.c_str()), 0);
    // The recovery attribute names the other transient name.
    const std::string x = R"({"operation":"UPLOAD_FILE","gid":")" + other + R"(","eid":")" + kEid +
                          R"(","path":"/a","version":"2","optime":"1700000000"})";
    // The attribute belongs to the file and not to one of its names, so it is seen through either
    // link. It is how the step can learn of the second name from the first. The text of errno
    // helps when the file system does not take the attribute.
    ASSERT_EQ(setxattr(src.c_str(), hvrecinfo::kRecoveryXattrName, x.data(), x.size(), 0), 0)
        << strerror(errno);
    const std::string ngid = "33333333-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string neid = "44444444-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    hvtype::CFSResponse resp;
    resp.HvStatus = 201;
    hvtype::CFSCreateFileResponse a;
    a.Group_id = ngid;
    a.Entry_id = neid;
    resp.HvResponse = a;
    // These are the two halves of what follows an upload: UFPostPush moves the data and UFTrack
    // records the new group id. They are called one by one here because there is no request to the
    // server.
    hvrecover::UFPostPush(r, resp);
    hvrecover::UFTrack(r, resp);
    EXPECT_EQ(hvtest::read_file(dcfs(ngid, neid)), "linked");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(trackers.Get(IdTrackers::Gid, kGid), ngid);
}

// ---- partly cached files ----------------------------------------------------

class Partial : public Replay {
protected:
    // A data file of `size` bytes with bitmaps: resident where `resident`
    // says, dirty where `dirty` says.
    std::string putPartial(const std::string &gid, const std::string &eid, const std::string &cg,
                           const std::string &ce, const std::string &bytes,
                           const std::vector<std::pair<size_t, size_t>> &resident,
                           const std::vector<std::pair<size_t, size_t>> &dirty)
    {
        // The file has its full size from the start; the bitmaps added below say which of its
        // bytes count as present and which as changed. `gid` and `eid` name the local file, while
        // `cg` and `ce` are the second pair of ids kept with the bitmaps, which getCloneInfo
        // returns as AltGid and AltEid.
        const std::string p = putData(gid, eid, bytes);
        const cfs_id_t g = hvtest::id_from_text(gid), e = hvtest::id_from_text(eid),
                       c1 = hvtest::id_from_text(cg), c2 = hvtest::id_from_text(ce);
        // The checks here are EXPECT and not ASSERT because the function returns a value, and
        // gtest's ASSERT macros need a void function.
        EXPECT_EQ(hv_bmap_init(), 0);
        void *hdl = nullptr;
        EXPECT_EQ(hv_bmap_file_init(p.c_str(), &g, &e, &c1, &c2, bytes.size(), 0, true, &hdl), 0);
        // The pairs are offset and length, not start and end: {8 MiB, 4 MiB} covers the bytes from
        // 8 MiB up to 12 MiB.
        for (auto [o, n] : resident)
            EXPECT_EQ(hv_bmap_set_rregion(hdl, (ov_off)o, n), 0);
        for (auto [o, n] : dirty)
            EXPECT_EQ(hv_bmap_set_dregion(hdl, (ov_off)o, n), 0);
        // The handle is given back before the bitmap layer is shut down. What the tests use
        // afterwards is the state left on the file itself, which the last check looks for.
        EXPECT_EQ(hv_bmap_put_bcentry(hdl), 0);
        EXPECT_EQ(hv_bmap_deinit(false), 0);
        EXPECT_FALSE(bmtest::list_bmap_attrs(p).empty());
        return p;
    }
};

TEST_F(Partial, DirtyRunsBecomeRegions)
{
    const std::string p = putPartial(kGid, kEid, kGid, kEid, std::string(16 * MiB, 'x'),
                                     {{0, 16 * MiB}}, {{0, 4 * MiB}, {8 * MiB, 4 * MiB}});
    hvtype::CFSDSyncUploadAPIData data;
    ASSERT_FALSE(hvrecover::getDRegions(p, kEid, data));
    ASSERT_EQ(data.Diffs.size(), 2u);
    // EndOff is the last byte of the region, not the one after it. The range {0, 4 MiB} ends at
    // 4194304 - 1 = 4194303, and {8 MiB, 4 MiB} runs from 8388608 to 12582911.
    EXPECT_EQ(data.Diffs[0].StartOff, 0);
    EXPECT_EQ(data.Diffs[0].EndOff, 4194303);
    EXPECT_EQ(data.Diffs[1].StartOff, 8388608);
    EXPECT_EQ(data.Diffs[1].EndOff, 12582911);
    EXPECT_FALSE(data.Diffs[0].IsTruncate || data.Diffs[1].IsTruncate);

    // A file that has bitmaps but no dirty range is no error: the call succeeds and leaves the
    // list empty. It gets its own group id so that the first file's bitmaps stay out of it.
    hvtype::CFSDSyncUploadAPIData none;
    const std::string q = putPartial("66666666-1b3c-4d5e-8f90-a1b2c3d4e5f6", kEid, kGid, kEid,
                                     std::string(MiB, 'y'), {{0, MiB}}, {});
    ASSERT_FALSE(hvrecover::getDRegions(q, kEid, none));
    EXPECT_TRUE(none.Diffs.empty());
}

// A file without bitmaps is to be replayed as UPLOAD_FILE, one with bitmaps as DUPLOAD_FILE. For
// the whole file the group and entry id can come from its path alone, since putData stores nothing
// else.
TEST_F(Partial, CloneInfoTellsWholeFromPartial)
{
    const std::string whole = putData(kGid, kEid, "whole");
    HVRecoveryInfo r;
    // Marks the fields in advance to show that a whole file leaves them untouched. The same record
    // is then used for the partial file, which has to overwrite them.
    r.AltGid = "keep";
    r.AltEid = "keep";
    ASSERT_FALSE(hvrecover::getCloneInfo(whole, r));
    EXPECT_EQ(r.Operation, "UPLOAD_FILE");
    EXPECT_EQ(r.Gid, kGid);
    EXPECT_EQ(r.Eid, kEid);
    EXPECT_EQ(r.AltGid, "keep");

    const std::string cg = "77777777-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string ce = "88888888-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string pg = "66666666-1b3c-4d5e-8f90-a1b2c3d4e5f6";
    const std::string p = putPartial(pg, kEid, cg, ce, std::string(MiB, 'p'), {}, {});
    ASSERT_FALSE(hvrecover::getCloneInfo(p, r));
    EXPECT_EQ(r.Operation, "DUPLOAD_FILE");
    EXPECT_EQ(r.Gid, pg);
    EXPECT_EQ(r.AltGid, cg);
    EXPECT_EQ(r.AltEid, ce);
}

// The cloud still has the version the local file was based on, so sending the changed ranges is
// enough. The bytes from 4 MiB to 8 MiB are the same on both sides and are not marked dirty; the
// server's file must still equal the whole local one.
TEST_F(Partial, DiffUploadSendsTheDirtyRanges)
{
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    const std::string base = pattern(12 * MiB, 'a');
    auto put = srv->store().PutFile("/Shared/f.bin", base);
    ASSERT_EQ(put.status / 100, 2);
    const std::string gid = put.node.id, prev = put.node.entry_id;
    std::string local = base;
    local.replace(0, 4 * MiB, pattern(4 * MiB, 'K'));
    local.replace(8 * MiB, 4 * MiB, pattern(4 * MiB, 'L'));
    // Everything is resident, so no part of the file has to be downloaded first.
    putPartial(gid, kEid, gid, prev, local, {{0, 12 * MiB}}, {{0, 4 * MiB}, {8 * MiB, 4 * MiB}});

    HVRecoveryInfo r = rec("DUPLOAD_FILE");
    r.Gid = gid;
    r.PrevEid = prev;
    r.DstPath = "/Shared/f.bin";
    r.DstParentFid = srv->store().Find("/Shared")->id;
    r.SrcPath = paths.transientPath;
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    ASSERT_FALSE(res.HvError) << res.ErrorMsg();
    ASSERT_EQ(res.HvStatus / 100, 2);
    auto now = srv->store().Find("/Shared/f.bin");
    ASSERT_TRUE(now);
    // Written as a comparison inside EXPECT_TRUE so that a failure does not print two strings of
    // 12 MiB.
    EXPECT_TRUE(now->data == local);
    // The entry id comes from the server's current version: the upload made a new one, and the
    // local file has to be stored under it instead of kEid.
    EXPECT_TRUE(hvtest::read_file(dcfs(gid, now->entry_id)) == local);
}

TEST_F(Partial, PatchDownloadsTheMissingRangesThenUploadsWhole)
{
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    const std::string v1 = pattern(12 * MiB, 'a');
    auto put = srv->store().PutFile("/Shared/f.bin", v1);
    const std::string gid = put.node.id, prev = put.node.entry_id;
    // The second version makes `prev` an old one, so the changed ranges can no longer be applied
    // to the latest version. The replay has to complete the local file and send it whole.
    ASSERT_EQ(srv->store().PutVersion(gid, pattern(12 * MiB, 'n')).status, 200);  // moved on
    // The zero bytes stand for parts that were not cached. If one of them reached the cloud, the
    // comparison with `expected` would fail.
    std::string local(12 * MiB, '\0');
    local.replace(4 * MiB, 4 * MiB, pattern(4 * MiB, 'M'));
    putPartial(gid, kEid, gid, prev, local, {{4 * MiB, 4 * MiB}}, {{4 * MiB, 4 * MiB}});
    // The missing parts must come from the version the local file was based on, not from the newer
    // one. The result is therefore v1 with the local 4 MiB in the middle, and nothing of the 'n'
    // pattern.
    std::string expected = v1;
    expected.replace(4 * MiB, 4 * MiB, pattern(4 * MiB, 'M'));

    HVRecoveryInfo r = rec("DUPLOAD_FILE");
    r.Gid = gid;
    r.PrevEid = prev;
    r.DstPath = "/Shared/f.bin";
    r.DstParentFid = srv->store().Find("/Shared")->id;
    r.SrcPath = paths.transientPath;
    srv->ClearRequests();
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    ASSERT_FALSE(res.HvError) << res.ErrorMsg();
    // One download for each gap around the resident middle: 0 to 4 MiB and 8 MiB to 12 MiB.
    EXPECT_EQ(requests("GET", "/api/v1/fs-content/ids/file/" + gid), 2u);
    auto now = srv->store().Find("/Shared/f.bin");
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->data == expected);
}

// Both variants must end in an error instead of an upload built from a bad download. The first
// answers the request for a range with status 200 and a full body, the second breaks off after
// 1000 bytes.
TEST_F(Partial, PatchFailsOnAWrongOrShortDownload)
{
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    auto put = srv->store().PutFile("/Shared/f.bin", pattern(2 * MiB, 'a'));
    const std::string gid = put.node.id, prev = put.node.entry_id;
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        // Removing the file also removes the bitmaps kept with it, so the second variant does not
        // start from the state of the first. In the first turn there is nothing to remove, which
        // is no error for fs::remove.
        fs::remove(paths.transientPath + "/" + levels(gid, kEid));
        // Nothing is resident, so the whole 2 MiB have to be fetched.
        putPartial(gid, kEid, gid, prev, std::string(2 * MiB, '\0'), {}, {});
        cloudsrv::Fault f;
        f.method = "GET";
        f.path_prefix = "/api/v1/fs-content/ids/file/";
        f.times = -1;
        if (variant == 0) {
            f.action = cloudsrv::Fault::Action::Status;
            f.status = 200;
            // The same bytes as the stored file, so the content gives no reason for a refusal.
            // What differs is the status, as HTTP answers a range with 206.
            f.body = pattern(2 * MiB, 'a');
        } else {
            f.action = cloudsrv::Fault::Action::ShortBody;
            f.body_bytes = 1000;
        }
        // Faults are cleared before and after the call, so that the answer of one variant cannot
        // serve the other.
        srv->ClearFaults();
        srv->AddFault(f);
        HVRecoveryInfo r = rec("DUPLOAD_FILE");
        r.Gid = gid;
        r.PrevEid = "00000000-1b3c-4d5e-8f90-a1b2c3d4e5f6";  // no diff sync: not the latest
        r.DstPath = "/Shared/f.bin";
        r.SrcPath = paths.transientPath;
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // Filled in here because the download step is called directly and not through
        // RecoverInPlace. CloudPath is the group and entry id joined by a dot, the name that the
        // error message repeats.
        hvtype::CFSDSyncUploadAPIData data;
        data.LocalPath = paths.transientPath + "/" + levels(gid, kEid);
        data.GroupId = gid;
        data.PrevEid = prev;
        data.CloudPath = gid + "." + prev;
        hverr::error err = hvrecover::downloadAndPatchFileWrapper(r, data);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Error(),
                  "Unable to download the file " + gid + "." + prev + " for patch upload");
        srv->ClearFaults();
    }
}

TEST_F(Partial, NoDiffSyncSendsNoDiffSync)
{
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    const std::string v1 = pattern(MiB, 'a');
    auto put = srv->store().PutFile("/Shared/f.bin", v1);
    const std::string gid = put.node.id, prev = put.node.entry_id;
    // Fully resident, with a PrevEid that is the cloud's latest version: the changed range could
    // be sent as a diff, so it is the setting below that has to prevent it.
    putPartial(gid, kEid, gid, prev, v1, {{0, MiB}}, {{0, MiB}});
    replaySettings.noDiffSync = true;
    HVRecoveryInfo r = rec("DUPLOAD_FILE");
    r.Gid = gid;
    r.PrevEid = prev;
    r.DstPath = "/Shared/f.bin";
    r.DstParentFid = srv->store().Find("/Shared")->id;
    r.SrcPath = paths.transientPath;
    srv->ClearRequests();
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvrecover::RecoverResult res = hvrecover::RecoverInPlace(r);
    EXPECT_FALSE(res.HvError) << res.ErrorMsg();
    // Looks at the path of each request since ClearRequests, whatever its method.
    for (const auto &q : srv->Requests())
        EXPECT_EQ(q.path.find("diff"), std::string::npos) << q.path;
    EXPECT_FALSE(cap.has("Failed to upload parially cached file"));
}

// Four workers replay at once: the trackers and the bitmap steps are shared.
TEST_F(Partial, FourWorkersAtOnce)
{
    std::vector<std::string> files;
    for (int i = 0; i < 4; i++) {
        // Replaces the first digit of kGid by the worker's number, which gives 0f0e2a44-... to
        // 3f0e2a44-..., so each worker has its own file. The files are all made before the first
        // thread starts.
        const std::string g = std::to_string(i) + kGid.substr(1);
        files.push_back(
            putPartial(g, kEid, g, kEid, std::string(MiB, 'w'), {{0, MiB}}, {{0, MiB / 2}}));
    }
    std::vector<std::thread> ts;
    // The loop variable is captured by value, as it changes while the threads run. `files` is
    // captured by reference and is only read from here on.
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            // Worker i stores the chain from uuidOf(i * 100) to uuidOf(i * 100 + 20). The chains
            // do not meet, so the expected results do not depend on how the threads interleave,
            // although all of them write to the same trackers.
            for (int k = 0; k < 20; k++) {
                EXPECT_FALSE(
                    trackers.Set(IdTrackers::Gid, uuidOf(i * 100 + k), uuidOf(i * 100 + k + 1)));
                (void)trackers.Resolve(IdTrackers::Gid, uuidOf(i * 100));
                hvtype::CFSDSyncUploadAPIData d;
                EXPECT_FALSE(hvrecover::getDRegions(files[i], kEid, d));
                // The first half of the file is dirty, one unbroken range, and it has to come back
                // as one region in each of the 20 rounds.
                EXPECT_EQ(d.Diffs.size(), 1u);
                HVRecoveryInfo r;
                EXPECT_FALSE(hvrecover::getCloneInfo(files[i], r));
                EXPECT_EQ(r.Operation, "DUPLOAD_FILE");
            }
        });
    for (auto &t : ts)
        t.join();
    // Checked after the threads are joined. The 20 links of worker 0 must all be there, since one
    // lost link would end the chain before uuidOf(20).
    EXPECT_EQ(trackers.Resolve(IdTrackers::Gid, uuidOf(0)), uuidOf(20));
}

}  // namespace

namespace {
// What fails a replay, and the text its result line carries.
TEST(ExitStatus, ARefusalWithoutAnErrorStillCounts)
{
    struct Case {
        int status;
        bool withError;
        int code;          // HvOrvaneErr
        const char *body;  // the error body, or null
        const char *text;  // the failure's text, or "" for a success
    };
    // Without an error of its own, a result succeeds with 200 or 201; 202 and 204 fail although
    // they are 2xx. The text gets longer with what is known: the status, then the code and message
    // of a JSON body. If the body is not JSON the number in HvOrvaneErr is named instead, as in
    // the EBUSY row, which is 16 on Linux. An HvError goes before all this, even with status 200.
    const std::vector<Case> cases = {
        {200, false, 0, nullptr, ""},
        {201, false, 0, nullptr, ""},
        {204, false, 0, nullptr, "the service answered with status 204"},
        {202, false, 0, nullptr, "the service answered with status 202"},
        {500, false, 0, nullptr, "the service answered with status 500"},
        {404, false, 0, R"({"code":"NOT_FOUND"})",
         "the service answered with status 404, code NOT_FOUND"},
        {409, false, EEXIST, R"({"code":"FolderAlreadyExists","message":"it is there"})",
         "the service answered with status 409, code FolderAlreadyExists: it is there"},
        {409, false, EBUSY, "not json", "the service answered with status 409, error code 16"},
        {0, true, 0, nullptr, "boom"},
        {200, true, 0, nullptr, "boom"},
    };
    for (const Case &c : cases) {
        hvrecover::RecoverResult r;
        r.HvStatus = c.status;
        r.HvOrvaneErr = c.code;
        // Without a body the pointer stays null, so the rows with nullptr also test that
        // ReplayError copes with that.
        if (c.body)
            r.HvResponseBody = std::make_shared<hvtype::Bytes>(c.body);
        if (c.withError)
            r.HvError = hverr::error::New("boom");
        const hverr::error err = hvrecover::ReplayError(r);
        EXPECT_EQ(err ? err.Error() : std::string(), c.text) << c.status << " " << c.withError;
    }
}
}  // namespace

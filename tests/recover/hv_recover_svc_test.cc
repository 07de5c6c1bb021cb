// The recovery service against the local test server and on real files in a
// scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "cfsapi/chunk_upload_mgr.h"

#include "cfsapi/cfsapi.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"
#include "hvchan/waitgroup.h"
#include "hvclock/hvclock.h"
#include "ov_fault.h"
#include "cfsapi/upload.h"
#include "hvrecover.h"
#include "hvrecsvc.h"
#include "hvutil/hvutil.h"
#include "client_session.h"

namespace {

namespace fs = std::filesystem;
using A = cloudsrv::Fault::Action;
using hvrecinfo::HVRecoveryInfo;

// A distinctive text, so that the tests which capture the log can search it for the token and find
// any place that printed it.
const std::string kToken = "tok-SECRET-0123456789abcdef0123456789";
// The first six hex digits of this id name the three folder levels of the data file, 5f, 0e and
// 2a; see levels().
const std::string kGid = "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kEid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A file that cannot be opened reads as an empty string, the same as an empty file, so the callers
// compare with content that is not empty.
std::string readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Makes the missing parents and replaces what the file held. The stream is a temporary that dies
// at the end of its statement, so the data is flushed and the file closed before the caller goes
// on.
void writeFile(const std::string &path, const std::string &data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The path of a data file below its area: two digits of the group id for each of three levels,
// then both ids joined by a dot. kGid and kEid give "/5f/0e/2a/" + kGid + "." + kEid. The group id
// needs at least four characters, or the last substr throws.
std::string levels(const std::string &gid, const std::string &eid)
{
    return "/" + gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) + "/" + gid +
           "." + eid;
}

// Gives each test a server and a scratch folder of its own, with a service that points at both.
// The folder is declared first and so is destroyed last, after the server and the service.
class Svc : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        transient = dir.path() + "/transient";
        smbtransient = dir.path() + "/smbtransient";
        lns = dir.path() + "/lns";
        // These are variables of the namespace, not of the service, so they outlive a test. Each
        // SetUp points them into its own scratch folder before a service is made; otherwise a move
        // to lns would work on the folders of the test before.
        hvrecinfo::TransientPath = transient;
        hvrecinfo::SmbtransientPath = smbtransient;
        hvrecinfo::LnsPath = lns;
        // Both a token and a basic credential are given, which lets RequestsCarryTheirIdentity see
        // which one wins. The four thread pools are null, so tests on this fixture keep to uploads
        // that fail early or stay on the local disk; the Upload fixture builds a service with real
        // pools.
        svc = hvrecinfo::NewHvRecoverAuthInfo(kToken, "BASIC basic-not-used",
                                              "RECOVERY_THREAD_POOL", nullptr, nullptr, nullptr,
                                              nullptr, transient, srv->BaseURL(), "dev-1");
    }
    // The CA bundle is set for the process rather than on svc, so it is cleared here and does not
    // reach the next test.
    void TearDown() override { cfsapi::SetCABundle(""); }

    // A record with the fields that the operations share; the caller adds paths, folder ids and
    // flags. The half second in OpTime is there to be dropped: 1700000000.5 is sent as 22:13:20.
    // SrcPath stays empty, which makes dataPath use the service's own folder.
    HVRecoveryInfo rec(const std::string &op)
    {
        HVRecoveryInfo r;
        r.Operation = op;
        r.Username = "alice";
        r.OpTime = 1700000000.5;
        r.Gid = kGid;
        r.Eid = kEid;
        r.Version = "2";
        return r;
    }

    // Makes the server refuse the next matching requests with this status. With the default of one
    // time, a resend of the same request gets through, which the resend tests count on. The error
    // code travels in a header, and an empty one leaves the header out, so the client then has the
    // status alone to go by.
    void fail_next(const std::string &method, const std::string &prefix, int status,
                   const std::string &code = "", int times = 1)
    {
        cloudsrv::Fault f;
        f.method = method;
        f.path_prefix = prefix;
        f.times = times;
        f.action = A::Status;
        f.status = status;
        if (!code.empty())
            f.headers.push_back({"X-Orvane-Errorcode", code});
        f.body = R"({"code":"REFUSED"})";
        srv->AddFault(f);
    }

    hvtest::TempDir dir;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::shared_ptr<hvrecinfo::HVRecoverSvc> svc;
    std::string transient, smbtransient, lns;
};

TEST_F(Svc, RequestsCarryTheirIdentity)
{
    HVRecoveryInfo r = rec("CREATE_FOLDER");
    hvtype::CFSRequest req = svc->createRequest(r);
    const std::string prefix = "RECOVERY_THREAD_POOL#";
    ASSERT_EQ(req.HvReqId.substr(0, prefix.size()), prefix);
    // A UUID text has 36 characters, 32 digits and 4 hyphens; with the 21 of the prefix the whole
    // id has 57.
    EXPECT_EQ(req.HvReqId.size(), prefix.size() + 36);
    // The id belongs to the request, not to the record: the same record gets a new one at each
    // call.
    EXPECT_NE(req.HvReqId, svc->createRequest(r).HvReqId);
    EXPECT_EQ(req.HvUserName, "alice");
    EXPECT_EQ(req.HvOpTime, "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(req.HvAuthToken, kToken);
    EXPECT_EQ(req.HvBasicAuth, "");  // a token wins
    EXPECT_EQ(req.HvUrl, srv->BaseURL());
    EXPECT_EQ(req.HvDeviceId, "dev-1");

    // With an empty token the basic credential is used as it was given.
    auto basic = hvrecinfo::NewHvRecoverAuthInfo("", "BASIC abc", "P", nullptr, nullptr, nullptr,
                                                 nullptr, transient, srv->BaseURL(), "dev-1");
    hvtype::CFSRequest b = basic->createRequest(r);
    EXPECT_EQ(b.HvAuthToken, "");
    EXPECT_EQ(b.HvBasicAuth, "BASIC abc");

    // The capture starts before the call that sends, so the search for the token at the end covers
    // what CreateFolder logs.
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    r.DstPath = "/NewFolder";
    hvtype::CFSResponse resp = svc->CreateFolder(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    // The cloud answers a new folder with 201; the fallback mode reports 200 for the same
    // operation.
    EXPECT_EQ(resp.HvStatus, 201);
    auto reqs = srv->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/NewFolder");
    EXPECT_EQ(reqs[0].Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(reqs[0].Header("HV-ReqId").substr(0, prefix.size()), prefix);
    EXPECT_TRUE(srv->store().Find("/NewFolder"));
    EXPECT_FALSE(cap.has(kToken));
}

// A file is deleted by the record's Gid and a folder by its Fid; the record needs no path for
// either.
TEST_F(Svc, DeletesGoById)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Entries put straight into the store make no request, so the count at the end is that of the
    // two deletes.
    auto file = srv->store().PutFile("/f.txt", "abc");
    auto folder = srv->store().MakeFolder("/d");
    HVRecoveryInfo r = rec("DELETE_FILE");
    r.Gid = file.node.id;
    hvtype::CFSResponse resp = svc->DeleteFile(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_FALSE(srv->store().Find("/f.txt"));
    // The record still says DELETE_FILE. The method called decides what is sent, not the Operation
    // text.
    r.Fid = folder.node.id;
    resp = svc->DeleteFolder(r);
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_FALSE(srv->store().Find("/d"));
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/ids/file/" + file.node.id);
    EXPECT_EQ(reqs[1].path, "/api/v1/fs/ids/folder/" + folder.node.id);
}

// A move by id that the cloud answers with a plain 404 is tried again with the source path, so a
// file whose id is unknown there can still be renamed.
TEST_F(Svc, FileRenameAnswered404IsRetriedByPath)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto file = srv->store().PutFile("/old.txt", "abc");
    ASSERT_EQ(srv->store().MakeFolder("/dst").status, 201);
    HVRecoveryInfo r = rec("RENAME_FILE");
    r.Gid = kGid;  // unknown to the service: the moves by id answer 404
    // The destination folder's id is a real one, so the 404 can only come from the file's id.
    r.DstParentFid = srv->store().Find("/dst")->id;
    r.SrcPath = "/old.txt";
    r.DstPath = "/dst/new.txt";
    hvtype::CFSResponse resp = svc->RenameFile(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_TRUE(srv->store().Find("/dst/new.txt"));
    auto reqs = srv->Requests();
    ASSERT_FALSE(reqs.empty());
    // Only the last request is pinned, as more than one move by id may come before the one by
    // path.
    EXPECT_EQ(reqs.back().path, "/api/v1/fs/old.txt");
}

// The opposite of the test before: here the 404 comes with an answer that breaks off, so the
// response carries an error beside its status. Such a 404 does not count as a plain "not found",
// and no move by path may follow.
TEST_F(Svc, FileRename404WithAnErrorComesBackAsItIs)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    srv->store().PutFile("/old.txt", "abc");
    cloudsrv::Fault f;
    f.method = "POST";
    f.path_prefix = "/api/v1/fs/ids/file/";
    // The fault has to last for all moves by id. If a later one got a whole 404, the retry by path
    // would start and the test would see it.
    f.times = -1;
    f.action = A::ShortBody;
    f.body_bytes = 1;
    srv->AddFault(f);
    HVRecoveryInfo r = rec("RENAME_FILE");
    // The store has /old.txt under another id than the record's, so the status is 404 while a move
    // by path would have worked. That makes a wrong retry visible in the checks below.
    r.DstParentFid = srv->store().RootId();
    r.SrcPath = "/old.txt";
    r.DstPath = "/new.txt";
    hvtype::CFSResponse resp = svc->RenameFile(r);
    EXPECT_TRUE(resp.HvError);
    EXPECT_EQ(resp.HvStatus, 404);
    for (const auto &q : srv->Requests())
        EXPECT_NE(q.path, "/api/v1/fs/old.txt");
    EXPECT_TRUE(srv->store().Find("/old.txt"));
}

TEST_F(Svc, FolderRenameGoesById)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto a = srv->store().MakeFolder("/a");
    HVRecoveryInfo r = rec("RENAME_FOLDER");
    // The record carries the ids of the folder and of its new parent, here the root; the new name
    // is the last part of DstPath.
    r.Fid = a.node.id;
    r.DstParentFid = srv->store().RootId();
    r.SrcPath = "/a";
    r.DstPath = "/b";
    hvtype::CFSResponse resp = svc->RenameFolder(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_TRUE(srv->store().Find("/b"));
}

TEST_F(Svc, DataPathComesFromTheRecordsOwnFolder)
{
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    // The record names no folder of its own, so the one given to the service is used.
    EXPECT_EQ(svc->dataPath(r).value, transient + levels(kGid, kEid));
    HVRecoveryInfo other = r;
    other.SrcPath = smbtransient;
    EXPECT_EQ(svc->dataPath(other).value, smbtransient + levels(kGid, kEid));
    // Another record's folder never leaks into this one's path.
    svc->UpdateSrcPath(other);
    HVRecoveryInfo mine = r;
    mine.SrcPath = transient;
    EXPECT_EQ(svc->dataPath(mine).value, transient + levels(kGid, kEid));
    // The service did take over the other record's folder, so the right path just above comes from
    // the record and not from a call that had no effect.
    EXPECT_EQ(svc->sourcePath(), smbtransient);

    // Upper-case ids are printed back in the engine's form.
    HVRecoveryInfo upper = mine;
    // Only the letters a to f change; digits and hyphens stay. The expected path is still the
    // lower-case one, as a data file has one name whatever case the record uses.
    for (char &c : upper.Gid)
        c = static_cast<char>(toupper(c));
    EXPECT_EQ(svc->dataPath(upper).value, transient + levels(kGid, kEid));

    // The id becomes part of a path, so its form is checked first. The cases are an empty id, one
    // that climbs out of the folder, one a digit short, one with a slash where a hyphen belongs,
    // and one whose last digit, g, is not hexadecimal.
    for (const char *bad :
         {"", "../../../../etc/passwd", "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5f",
          "5f0e2a44/1b3c-4d5e-8f90-a1b2c3d4e5f6", "5f0e2a44-1b3c-4d5e-8f90-a1b2c3d4e5g6"}) {
        HVRecoveryInfo b = mine;
        b.Gid = bad;
        auto [p, err] = svc->dataPath(b);
        ASSERT_TRUE(err) << bad;
        EXPECT_NE(err.Error().find("is not a UUID text"), std::string::npos) << err.Error();
        // The message also says which of the two ids is wrong.
        EXPECT_NE(err.Error().find("group id"), std::string::npos);
    }
}

// Each failure here is found before a request is made. Status 0 tells the caller that no answer of
// the cloud stands behind the error.
TEST_F(Svc, UploadFailsBeforeSending)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    r.DstPath = "/up.bin";
    hvtype::CFSResponse resp = svc->UploadFile(r);  // no data file
    EXPECT_TRUE(resp.HvError);
    EXPECT_EQ(resp.HvStatus, 0);

    // From here on the data file exists, so the failures that follow come from the version and
    // then from the id.
    writeFile(transient + levels(kGid, kEid), "data");
    // The version has to be a whole decimal number and nothing else: letters, an empty text, a
    // fraction and a trailing space all fail. The last value has twenty digits and is above
    // 9223372036854775807, the largest 64-bit signed number.
    for (const char *v : {"x1", "", "1.5", "2 ", "99999999999999999999"}) {
        r.Version = v;
        resp = svc->UploadFile(r);
        EXPECT_TRUE(resp.HvError) << v;
        EXPECT_NE(resp.ErrorMsg().find("strconv.Atoi"), std::string::npos) << resp.ErrorMsg();
        EXPECT_EQ(resp.HvStatus, 0);
    }
    // A good version again, so that the bad group id is what the upload fails on.
    r.Version = "3";
    r.Gid = "not-a-uuid";
    resp = svc->UploadFile(r);
    EXPECT_NE(resp.ErrorMsg().find("group id \"not-a-uuid\" is not a UUID text"), std::string::npos)
        << resp.ErrorMsg();
    EXPECT_TRUE(srv->Requests().empty());
}

// A data file that is no regular file is never read: a symbolic link's
// target may be any file of the machine, and opening a FIFO blocks. The
// upload fails naming it, in the cloud and in the fallback mode alike, and
// nothing is sent or moved.
TEST_F(Svc, DataFilesThatAreNoRegularFilesAreRefused)
{
    const std::string secret = dir.path() + "/secret.txt";
    writeFile(secret, "not for the cloud");
    const std::string data = transient + levels(kGid, kEid);
    // The text in `what` is also part of the expected message, so a change of wording in the
    // service has to be made here too.
    const struct {
        const char *what;
        std::function<void()> make;
    } kinds[] = {
        {"a symbolic link", [&] { fs::create_symlink(secret, data); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(data.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directories(data); }},
    };
    for (const auto &k : kinds) {
        for (bool fallback : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (fallback ? ", fallback" : ""));
            // Made anew in each round, so that every kind finds its parent folder whatever the
            // round before left.
            fs::create_directories(fs::path(data).parent_path());
            k.make();
            hvtest::LogCapture cap(hvlog::SetOutputFd);
            HVRecoveryInfo r = rec("UPLOAD_FILE");
            r.DstPath = "/Shared/up.bin";
            if (fallback) {
                // In this mode the file would be moved to /up.bin below the drive folder, as
                // CloudStartPath is cut from the front of DstPath. The check further down looks
                // for it there.
                r.FallBack = r.FallBack2Local = true;
                r.DriveLetter = dir.path() + "/drive";
                r.CloudStartPath = "/Shared";
            }
            hvtype::CFSResponse resp = svc->UploadFile(r);
            EXPECT_TRUE(resp.HvError);
            EXPECT_EQ(resp.HvStatus, 0);
            EXPECT_EQ(resp.ErrorMsg(), "data file " + data + " is " + k.what +
                                           ", not a regular file: it is not read");
            EXPECT_TRUE(cap.has("Refusing the data file " + data)) << cap.text();
            // symlink_status looks at the entry itself. A plain exists would follow the link and
            // answer for its target.
            EXPECT_TRUE(fs::exists(fs::symlink_status(data)));
            EXPECT_FALSE(fs::exists(dir.path() + "/drive/up.bin"));
            // Removes a link, a FIFO or a folder alike, and takes a link away without touching its
            // target.
            fs::remove_all(data);
        }
    }
    // The link's target is unchanged after all rounds, the clean-up included.
    EXPECT_EQ(readAll(secret), "not for the cloud");
    EXPECT_TRUE(srv->Requests().empty());
}

// A temporary file never goes to the cloud. It is moved from either area to the same levels below
// lns, and the operation counts as done with 200.
TEST_F(Svc, TemporaryFilesMoveToLns)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    for (const std::string &area : {transient, smbtransient}) {
        HVRecoveryInfo r = rec("UPLOAD_FILE");
        r.IsTempFile = true;
        r.SrcPath = area;
        r.DstPath = "/~$doc.tmp";
        // The content names the area, so each round proves that its own file arrived.
        writeFile(area + levels(kGid, kEid), "temp " + area);
        hvtype::CFSResponse resp = svc->UploadFile(r);
        EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
        EXPECT_EQ(resp.HvStatus, 200);
        EXPECT_FALSE(fs::exists(area + levels(kGid, kEid)));
        EXPECT_EQ(readAll(lns + levels(kGid, kEid)), "temp " + area);
        EXPECT_TRUE(cap.has("Temp file [" + area + levels(kGid, kEid) + "] moved to lns"))
            << cap.text();
        // Cleared so that the second round cannot pass on the file of the first.
        fs::remove(lns + levels(kGid, kEid));
    }
    EXPECT_TRUE(srv->Requests().empty());

    // Outside both areas: refused.
    EXPECT_NE(hvrecinfo::moveToLNS(dir.path() + "/elsewhere/a/b").Error().find("Invalid path: ["),
              std::string::npos);
}

// A partial file can only be completed from the version it was based on. The store does not know
// this group id, so the listing asked for first answers 404, and that answer is returned before
// the patch callback runs.
TEST_F(Svc, PatchWhenTheBaseVersionIsGoneAnswersWithTheListing)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    r.PrevEid = "7d2c1b0a-0000-4000-8000-000000000001";
    writeFile(transient + levels(kGid, kEid), "partial");
    bool patched = false;
    hvtype::CFSResponse resp =
        svc->Transform2WFUpload(r, [&](const HVRecoveryInfo &, hvtype::CFSDSyncUploadAPIData &) {
            patched = true;
            return hverr::error();
        });
    EXPECT_EQ(resp.HvStatus, 404);
    EXPECT_FALSE(patched);
    EXPECT_TRUE(cap.has("CNS file " + kGid + "." + r.PrevEid + " backing the partial file " +
                        transient + levels(kGid, kEid) + " is deleted in CFS"))
        << cap.text();
    auto reqs = srv->Requests();
    // The listing is the only request: nothing was uploaded after it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/ids/file/" + kGid);
}

// The base version only has to exist, not to be the latest. A newer one in the cloud gives a
// warning, and the patch is still made from the version that the partial file was built on.
TEST_F(Svc, PatchFromAnOlderVersionWarnsAndGoesOn)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto file = srv->store().PutFile("/doc.txt", "cloud");
    HVRecoveryInfo r = rec("UPLOAD_FILE");
    r.Gid = file.node.id;
    r.PrevEid = "7d2c1b0a-0000-4000-8000-000000000001";  // not the cloud's latest
    r.IsTempFile = true;                                 // the upload then stays local
    writeFile(transient + levels(r.Gid, kEid), "partial");
    hvtype::CFSDSyncUploadAPIData seen;
    hvtype::CFSResponse resp =
        svc->Transform2WFUpload(r, [&](const HVRecoveryInfo &, hvtype::CFSDSyncUploadAPIData &d) {
            // Keeps a copy of what the patch was handed, to be checked after the call.
            seen = d;
            return hverr::error();
        });
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_TRUE(cap.has("File " + r.Gid +
                        " is already updated in the cloud. Patching from an older version"))
        << cap.text();
    EXPECT_EQ(seen.GroupId, r.Gid);
    EXPECT_EQ(seen.PrevEid, r.PrevEid);
    // The base is named by group id and previous entry id, while LocalPath carries the record's
    // own entry id: the first is read to fill the gaps in the second.
    EXPECT_EQ(seen.CloudPath, r.Gid + "." + r.PrevEid);
    EXPECT_EQ(seen.LocalPath, transient + levels(r.Gid, kEid));
    EXPECT_EQ(seen.CfsUrl, srv->BaseURL());
    // The file reached lns, so the upload step did run after the patch.
    EXPECT_TRUE(fs::exists(lns + levels(r.Gid, kEid)));

    // A patch that fails ends there.
    hvtest::LogCapture cap2(hvlog::SetOutputFd);
    // The first call moved the partial file to lns, so it has to be written again.
    writeFile(transient + levels(r.Gid, kEid), "partial");
    // Now the record's base is the cloud's latest version, so the warning must stay away and the
    // patch error stands alone.
    r.PrevEid = file.node.entry_id;
    resp = svc->Transform2WFUpload(r, [&](const HVRecoveryInfo &, hvtype::CFSDSyncUploadAPIData &) {
        return hverr::error::New("no base");
    });
    EXPECT_EQ(resp.ErrorMsg(), "no base");
    // A failed patch is a local error: no answer of the cloud is passed on, although the listing
    // before it had one.
    EXPECT_EQ(resp.HvStatus, 0);
    EXPECT_FALSE(cap2.has("already updated"));
    EXPECT_TRUE(cap2.has("Failed to patch file"));
}

class Fallback : public Svc {
protected:
    HVRecoveryInfo fb(const std::string &op)
    {
        HVRecoveryInfo r = rec(op);
        r.FallBack = true;
        // Both flags are needed: with FallBack alone each operation answers that it is
        // unsupported.
        r.FallBack2Local = true;
        r.DriveLetter = dir.path() + "/drive";
        r.CloudStartPath = "/Shared";
        return r;
    }
    std::string drive() { return dir.path() + "/drive"; }
};

// An upload makes the missing parents itself, unlike CreateFolder, and moves the data file instead
// of copying it.
TEST_F(Fallback, UploadMovesTheDataFileMakingParents)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    HVRecoveryInfo r = fb("UPLOAD_FILE");
    r.DstPath = "/Shared/a/b/c.txt";
    writeFile(transient + levels(kGid, kEid), "content");
    hvtype::CFSResponse resp = svc->UploadFile(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_EQ(readAll(drive() + "/a/b/c.txt"), "content");
    EXPECT_FALSE(fs::exists(transient + levels(kGid, kEid)));

    // A parent that is a file.
    writeFile(transient + levels(kGid, kEid), "again");
    // c.txt is a regular file by now, left by the first upload, so it cannot become a parent
    // folder. The upload fails and names it rather than replacing it.
    r.DstPath = "/Shared/a/b/c.txt/d.txt";
    resp = svc->UploadFile(r);
    EXPECT_EQ(resp.HvStatus, 0);
    EXPECT_EQ(resp.ErrorMsg(), "A file exists with same name as " + drive() + "/a/b/c.txt");
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(Fallback, FolderAndFileOperations)
{
    HVRecoveryInfo r = fb("CREATE_FOLDER");
    r.DstPath = "/Shared/f";
    // Nothing has made the drive folder yet, so this call makes it along with the new folder.
    EXPECT_EQ(svc->CreateFolder(r).HvStatus, 200);
    EXPECT_TRUE(fs::is_directory(drive() + "/f"));
    EXPECT_EQ(svc->CreateFolder(r).HvStatus, 200);  // existing: success
    // Below the drive folder, a missing parent is an error for CreateFolder.
    r.DstPath = "/Shared/missing/g";
    hvtype::CFSResponse resp = svc->CreateFolder(r);
    EXPECT_TRUE(resp.HvError);
    EXPECT_EQ(resp.HvStatus, 0);

    writeFile(drive() + "/f/x.txt", "x");
    r.SrcPath = "/Shared/f/x.txt";
    r.DstPath = "/Shared/f/y.txt";
    EXPECT_EQ(svc->RenameFile(r).HvStatus, 200);
    EXPECT_EQ(readAll(drive() + "/f/y.txt"), "x");
    // The file renamed just before moves along with its folder, which is why it is looked for
    // below h.
    r.SrcPath = "/Shared/f";
    r.DstPath = "/Shared/h";
    EXPECT_EQ(svc->RenameFolder(r).HvStatus, 200);
    EXPECT_TRUE(fs::exists(drive() + "/h/y.txt"));

    r.DstPath = "/Shared/h/y.txt";
    EXPECT_EQ(svc->DeleteFile(r).HvStatus, 200);
    EXPECT_FALSE(fs::exists(drive() + "/h/y.txt"));
    // A second delete of the same file is an error, while deleting a folder that is missing
    // succeeds, as the end of this test shows.
    EXPECT_TRUE(svc->DeleteFile(r).HvError);  // gone

    // A file two levels down, so the delete has to take a whole tree and not just an empty folder.
    writeFile(drive() + "/h/sub/deep.txt", "d");
    r.DstPath = "/Shared/h";
    EXPECT_EQ(svc->DeleteFolder(r).HvStatus, 200);
    EXPECT_FALSE(fs::exists(drive() + "/h"));
    EXPECT_EQ(svc->DeleteFolder(r).HvStatus, 200);  // missing: success
    // The deletes end at the folder named; the drive folder itself stays.
    EXPECT_TRUE(fs::is_directory(drive()));
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(Fallback, WithoutLocalDriveEverythingIsUnsupported)
{
    HVRecoveryInfo r = fb("CREATE_FOLDER");
    r.FallBack2Local = false;
    r.DstPath = "/Shared/f";
    r.SrcPath = "/Shared/e";
    // The data file is there, so the upload fails because of the mode and not for want of a file.
    writeFile(transient + levels(kGid, kEid), "content");
    using Op = hvtype::CFSResponse (hvrecinfo::HVRecoverSvc::*)(const HVRecoveryInfo &);
    // Pointers to the member functions put every operation through the same checks.
    for (Op op : {&hvrecinfo::HVRecoverSvc::UploadFile, &hvrecinfo::HVRecoverSvc::CreateFolder,
                  &hvrecinfo::HVRecoverSvc::DeleteFile, &hvrecinfo::HVRecoverSvc::DeleteFolder,
                  &hvrecinfo::HVRecoverSvc::RenameFile, &hvrecinfo::HVRecoverSvc::RenameFolder}) {
        HVRecoveryInfo one = r;
        if (op == &hvrecinfo::HVRecoverSvc::UploadFile)
            one.SrcPath = transient;  // an upload's SrcPath is its data folder
        hvtype::CFSResponse resp = (svc.get()->*op)(one);
        EXPECT_EQ(resp.ErrorMsg(), "Unsupported on unix");
        EXPECT_EQ(resp.HvStatus, 0);
    }
    // The mode is refused before any local work: not even the drive folder is made, and the data
    // file stays where it was.
    EXPECT_FALSE(fs::exists(drive()));
    EXPECT_TRUE(fs::exists(transient + levels(kGid, kEid)));
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(Fallback, PathsStayBelowTheDriveFolder)
{
    // Something to lose: if one of the paths below were taken for the drive folder itself, the
    // delete would remove this too.
    fs::create_directories(drive() + "/keep");
    HVRecoveryInfo r = fb("DELETE_FOLDER");
    // The first two name the drive folder itself. The others have an empty part, a dot or a double
    // dot, or end in a slash, and are refused as they stand instead of being tidied into a path
    // that might be allowed.
    for (const char *bad : {"/Shared", "/Shared/", "/Shared//x", "/Shared/./x", "/Shared/a/../..",
                            "/Shared/..", "/Shared/x/"}) {
        r.DstPath = bad;
        hvtype::CFSResponse resp = svc->DeleteFolder(r);
        EXPECT_TRUE(resp.HvError) << bad;
        EXPECT_EQ(resp.HvStatus, 0) << bad;
    }
    // With / as the start nothing is cut from the paths, and / itself again means the drive
    // folder.
    r.CloudStartPath = "/";
    r.DstPath = "/";
    EXPECT_TRUE(svc->DeleteFolder(r).HvError);
    EXPECT_TRUE(fs::exists(drive() + "/keep"));

    // An empty drive folder is an error too; otherwise /x would be made at the root of the
    // machine's file system.
    r.DriveLetter = "";
    r.DstPath = "/x";
    EXPECT_TRUE(svc->CreateFolder(r).HvError);

    // A relative drive folder is taken from the current folder.
    r.DriveLetter = "rel/drive";
    auto [t, err] = hvrecinfo::fallbackTarget(r, "/x/y");
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(t, fs::current_path().string() + "/rel/drive/x/y");
}

// A symbolic link anywhere on a record's way (the parent, a grandparent, the
// entry itself, a rename's source or destination) fails that operation: the
// drive folder's tree is never left through one, and nothing outside it
// changes.
TEST_F(Fallback, NoOperationFollowsASymbolicLink)
{
    const std::string out = dir.path() + "/outside";
    // Writes the outside folder down as text, one line per entry and with the content of files, so
    // that one comparison shows an entry that was added, removed or changed.
    auto outsideTree = [&] {
        std::string t;
        for (auto &e : fs::recursive_directory_iterator(out))
            t += e.path().string() +
                 (e.is_regular_file() ? " " + readAll(e.path().string()) : std::string("/")) + "\n";
        return t;
    };
    using Op = hvtype::CFSResponse (hvrecinfo::HVRecoverSvc::*)(const HVRecoveryInfo &);
    // One row per place where a link can stand on an operation's way. With an empty linkTo the
    // link leads to the outside folder itself, so /Shared/L/sub/g.txt would reach
    // outside/sub/g.txt; with f.txt it leads to that file.
    const struct {
        const char *what;
        Op op;
        const char *link;       // below the drive folder, to the outside folder
        const char *linkTo;     // below the outside folder
        const char *src, *dst;  // cloud paths
    } cases[] = {
        {"upload, parent", &hvrecinfo::HVRecoverSvc::UploadFile, "L", "", "", "/Shared/L/x.txt"},
        {"upload, grandparent", &hvrecinfo::HVRecoverSvc::UploadFile, "L", "", "",
         "/Shared/L/sub/x.txt"},
        {"upload, the file", &hvrecinfo::HVRecoverSvc::UploadFile, "x.txt", "f.txt", "",
         "/Shared/x.txt"},
        {"folder, parent", &hvrecinfo::HVRecoverSvc::CreateFolder, "L", "", "", "/Shared/L/new"},
        {"folder, the folder", &hvrecinfo::HVRecoverSvc::CreateFolder, "L", "", "", "/Shared/L"},
        {"delete, parent", &hvrecinfo::HVRecoverSvc::DeleteFile, "L", "", "", "/Shared/L/f.txt"},
        {"delete, grandparent", &hvrecinfo::HVRecoverSvc::DeleteFile, "L", "", "",
         "/Shared/L/sub/g.txt"},
        {"delete, the file", &hvrecinfo::HVRecoverSvc::DeleteFile, "x.txt", "f.txt", "",
         "/Shared/x.txt"},
        {"delete folder, parent", &hvrecinfo::HVRecoverSvc::DeleteFolder, "L", "", "",
         "/Shared/L/sub"},
        {"delete folder, the folder", &hvrecinfo::HVRecoverSvc::DeleteFolder, "L", "", "",
         "/Shared/L"},
        {"rename file, source parent", &hvrecinfo::HVRecoverSvc::RenameFile, "L", "",
         "/Shared/L/f.txt", "/Shared/in.txt"},
        {"rename file, source grandparent", &hvrecinfo::HVRecoverSvc::RenameFile, "L", "",
         "/Shared/L/sub/g.txt", "/Shared/in.txt"},
        {"rename file, the source", &hvrecinfo::HVRecoverSvc::RenameFile, "x.txt", "f.txt",
         "/Shared/x.txt", "/Shared/in.txt"},
        {"rename file, destination parent", &hvrecinfo::HVRecoverSvc::RenameFile, "L", "",
         "/Shared/mine.txt", "/Shared/L/mine.txt"},
        {"rename file, the destination", &hvrecinfo::HVRecoverSvc::RenameFile, "x.txt", "f.txt",
         "/Shared/mine.txt", "/Shared/x.txt"},
        {"rename folder, source parent", &hvrecinfo::HVRecoverSvc::RenameFolder, "L", "",
         "/Shared/L/sub", "/Shared/in"},
        {"rename folder, the source", &hvrecinfo::HVRecoverSvc::RenameFolder, "L", "", "/Shared/L",
         "/Shared/in"},
        {"rename folder, destination parent", &hvrecinfo::HVRecoverSvc::RenameFolder, "L", "",
         "/Shared/minedir", "/Shared/L/minedir"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The outside folder is built anew for each case, so a change made by one case is not
        // blamed on the next.
        fs::remove_all(out);
        writeFile(out + "/f.txt", "outside");
        writeFile(out + "/sub/g.txt", "outside too");
        // A drive folder for each case, drive0, drive1 and so on, so the link of one case is not
        // there in another.
        const std::string drive = dir.path() + "/drive" + std::to_string(n++);
        writeFile(drive + "/mine.txt", "mine");
        fs::create_directories(drive + "/minedir");
        fs::create_symlink(out + (*c.linkTo ? std::string("/") + c.linkTo : ""),
                           drive + "/" + c.link);
        // Only the upload cases use it; without it they would fail for a missing data file and not
        // for the link.
        writeFile(transient + levels(kGid, kEid), "uploaded");
        const std::string before = outsideTree();

        // The Operation text of the others does not matter, as the method in the row is called
        // directly.
        HVRecoveryInfo r = fb(c.op == &hvrecinfo::HVRecoverSvc::UploadFile ? "UPLOAD_FILE" : "X");
        r.DriveLetter = drive;
        r.SrcPath = c.op == &hvrecinfo::HVRecoverSvc::UploadFile ? transient : c.src;
        r.DstPath = c.dst;
        hvtype::CFSResponse resp = (svc.get()->*c.op)(r);
        EXPECT_TRUE(resp.HvError);
        EXPECT_EQ(resp.HvStatus, 0);
        EXPECT_NE(
            resp.ErrorMsg().find("is a symbolic link: a fallback operation does not follow it"),
            std::string::npos)
            << resp.ErrorMsg();
        EXPECT_EQ(outsideTree(), before);
        // A plain rename onto a link replaces the link itself and leaves its target alone. The
        // comparison of the outside folder would not show that, so the link is checked as well.
        EXPECT_TRUE(fs::is_symlink(drive + "/" + c.link));
        // The rename cases with the link at the destination use these two as their source, which
        // must not be gone after the failure.
        EXPECT_EQ(readAll(drive + "/mine.txt"), "mine");
        EXPECT_TRUE(fs::is_directory(drive + "/minedir"));
    }
    EXPECT_TRUE(srv->Requests().empty());
}

// ---- uploads: whole, chunked and by diff ----

// The stage folder of the resume files: the chunk upload service starts once
// per process, as in the recovery program.
const std::string &stageDir()
{
    // Static, so the folder outlives the single tests: the service is given its path once and goes
    // on using it for the rest of the process.
    static hvtest::TempDir d;
    static std::once_flag once;
    std::call_once(once, [] {
        (void)cfsapi::PreInitializeChunkUploadService();
        // The second step hands over the folder and has to come after the first one.
        cfsapi::PostInitializeChunkUploadService(d.path());
    });
    return d.path();
}

const char *const kLmDate = "Tue, 14 Nov 2023 22:15:00 GMT";  // LmTime 1700000100

// Adds to the base fixture what a real upload needs: the chunk service, the thread pools and the
// folder /Shared, whose id the whole-file uploads are addressed to.
class Upload : public Svc {
protected:
    void SetUp() override
    {
        stageDir();
        Svc::SetUp();
        pools = hvrecover::CreatePools(4);
        // Replaces the service that the base SetUp made without pools. The basic credential is
        // left empty, as the token is used anyway.
        svc = hvrecinfo::NewHvRecoverAuthInfo(kToken, "", "RECOVERY_THREAD_POOL", pools.uploadPool,
                                              pools.chunkQTpool, pools.dSyncTpool, pools.dReadTpool,
                                              transient, srv->BaseURL(), "dev-1");
        auto shared = srv->store().MakeFolder("/Shared");
        ASSERT_EQ(shared.status, 201);
        sharedId = shared.node.id;
    }
    void TearDown() override
    {
        // The pools end first, while the server still runs and the CA bundle is still set, so a
        // job that is not yet finished does not lose them.
        hvrecover::DestroyPools(pools);
        Svc::TearDown();
    }
    // Writes a data file of the given size and returns its record. The size decides the way of
    // sending: below 20971520 bytes the file goes whole, from there on in chunks.
    HVRecoveryInfo up(const std::string &name, size_t size)
    {
        HVRecoveryInfo r = rec("UPLOAD_FILE");
        r.DstPath = "/Shared/" + name;
        r.DstParentFid = sharedId;
        r.LmTime = 1700000100.0;
        writeFile(transient + levels(kGid, kEid), std::string(size, 'u'));
        return r;
    }
    std::vector<cloudsrv::Recorded> uploads()
    {
        std::vector<cloudsrv::Recorded> out;
        // The prefix fits both the whole uploads, below fs-content/, and the chunks, below
        // fs-content-chunked/. The diff sync requests start with /public-api and are left out.
        for (auto &q : srv->Requests())
            if (q.method == "POST" && q.path.rfind("/api/v1/fs-content", 0) == 0)
                out.push_back(q);
        return out;
    }
    // Refuses whole uploads into a folder by its id; chunks go to another path and are not
    // touched.
    void refuse(int status, const std::string &code, int times = 1)
    {
        fail_next("POST", "/api/v1/fs-content/ids/folder/", status, code, times);
    }

    hvrecover::Pools pools;
    std::string sharedId;
};

TEST_F(Upload, SmallFileGoesWholeIntoItsFolder)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // One byte below 20 x 1048576 = 20971520, the largest size that is still sent whole.
    HVRecoveryInfo r = up("small.bin", 20971519);
    hvtype::CFSResponse resp = svc->UploadFile(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_TRUE(resp.HvStatus == 200 || resp.HvStatus == 201) << resp.HvStatus;
    auto w = uploads();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].path, "/api/v1/fs-content/ids/folder/" + sharedId);
    EXPECT_EQ(w[0].Header("Last-Modified"), kLmDate);  // LmTime above 0 wins
    auto node = srv->store().Find("/Shared/small.bin");
    ASSERT_TRUE(node);
    EXPECT_EQ(srv->store().Version(node->id, "")->size(), 20971519u);
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(Upload, LmTimeZeroSendsTheOperationTime)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    HVRecoveryInfo r = up("t.bin", 10);
    // Without a modification time the date of the operation is sent instead, 100 seconds earlier
    // than the one of the other tests.
    r.LmTime = 0;
    EXPECT_FALSE(svc->UploadFile(r).HvError);
    auto w = uploads();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(Upload, TwentyMebibytesGoInChunksKeyedByTheEntryId)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Exactly 20 MiB, the smallest size that goes in chunks.
    HVRecoveryInfo r = up("big.bin", 20971520);
    // The last chunk is refused, so the resume record stays behind.
    cloudsrv::Fault f;
    f.method = "POST";
    f.path_prefix = "/api/v1/fs-content-chunked/";
    // Only the request that carries this header is refused. The chunks before it are accepted and
    // noted in the resume record, which gives the second call something to go on from.
    f.match_headers = {{"X-Orvane-Last-Chunk", "true"}};
    f.action = A::Status;
    f.status = 500;
    f.body = R"({"code":"LATER"})";
    srv->AddFault(f);
    hvtype::CFSResponse resp = svc->UploadFile(r);
    EXPECT_EQ(resp.HvStatus, 500);
    auto w = uploads();
    ASSERT_GE(w.size(), 2u);
    for (const auto &q : w)
        EXPECT_EQ(q.path, "/api/v1/fs-content-chunked/Shared/big.bin");
    // The record's name ends in the entry id, so another version of the same file does not pick it
    // up.
    EXPECT_TRUE(fs::exists(stageDir() + "/attr.cfs_chunked_upload." + kEid));

    // The second call goes on from the record and completes.
    srv->ClearRequests();
    // The refusal was good for one request, so this time the last chunk gets through.
    resp = svc->UploadFile(r);
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_TRUE(resp.HvStatus == 200 || resp.HvStatus == 201) << resp.HvStatus;
    EXPECT_LT(uploads().size(), w.size());  // only what the record did not confirm
    auto node = srv->store().Find("/Shared/big.bin");
    ASSERT_TRUE(node);
    EXPECT_EQ(srv->store().Version(node->id, "")->size(), 20971520u);
}

// Holds each streaming job at its first read until `want` of them are
// streaming at once, or until the deadline; notes how many got there.
struct StreamBarrier {
    // Set, like the deadline, before the callback is installed and left alone while jobs run, so
    // both can be read without the lock's protection.
    size_t want = 0;
    std::chrono::steady_clock::time_point deadline;
    std::mutex mu;  // guards the members below
    std::condition_variable cv;
    std::set<std::thread::id> streaming;  // a streaming job runs on a worker of its own
};

// Called around the I/O calls of every thread; it returns 0 on each way out and so only delays a
// read. A thread's first read adds its id to the set and then waits. With want at 8, seven threads
// wait here and the eighth wakes them.
int hold_until_all_stream(const ov_fault_call_t *call, void *arg)
{
    // Only the moment before a read counts. After it the data has already been taken, and other
    // calls say nothing about streaming.
    if (call->kind != OV_FAULT_READ || call->after)
        return 0;
    auto *b = static_cast<StreamBarrier *>(arg);
    std::unique_lock lk(b->mu);
    if (!b->streaming.insert(std::this_thread::get_id()).second)
        return 0;  // a job's later reads pass
    b->cv.notify_all();
    // The thread that completes the set finds the condition true and does not wait. The deadline
    // frees the others if the set is never completed, so a failure ends the test instead of
    // hanging it.
    b->cv.wait_until(lk, b->deadline, [&] { return b->streaming.size() >= b->want; });
    return 0;
}

// Every worker of the recovery pool and of the chunk pool sends at once (as
// they do in the parallel run modes: recovery jobs send their whole files
// and first and last chunks while the chunk jobs send the chunks between):
// each send's streaming job gets a worker of the upload pool at once, so no
// send waits on another's transfer. With the upload pool no larger than the
// others, half of them would wait for a transfer to end, and past the start
// time-out fail.
TEST_F(Upload, EveryRecoveryAndChunkWorkerStreamsAtOnce)
{
    constexpr int kThreads = 4;  // the fixture's pools
    StreamBarrier barrier;
    barrier.want = 2 * kThreads;
    barrier.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> data;
    for (int i = 0; i < 2 * kThreads; i++) {
        // Sizes from 300000 to 300007 and a letter for each, so that a file stored under another's
        // name shows up in the size check at the end.
        data.push_back(std::string(300000 + i, (char)('a' + i)));
        writeFile(dir.path() + "/up" + std::to_string(i), data.back());
    }
    hvtype::CFSRequest req;
    req.FillRequest(srv->BaseURL(), "POST", kToken, "dev-1", "test-");
    std::mutex mu;
    std::vector<int> statuses;
    hvchan::WaitGroup done;
    // Installed before the first job is queued, so no read gets past it uncounted.
    ov_fault_set_callback(hold_until_all_stream, &barrier);
    for (int i = 0; i < 2 * kThreads; i++) {
        // Jobs 0 to 3 fill the four workers of the recovery pool, and 4 to 7 those of the chunk
        // pool.
        auto &pool = i < kThreads ? pools.recoveryPool : pools.chunkQTpool;
        // Counted before the job is queued; a fast job could otherwise call Done first, or Wait
        // could return too early.
        done.Add(1);
        ASSERT_FALSE(pool->OVQueueWork(
            std::make_shared<tpool::FuncWorker>([&, i](tpool::ORVANEThreadPool &) {
                const std::string local = dir.path() + "/up" + std::to_string(i);
                // The job runs on a worker of its own pool and hands the streaming to the upload
                // pool, which is where the barrier sees it.
                hvtype::CFSResponse r =
                    cfsapi::CFSCreateFileByPath(req, "Shared/up" + std::to_string(i) + ".bin",
                                                local, (int64_t)data[i].size(), *pools.uploadPool);
                {
                    std::lock_guard lk(mu);
                    // An error becomes -1 whatever its status, so a failure beside a 201 does not
                    // pass.
                    statuses.push_back(r.HvError ? -1 : r.HvStatus);
                }
                done.Done();
            })));
    }
    done.Wait();
    // Only after Wait: until then jobs may still be inside the callback, and the barrier it uses
    // lives on this function's stack.
    ov_fault_reset();
    {
        std::lock_guard lk(barrier.mu);
        EXPECT_EQ(barrier.streaming.size(), size_t(2 * kThreads));
    }
    // Ending before the deadline shows that the threads were freed by the full count and not by
    // time running out.
    EXPECT_LT(std::chrono::steady_clock::now(), barrier.deadline);
    ASSERT_EQ(statuses.size(), size_t(2 * kThreads));
    for (int st : statuses)
        EXPECT_EQ(st, 201);
    for (int i = 0; i < 2 * kThreads; i++) {
        auto node = srv->store().Find("/Shared/up" + std::to_string(i) + ".bin");
        ASSERT_TRUE(node);
        EXPECT_EQ(srv->store().Version(node->id, "")->size(), data[i].size());
    }
}

// The retry table of refused uploads.
TEST_F(Upload, RefusalsAndTheirResend)
{
    // Each row lists the refusals in the order they are given, then what must follow. finalStatus
    // 0 means that the resend succeeds, and then only the absence of an error is checked. A null
    // line means that no log text is expected.
    struct Case {
        const char *name;
        std::vector<std::pair<int, std::string>> refusals;  // status, error code
        size_t sends;
        int finalStatus;
        bool secondHasUser;
        const char *line;
        double sleptSeconds;
    } cases[] = {
        {"400",
         {{400, ""}},
         2,
         0,
         false,
         "L+F upload failed with 400 for /Shared/r.bin for user alice",
         0},
        {"prohibited",
         {{403, "prohibited"}},
         2,
         0,
         false,
         "L+F upload failed for /Shared/r.bin for user alice",
         0},
        {"locked",
         {{403, "FileLocked"}},
         2,
         0,
         true,
         "L+F upload failed for /Shared/r.bin, file locked",
         15},
        {"other 403",
         {{403, "FolderSizeViolation"}},
         1,
         403,
         false,
         "L+F got a 403 for /Shared/r.bin but ",
         0},
        {"400 then 403",
         {{400, ""}, {403, "FileLocked"}},
         2,
         403,
         false,
         "L+F upload failed with 400 for /Shared/r.bin for user alice",
         0},
        {"500", {{500, ""}}, 1, 500, false, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The wait for a locked file runs on this clock, so the 15 seconds are read from its list
        // of sleeps. The scoped source ends with the round, and each row starts with an empty
        // list.
        hvclock::ManualClock clock;
        hvclock::ScopedSource src(&clock);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        srv->ClearRequests();
        srv->ClearFaults();
        // Each refusal is good for one request, so in "400 then 403" the first send gets the 400
        // and the resend the 403. There is no third send: the FileLocked on a resend is the final
        // answer and causes no sleep.
        for (const auto &[status, code] : c.refusals)
            refuse(status, code);
        HVRecoveryInfo r = up("r.bin", 100);
        hvtype::CFSResponse resp = svc->UploadFile(r);
        auto w = uploads();
        // An ASSERT, as the checks below index into the list.
        ASSERT_EQ(w.size(), c.sends);
        EXPECT_EQ(w[0].Header("Last-Modified"), kLmDate);
        if (c.sends == 2) {
            // No user name, hence no Last-Modified, unless the file was locked.
            EXPECT_EQ(w[1].HasHeader("Last-Modified"), c.secondHasUser);
        }
        if (c.finalStatus != 0) {
            EXPECT_EQ(resp.HvStatus, c.finalStatus);
        } else {
            EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
        }
        if (c.line) {
            EXPECT_TRUE(cap.has(c.line)) << cap.text();
        }
        std::chrono::nanoseconds slept{0};
        for (auto d : clock.Sleeps())
            slept += d;
        EXPECT_EQ(slept, std::chrono::seconds(static_cast<int>(c.sleptSeconds)));
    }
}

TEST_F(Upload, Other403NamesTheErrno)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The cloud's error code is turned into an errno, here ETOOMANYREFS, and the log line carries
    // the text of that errno.
    refuse(403, "FolderSizeViolation");
    HVRecoveryInfo r = up("r.bin", 100);
    (void)svc->UploadFile(r);
    EXPECT_TRUE(cap.has("L+F got a 403 for /Shared/r.bin but " + hverr::ErrnoText(ETOOMANYREFS) +
                        " error code"))
        << cap.text();
}

// A file in the cloud and a local copy of the same length that differs only in the word at bytes 6
// to 10, world against WORLD.
class DiffUpload : public Upload {
protected:
    void SetUp() override
    {
        Upload::SetUp();
        auto f = srv->store().PutFile("/Shared/doc.txt", "hello world, base version");
        gid = f.node.id;
        baseEid = f.node.entry_id;
        r = rec("UPLOAD_FILE");
        r.Gid = gid;
        r.PrevEid = baseEid;
        r.DstPath = "/Shared/doc.txt";
        r.LmTime = 1700000100.0;
        writeFile(transient + levels(gid, kEid), "hello WORLD, base version");
    }
    // Stands in for the code that finds the changed ranges: it notes what it was called with and
    // reports one. Both ends are included, as the w is byte 6 and the d byte 10, so the range
    // covers five bytes.
    hvrecinfo::DirtyRangeReader reader()
    {
        return [this](const std::string &path, const std::string &eid,
                      hvtype::CFSDSyncUploadAPIData &d) {
            readerPath = path;
            readerEid = eid;
            d.Diffs.push_back({false, 6, 10});
            return hverr::error();
        };
    }
    std::string gid, baseEid, readerPath, readerEid;
    HVRecoveryInfo r;
};

TEST_F(DiffUpload, SendsTheDirtyRanges)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSResponse resp = svc->UploadPartiallyCachedFile(r, reader());
    EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
    EXPECT_TRUE(resp.HvStatus == 200 || resp.HvStatus == 201) << resp.HvStatus;
    EXPECT_EQ(readerPath, transient + levels(gid, kEid));
    EXPECT_EQ(readerEid, kEid);
    // The new version is the base with the changed range put in.
    EXPECT_EQ(*srv->store().Version(gid, ""), "hello WORLD, base version");
    auto reqs = srv->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "GET");
    // The listing comes first, as it tells whether the record's base is still the latest version.
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/Shared/doc.txt");
}

// A diff only fits the version it was made against. PrevEid is not the entry id that the listing
// shows, so the upload ends before a session is opened and the cloud's file stays as it was.
TEST_F(DiffUpload, EntryIdNotLatest)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    r.PrevEid = "7d2c1b0a-0000-4000-8000-000000000001";
    hvtype::CFSResponse resp = svc->UploadPartiallyCachedFile(r, reader());
    EXPECT_EQ(resp.ErrorMsg(), "entry id not latest for diff sync");
    EXPECT_EQ(resp.HvStatus, 0);
    EXPECT_EQ(srv->Requests().size(), 1u);  // the listing only
    EXPECT_EQ(*srv->store().Version(gid, ""), "hello world, base version");
}

TEST_F(DiffUpload, FailuresBeforeTheSession)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The ranges are read before the listing is asked for, so a reader that fails leaves no
    // request behind.
    hvtype::CFSResponse resp = svc->UploadPartiallyCachedFile(
        r, [](const std::string &, const std::string &, hvtype::CFSDSyncUploadAPIData &) {
            return hverr::error::New("no bitmap");
        });
    EXPECT_EQ(resp.ErrorMsg(), "no bitmap");
    EXPECT_TRUE(srv->Requests().empty());

    // The same holds for a missing data file.
    fs::remove(transient + levels(gid, kEid));
    resp = svc->UploadPartiallyCachedFile(r, reader());
    EXPECT_TRUE(resp.HvError);
    EXPECT_EQ(resp.HvStatus, 0);
    EXPECT_TRUE(srv->Requests().empty());

    // A listing that fails is the answer.
    writeFile(transient + levels(gid, kEid), "hello WORLD, base version");
    // Now the local steps succeed, so the failing listing is reached and its status is passed on.
    fail_next("GET", "/api/v1/fs/Shared/doc.txt", 404);
    resp = svc->UploadPartiallyCachedFile(r, reader());
    EXPECT_EQ(resp.HvStatus, 404);
}

// A diff sync whose session failed beside a good status is a failure.
TEST_F(DiffUpload, ErrorBesideASuccessStatusIsTheAnswersError)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // A fault with status 200: the answer looks good, but its body holds only the code REFUSED and
    // no session id. The caller has to look at the error too, not only at the status.
    fail_next("POST", "/public-api/v1/fs-content-block/diff-sync/init", 200);
    hvtype::CFSResponse resp = svc->UploadPartiallyCachedFile(r, reader());
    EXPECT_EQ(resp.HvStatus, 200);
    EXPECT_EQ(resp.ErrorMsg(), "DSync Id not received in response");
}

TEST_F(DiffUpload, RefusalsAndTheirResend)
{
    // inits counts how often a session is opened, 2 where the refusal is followed by a resend.
    // slept is true for the locked file only, and stands for both the pause and the user name kept
    // on the resend.
    struct Case {
        const char *name;
        int status;
        std::string code;
        size_t inits;
        const char *line;
        bool slept;
    } cases[] = {
        {"400", 400, "", 2, "L+F/blkfs upload failed for path /Shared/doc.txt, user alice", false},
        {"prohibited", 403, "prohibited", 2,
         "L+F/blkfs upload failed for path /Shared/doc.txt, user: alice", false},
        {"locked", 403, "FileLocked", 2,
         "L+F/blkfs upload failed for path /Shared/doc.txt as file is locked", true},
        {"other 403", 403, "FolderSizeViolation", 1,
         "L+F/blkfs upload failed for path /Shared/doc.txt, error ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvclock::ManualClock clock;
        hvclock::ScopedSource src(&clock);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        srv->ClearRequests();
        // Refuses one init, so the resend of the same case goes through.
        fail_next("POST", "/public-api/v1/fs-content-block/diff-sync/init", c.status, c.code);
        hvtype::CFSResponse resp = svc->UploadPartiallyCachedFile(r, reader());
        std::vector<cloudsrv::Recorded> inits;
        for (auto &q : srv->Requests())
            if (q.path.rfind("/public-api/v1/fs-content-block/diff-sync/init", 0) == 0)
                inits.push_back(q);
        ASSERT_EQ(inits.size(), c.inits);
        EXPECT_EQ(inits[0].Header("Last-Modified"), kLmDate);
        if (c.inits == 2) {
            // As with whole uploads, a resend drops the user name and with it Last-Modified,
            // unless the file was locked.
            EXPECT_EQ(inits[1].HasHeader("Last-Modified"), c.slept);
            EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
        } else {
            EXPECT_EQ(resp.HvStatus, 403);
        }
        EXPECT_TRUE(cap.has(c.line)) << cap.text();
        EXPECT_TRUE(cap.has("ERROR")) << cap.text();
        EXPECT_EQ(clock.Sleeps().empty(), !c.slept);
        // Start each case from the file's new base.
        r.PrevEid = srv->store().Find("/Shared/doc.txt")->entry_id;
    }
}

}  // namespace

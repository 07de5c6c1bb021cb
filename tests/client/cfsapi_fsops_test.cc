// Folder creation, deletes, listings and moves against the local test server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cfsapi/cfsapi.h"
#include "cfsapi/fsops.h"
#include "hv_logcapture.h"
#include "hvlog/hvlog.h"
#include "client_session.h"

namespace {

using nlohmann::ordered_json;
using A = cloudsrv::Fault::Action;

// A distinctive value, so that a search of the captured log for it succeeds only if a request's
// token was written there.
const std::string kToken = "tok-SECRET-4f9a2b77";

// gtest builds a new fixture object for each test, so every test starts with its own server and a
// store holding the one folder made here. Tests arrange data directly through store(), which adds
// nothing to srv->Requests(); the request counts below therefore cover client calls alone.
class FsOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        auto shared = srv->store().MakeFolder("/Shared");
        ASSERT_EQ(shared.status, 201);
        shared_id = shared.node.id;
    }
    // The CA bundle is set through a free function rather than held by the fixture, so it is
    // cleared here to keep one test's setting from reaching the next. This runs before srv is
    // destroyed.
    void TearDown() override { cfsapi::SetCABundle(""); }

    // The request is filled in as a GET even for creates, deletes and moves. The tests see POST
    // and DELETE arrive, so the cfsapi functions choose the method themselves.
    hvtype::CFSRequest base()
    {
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), "GET", kToken, "device-1", "test-");
        return r;
    }

    // Makes the next `times` requests that match the method and path prefix get this status
    // instead of the store's answer. A refused request leaves the store as it was, so a test can
    // repeat the same operation afterwards.
    void fail_next(const std::string &method, const std::string &prefix, int status, int times = 1)
    {
        cloudsrv::Fault f;
        f.method = method;
        f.path_prefix = prefix;
        f.times = times;
        f.action = A::Status;
        f.status = status;
        f.body = R"({"code":"REFUSED"})";
        srv->AddFault(f);
    }

    // A client of its own, so that no connection of an earlier call is reused
    // (libcurl resends on its own when a reused connection breaks).
    std::shared_ptr<hvhttp::Client> fresh_client()
    {
        hvhttp::TransportConfig cfg = cfsapi::TransportSettings(false);
        // This client bypasses the one the API calls use by default, so it has to be given the
        // test server's CA file itself.
        cfg.CAFile = srv->CAFile();
        return std::make_shared<hvhttp::Client>(hvhttp::Transport::New(cfg),
                                                std::chrono::seconds(30));
    }

    static ordered_json body_of(const cloudsrv::Recorded &r)
    {
        // With exceptions turned off, a body that isn't JSON gives a discarded value, so the
        // comparison fails instead of the test throwing. ordered_json keeps its keys in sequence
        // and compares them that way, so the expected objects below also fix the order of the keys
        // sent.
        return ordered_json::parse(r.body, nullptr, false);
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::string shared_id;
};

TEST_F(FsOps, CreatesAFolderAndLearnsItsParent)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSRequest req = base();
    // A marker for the out parameter: if it still reads "unchanged" after a call, that call wrote
    // no parent id. Here it must be replaced.
    std::string parent = "unchanged";
    hvtype::CFSResponse r = cfsapi::CFSFsCreateFolder(req, "/Shared/a", &parent);
    EXPECT_FALSE(r.HvError) << r.ErrorMsg();
    // The 201 belongs to the create. The listing that follows supplies the parent id but does not
    // replace the response returned.
    EXPECT_EQ(r.HvStatus, 201);
    EXPECT_EQ(parent, shared_id);
    const auto *created = r.Response<hvtype::CFSFsCreateFolderResponse>();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Path, "/Shared/a");
    EXPECT_EQ(created->Fid, srv->store().Find("/Shared/a")->id);

    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/Shared/a");
    // Compared as raw text rather than parsed, so the newline at the end of the body counts too.
    EXPECT_EQ(reqs[0].body, "{\"action\":\"add_folder\"}\n");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[0].Header("HV-ReqId"), req.HvReqId);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(
        reqs[1].target,
        "/api/v1/fs/Shared?include_collaboration=false&include_locks=false&list_content=true");
    EXPECT_EQ(reqs[1].body, "");
    // Both requests carry the caller's request id, which ties the listing to the create that
    // caused it. That is why req is a named variable here and not a temporary.
    EXPECT_EQ(reqs[1].Header("HV-ReqId"), req.HvReqId);
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(FsOps, AFailedCreateListsNothing)
{
    // Made directly in the store, so the client's own create is the one that meets the conflict
    // and gets 409, which is reported as EEXIST.
    ASSERT_EQ(srv->store().MakeFolder("/Shared/a").status, 201);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    std::string parent = "unchanged";
    hvtype::CFSResponse r = cfsapi::CFSFsCreateFolder(base(), "/Shared/a", &parent);
    EXPECT_EQ(r.HvStatus, 409);
    EXPECT_EQ(r.HvOrvaneErr, EEXIST);
    EXPECT_EQ(parent, "unchanged");
    EXPECT_EQ(srv->Requests().size(), 1u);
    EXPECT_TRUE(cap.has("status:409. CFSFsCreateFolder /Shared/a failed")) << cap.text();

    // Four dropped connections: the first send and three more, then failure.
    srv->ClearRequests();
    cloudsrv::Fault reset;
    // No method or path is set, so this fault applies to whatever request comes next. Its count
    // equals the number of sends allowed: a fifth send would get through and create the folder.
    reset.action = A::ResetBeforeHeaders;
    reset.times = 4;
    srv->AddFault(reset);
    hvtype::CFSRequest fresh = base();
    fresh.HvClient = fresh_client();
    r = cfsapi::CFSFsCreateFolder(fresh, "/Shared/b", &parent);
    // No HTTP answer ever arrived, yet the caller still sees a status: a transport failure is
    // reported as 500 with HvError set.
    EXPECT_EQ(r.HvStatus, 500);
    EXPECT_TRUE(r.HvError);
    EXPECT_EQ(srv->Requests().size(), 4u);
    EXPECT_EQ(parent, "unchanged");
    EXPECT_FALSE(srv->store().Find("/Shared/b"));
}

TEST_F(FsOps, AFailedParentListingKeepsTheCreateAnswer)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Limited to GET, so the POST that creates the folder passes and only the listing after it is
    // refused.
    fail_next("GET", "/api/v1/fs/", 404);
    std::string parent = "unchanged";
    // The path lacks its leading slash and has an extra one at the end. It must still be created
    // as /Shared/a, and its parent must still be worked out as /Shared.
    hvtype::CFSResponse r = cfsapi::CFSFsCreateFolder(base(), "Shared/a/", &parent);
    EXPECT_EQ(r.HvStatus, 201);
    EXPECT_FALSE(r.HvError);
    EXPECT_EQ(parent, "unchanged");
    const auto *created = r.Response<hvtype::CFSFsCreateFolderResponse>();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Path, "/Shared/a");
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/api/v1/fs/Shared");
    EXPECT_TRUE(cap.has("status:404. CFSListByURL failed.")) << cap.text();
}

TEST_F(FsOps, Deletes)
{
    auto file = srv->store().PutFile("/Shared/f.txt", "abc");
    auto folder = srv->store().MakeFolder("/Shared/d");
    hvtest::LogCapture cap(hvlog::SetOutputFd);

    hvtype::CFSResponse r = cfsapi::CFSDeleteFileById(base(), file.node.id);
    EXPECT_EQ(r.HvStatus, 200);
    r = cfsapi::CFSDeleteFolderById(base(), folder.node.id);
    EXPECT_EQ(r.HvStatus, 200);
    EXPECT_FALSE(srv->store().Find("/Shared/f.txt"));
    EXPECT_FALSE(srv->store().Find("/Shared/d"));
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/ids/file/" + file.node.id);
    EXPECT_EQ(reqs[1].path, "/api/v1/fs/ids/folder/" + folder.node.id);
    // This has to come before the 204 case below, which writes this very text to the same capture.
    EXPECT_FALSE(cap.has("CFSDeleteObjectById failed"));

    // An empty prefix matches any path. The fault answers ahead of the store, so the id used next
    // need not exist.
    fail_next("DELETE", "", 204);
    r = cfsapi::CFSDeleteFileById(base(), "some-gid");
    EXPECT_EQ(r.HvStatus, 204);
    // The log line and HvError are decided separately: a 204 is logged as a failed delete, while
    // the response carries no error.
    EXPECT_FALSE(r.HvError);
    EXPECT_TRUE(cap.has("CFSDeleteObjectById failed. status:204")) << cap.text();
}

TEST_F(FsOps, ListingsSendExactlyTheirFlags)
{
    auto file = srv->store().PutFile("/Shared/x", "hello");
    ASSERT_EQ(file.status, 201);
    struct Case {
        const char *name;
        // A std::function rather than a plain function pointer, because the last case captures the
        // file's id.
        std::function<hvtype::CFSResponse(const hvtype::CFSRequest &)> call;
        std::string target;
        std::string api;
    } cases[] = {
        {"folder by path, flag 2",
         [](const hvtype::CFSRequest &r) { return cfsapi::CFSListFolderByPath(r, "/Shared", 2); },
         "/api/v1/fs/Shared?include_collaboration=false&include_locks=false&list_content=false",
         "list:fs"},
        {"folder by path, flag 1",
         [](const hvtype::CFSRequest &r) { return cfsapi::CFSListFolderByPath(r, "/Shared", 1); },
         "/api/v1/fs/Shared?include_collaboration=false&include_locks=false&list_content=true",
         "list:fs"},
        {"file by path, all flags",
         [](const hvtype::CFSRequest &r) {
             return cfsapi::CFSListFileByPath(r, "/Shared/x", 1, 1, 1);
         },
         "/api/v1/fs/Shared/x?include_collaboration=true&include_locks=true&list_content=true",
         "list:fs"},
        {"file by path, some flags",
         [](const hvtype::CFSRequest &r) {
             // Mixes 0, 1 and 2 to show how flags are sent: only the 1 becomes true, as
             // include_locks, while 0 and 2 both become false.
             return cfsapi::CFSListFileByPath(r, "/Shared/x", 0, 1, 2);
         },
         "/api/v1/fs/Shared/x?include_collaboration=false&include_locks=true&list_content=false",
         "list:fs"},
        {"file by id",
         [&](const hvtype::CFSRequest &r) { return cfsapi::CFSListFileById(r, file.node.id, 1); },
         "/api/v1/fs/ids/file/" + file.node.id +
             "?include_collaboration=false&include_locks=false&list_content=true",
         "list:fs:id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        hvtype::CFSRequest req = base();
        // A query parameter left on the caller's request must not reach the server. The exact
        // comparison of the target below would show it.
        req.HvQueryParams["stale"] = "dropped";
        hvtype::CFSResponse r = c.call(req);
        EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
        // The response keeps the request it came from, and the API name is read from there. By id
        // the name is "list:fs:id", by path "list:fs". A failed ASSERT ends the whole test, not
        // just this case.
        ASSERT_TRUE(r.HvRequest);
        EXPECT_EQ(r.HvRequest->HvAPIName, c.api);
        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, c.target);
    }
    hvtype::CFSResponse folder = cfsapi::CFSListFolderByPath(base(), "/Shared", 1);
    const auto *fl = folder.Response<hvtype::CFSListFolderResponse>();
    ASSERT_TRUE(fl);
    EXPECT_EQ(fl->FolderId, shared_id);
    ASSERT_EQ(fl->Files.size(), 1u);
    EXPECT_EQ(fl->Files[0].Name, "x");
    hvtype::CFSResponse f = cfsapi::CFSListFileById(base(), file.node.id, 0);
    const auto *ff = f.Response<hvtype::CFSListFileResponse>();
    ASSERT_TRUE(ff);
    EXPECT_EQ(ff->EntryId, file.node.entry_id);
}

TEST_F(FsOps, FileMovesFallBackFromVersion2ToVersion1)
{
    auto dst = srv->store().MakeFolder("/Shared/dst");
    auto file = srv->store().PutFile("/Shared/f.txt", "abc");
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Versions 2 and 1 post to this same path, so only the body tells them apart: version 2 sends
    // destination_id and name, version 1 a full destination path.
    const std::string idpath = "/api/v1/fs/ids/file/" + file.node.id;

    // Version 2 succeeds: one request, nothing listed.
    std::string parent = "unchanged";
    hvtype::CFSResponse r =
        cfsapi::CFSMoveFile(base(), dst.node.id, file.node.id, "/Shared/dst/g.txt", &parent);
    EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
    EXPECT_EQ(parent, "unchanged");
    const auto *moved = r.Response<hvtype::CFSRenameFileResponse>();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Gid, file.node.id);
    // The name sent, g.txt, is the last part of the destination path, while the folder is given by
    // its id.
    EXPECT_EQ(moved->Path, "/Shared/dst/g.txt");
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, idpath);
    EXPECT_EQ(
        body_of(reqs[0]),
        (ordered_json{{"action", "move"}, {"destination_id", dst.node.id}, {"name", "g.txt"}}));
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");

    // Both fail: two requests, one line, the version 1 answer.
    srv->ClearRequests();
    // Two faults on one path are used up in the order added: version 2 gets the 404 and version 1
    // the 409, so the 409 returned proves that the last answer wins.
    fail_next("POST", idpath, 404);
    fail_next("POST", idpath, 409);
    r = cfsapi::CFSMoveFile(base(), dst.node.id, file.node.id, "/Shared/h.txt", &parent);
    EXPECT_EQ(r.HvStatus, 409);
    EXPECT_EQ(parent, "unchanged");
    reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(body_of(reqs[1]),
              (ordered_json{{"action", "move"}, {"destination", "/Shared/h.txt"}}));
    EXPECT_EQ(cap.count("Move file by id failed for gid : " + file.node.id + " dst /Shared/h.txt"),
              1u);

    // Version 1 succeeds after version 2: the parent is listed without content.
    srv->ClearRequests();
    fail_next("POST", idpath, 404);
    r = cfsapi::CFSMoveFile(base(), dst.node.id, file.node.id, "/Shared/h.txt", &parent);
    EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
    // The id passed in is that of /Shared/dst, but the destination path lies in /Shared. Getting
    // shared_id back shows that the parent comes from listing the path's folder, not from the id
    // argument.
    EXPECT_EQ(parent, shared_id);
    reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(
        reqs[2].target,
        "/api/v1/fs/Shared?include_collaboration=false&include_locks=false&list_content=false");
    EXPECT_TRUE(srv->store().Find("/Shared/h.txt"));

    // By path, with no listing.
    srv->ClearRequests();
    // Relies on the step above having left the file at /Shared/h.txt.
    r = cfsapi::CFSMoveFileByPath(base(), "/Shared/h.txt", "/Shared/dst/i.txt");
    EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
    reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/fs/Shared/h.txt");
    EXPECT_EQ(body_of(reqs[0]),
              (ordered_json{{"action", "move"}, {"destination", "/Shared/dst/i.txt"}}));
    EXPECT_TRUE(srv->store().Find("/Shared/dst/i.txt"));
}

TEST_F(FsOps, FolderMovesFallBackThreeWays)
{
    auto dst = srv->store().MakeFolder("/Shared/dst");
    auto folder = srv->store().MakeFolder("/Shared/d");
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    const std::string idpath = "/api/v1/fs/ids/folder/" + folder.node.id;

    // All three fail: three requests, three lines, the by-path answer.
    std::string parent = "unchanged";
    // Two refusals cover both attempts by id, which share one path. The by-path attempt goes to
    // the folder's own path and needs a fault of its own.
    fail_next("POST", idpath, 404, 2);
    fail_next("POST", "/api/v1/fs/Shared/d", 403);
    hvtype::CFSResponse r = cfsapi::CFSMoveFolder(base(), dst.node.id, folder.node.id, "/Shared/d",
                                                  "/Shared/dst/e", &parent);
    EXPECT_EQ(r.HvStatus, 403);
    EXPECT_EQ(parent, "unchanged");
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, idpath);
    EXPECT_TRUE(body_of(reqs[0]).contains("destination_id"));
    EXPECT_EQ(reqs[1].path, idpath);
    // contains() looks for the exact key, so "destination" is not satisfied by version 2's
    // "destination_id".
    EXPECT_TRUE(body_of(reqs[1]).contains("destination"));
    EXPECT_EQ(reqs[2].path, "/api/v1/fs/Shared/d");
    const std::string fid = folder.node.id;
    EXPECT_EQ(cap.count("Move folder byid_v2 failed for fid: " + fid + ", dst: /Shared/dst/e"), 1u);
    EXPECT_EQ(cap.count("Move folder byid_v1 failed for fid: " + fid + ", dst: /Shared/dst/e"), 1u);
    EXPECT_EQ(cap.count("Move folder bypath failed for src: /Shared/d, dst: /Shared/dst/e"), 1u);
    // Each attempt logs this general line besides its own, the by-path one included, hence three.
    // A file move logs its own failure line once for the whole fallback.
    EXPECT_EQ(cap.count("CFSMoveObjectById failed."), 3u);

    // By path succeeds: the parent is listed with its content.
    srv->ClearRequests();
    fail_next("POST", idpath, 404, 2);
    r = cfsapi::CFSMoveFolder(base(), dst.node.id, folder.node.id, "/Shared/d", "/Shared/dst/e",
                              &parent);
    EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
    EXPECT_EQ(parent, dst.node.id);
    const auto *moved = r.Response<hvtype::CFSRenameFolderResponse>();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Fid, folder.node.id);
    EXPECT_EQ(moved->Path, "/Shared/dst/e");
    reqs = srv->Requests();
    // Two refused attempts by id, the move by path, then the listing of the new parent. Unlike the
    // file move, this listing asks for content.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].target,
              "/api/v1/fs/Shared/dst?include_collaboration=false&include_locks=false"
              "&list_content=true");

    // Version 2 succeeds: one request.
    srv->ClearRequests();
    // The previous call stored a real id here, so the marker is put back before checking that
    // version 2 leaves it alone.
    parent = "unchanged";
    r = cfsapi::CFSMoveFolder(base(), shared_id, folder.node.id, "/Shared/dst/e", "/Shared/f",
                              &parent);
    EXPECT_EQ(r.HvStatus, 200) << r.ErrorMsg();
    EXPECT_EQ(parent, "unchanged");
    EXPECT_EQ(srv->Requests().size(), 1u);
    // Looked up by id: the folder keeps its id through both moves, and only its path changes.
    EXPECT_EQ(srv->store().PathOf(folder.node.id), "/Shared/f");
}

}  // namespace

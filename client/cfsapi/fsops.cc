/*
 * Carries out folder creation, deletion, listing and moves of cloud objects as HTTP requests to
 * the service. Each operation takes its request record by value, fills in method, body and API
 * name, and sends it with CFSDoRequestEx, mostly through one shared helper per kind of operation.
 * The file and folder moves by id fall back to older or path-based forms when an attempt fails. A
 * creation or a fallback move is followed by a listing of the parent folder, from which the caller
 * learns its id. Failures are logged and handed back in the answer, so callers must check both
 * HvError and HvStatus.
 */
#include "cfsapi/fsops.h"

#include "cfsapi/cfsapi.h"
#include "cfsapi/cloudpath.h"
#include "hvlog/hvlog.h"

namespace cfsapi {
namespace {

// Strict on purpose of its callers' fallbacks: a 201 is not ok here, so a move answered 201 goes
// on to the next attempt. CFSFsCreateFolder accepts 201 by its own test.
bool ok(const hvtype::CFSResponse &r) { return !r.HvError && r.HvStatus == 200; }

// The headers every operation here gives its request.
void merge_common(hvtype::CFSRequest &req)
{
    // HvReqId must be set before this runs. The attempts of one move and the listing after it
    // start from the same record, so their HV-ReqId is the same.
    cfsMergeHeaders(
        req, {{"Content-Type", "application/json; charset=utf-8"}, {"HV-ReqId", req.HvReqId}});
}

// Lists the parent folder of `path` and writes its id to *parentFid when the
// listing succeeded.
void learn_parent(const hvtype::CFSRequest &req, const std::string &path, int list_content,
                  std::string *parentFid)
{
    // A failed listing does not reach the caller: *parentFid keeps its old value and the operation
    // before it still counts as done. Callers should therefore set *parentFid to a value they can
    // recognise as unchanged.
    hvtype::CFSResponse l = CFSListFolderByPath(req, ParentCloudPath(path), list_content);
    if (!ok(l) || !parentFid)
        return;
    if (const auto *f = l.Response<hvtype::CFSListFolderResponse>())
        *parentFid = f->FolderId;
}

// The body of a move by id version 1 or by path: only the action and the
// destination are filled.
hvtype::CFSFileSystemReq move_request(const std::string &dstPath)
{
    hvtype::CFSFileSystemReq m;
    m.Action = "move";
    m.Destination = dstPath;
    return m;
}

}  // namespace

// Succeeds on 200 or 201, and only then lists the parent folder. The listing's own outcome never
// changes the returned answer.
hvtype::CFSResponse CFSFsCreateFolder(hvtype::CFSRequest req, const std::string &folderPath,
                                      std::string *parentFid)
{
    merge_common(req);
    req.HvMethod = "POST";
    req.HvReqBody = hvtype::JsonBody(hvtype::CFSFsCreateFolderRequest{"add_folder"});
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSFsCreateFolderResponse>();
    req.HvAPIName = "create_folder";
    // The record is passed without std::move because learn_parent needs it again below. The
    // listing replaces its method, API name and expected body, and drops the POST body.
    hvtype::CFSResponse resp = CFSDoRequestEx(req, true, {"/api/v1/fs/", folderPath});
    if (resp.HvError || (resp.HvStatus != 200 && resp.HvStatus != 201)) {
        hvlog::LogErrorMsg(resp.HvError, "status:%d. CFSFsCreateFolder %s failed", resp.HvStatus,
                           folderPath);
        return resp;
    }
    learn_parent(req, folderPath, 1, parentFid);
    // Path is filled from the requested path, not from what the service sent, and only if the
    // answer holds a parsed record.
    if (auto *c = resp.Response<hvtype::CFSFsCreateFolderResponse>())
        c->Path = CleanCloudPath(folderPath);
    return resp;
}

// The id and the URL prefix must agree: isfile alone decides whether the id is looked up as a file
// or as a folder.
hvtype::CFSResponse cfsDeleteObjectById(hvtype::CFSRequest req, const std::string &id, bool isfile)
{
    merge_common(req);
    req.HvMethod = "DELETE";
    req.HvAPIName = "delete:id";
    hvtype::CFSResponse resp = CFSDoRequestEx(
        std::move(req), true, {isfile ? "/api/v1/fs/ids/file/" : "/api/v1/fs/ids/folder/", id});
    if (!ok(resp))
        hvlog::LogErrorMsg(resp.HvError, "CFSDeleteObjectById failed. status:%d", resp.HvStatus);
    return resp;
}

hvtype::CFSResponse CFSDeleteFileById(hvtype::CFSRequest req, const std::string &gid)
{
    return cfsDeleteObjectById(std::move(req), gid, true);
}

hvtype::CFSResponse CFSDeleteFolderById(hvtype::CFSRequest req, const std::string &fid)
{
    return cfsDeleteObjectById(std::move(req), fid, false);
}

// Shared by the three listings, which differ in URL components, flags and the record type the
// answer is parsed into.
hvtype::CFSResponse cfsListByURL(hvtype::CFSRequest req, bool list_content, bool include_locks,
                                 bool include_collab, hvtype::ExpectBody into,
                                 const std::vector<std::string> &components)
{
    auto text = [](bool b) { return std::string(b ? "true" : "false"); };
    merge_common(req);
    req.HvMethod = "GET";
    req.HvReqBody.reset();  // a record reused from a create or move keeps no body
    req.HvQueryParams = {{"list_content", text(list_content)},
                         {"include_locks", text(include_locks)},
                         {"include_collaboration", text(include_collab)}};
    req.HvExpectBody = std::move(into);
    // A name set by the caller is kept, as with "list:fs:id" from CFSListFileById.
    if (req.HvAPIName.empty())
        req.HvAPIName = "list:fs";
    hvtype::CFSResponse resp = CFSDoRequestEx(std::move(req), false, components);
    if (!ok(resp))
        hvlog::LogErrorMsg(resp.HvError, "status:%d. CFSListByURL failed.", resp.HvStatus);
    return resp;
}

hvtype::CFSResponse CFSListFolderByPath(hvtype::CFSRequest req, const std::string &path,
                                        int list_content)
{
    // The first component already ends in "/", so one leading slash is cut: "/a/b" becomes "a/b",
    // and "/" leaves an empty remainder.
    const std::string rel = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    req.HvAPIName = "list:fs";
    // Only the value 1 asks for content; 0, 2 or -1 all send "false".
    return cfsListByURL(std::move(req), list_content == 1, false, false,
                        hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>(),
                        {"api/v1/fs/", rel});
}

hvtype::CFSResponse CFSListFileByPath(hvtype::CFSRequest req, const std::string &path,
                                      int list_content, int include_locks, int include_collab)
{
    req.HvAPIName = "list:fs";
    return cfsListByURL(std::move(req), list_content == 1, include_locks == 1, include_collab == 1,
                        hvtype::ExpectBody::Into<hvtype::CFSListFileResponse>(),
                        {"api/v1/fs/", path});
}

hvtype::CFSResponse CFSListFileById(hvtype::CFSRequest req, const std::string &gid,
                                    int list_content)
{
    req.HvAPIName = "list:fs:id";
    return cfsListByURL(std::move(req), list_content == 1, false, false,
                        hvtype::ExpectBody::Into<hvtype::CFSListFileResponse>(),
                        {"api/v1/fs/ids/file/", gid});
}

// Sends one attempt in the form apiType selects. `object` is an id for the two id forms but the
// source path for MoveByPath. Only MoveByIdV2 reads dstParentFid; the other two name the
// destination by its full path.
hvtype::CFSResponse cfsMoveObject(hvtype::CFSRequest req, const std::string &dstParentFid,
                                  const std::string &object, const std::string &dstPath,
                                  bool isfile, MoveApiType apiType)
{
    merge_common(req);
    req.HvMethod = "POST";
    std::string first = isfile ? "/api/v1/fs/ids/file/" : "/api/v1/fs/ids/folder/";
    switch (apiType) {
    case MoveByIdV1:
        req.HvReqBody = hvtype::JsonBody(move_request(dstPath));
        req.HvAPIName = "move:idv1";
        break;
    case MoveByIdV2:
        req.HvReqBody = hvtype::JsonBody(
            hvtype::CFSIdRenameFolderRequest{"move", dstParentFid, BaseCloudName(dstPath)});
        req.HvAPIName = "move:idv2";
        break;
    case MoveByPath:
        req.HvReqBody = hvtype::JsonBody(move_request(dstPath));
        req.HvAPIName = "move";
        // Replaces the id prefix chosen above, so isfile has no effect on a move by path.
        first = "/api/v1/fs/";
        break;
    }
    hvtype::CFSResponse resp = CFSDoRequestEx(std::move(req), false, {first, object});
    if (!ok(resp))
        hvlog::LogErrorMsg(resp.HvError, "status:%d. CFSMoveObjectById failed.", resp.HvStatus);
    return resp;
}

// Tries version 2, then version 1 after any failure, and returns the answer of the last attempt.
// *parentFid is written only after a version 1 success; a version 2 success leaves it alone, since
// that move went into the dstParentFid the caller supplied.
hvtype::CFSResponse CFSMoveFile(hvtype::CFSRequest req, const std::string &dstParentFid,
                                const std::string &gid, const std::string &dstPath,
                                std::string *parentFid)
{
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSRenameFileResponse>();
    // cfsMoveObject works on its own copy, so the body and API name of this attempt do not carry
    // over into the next one.
    hvtype::CFSResponse v2 = cfsMoveObject(req, dstParentFid, gid, dstPath, true, MoveByIdV2);
    if (ok(v2))
        return v2;
    hvlog::LogInfo("Move file by id failed for gid : %s dst %s", gid, dstPath);
    hvtype::CFSResponse v1 = cfsMoveObject(req, dstParentFid, gid, dstPath, true, MoveByIdV1);
    if (ok(v1))
        learn_parent(req, dstPath, 0, parentFid);
    return v1;
}

hvtype::CFSResponse CFSMoveFileByPath(hvtype::CFSRequest req, const std::string &srcPath,
                                      const std::string &dstPath)
{
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSRenameFileResponse>();
    return cfsMoveObject(std::move(req), "", srcPath, dstPath, true, MoveByPath);
}

// Has one more fallback than CFSMoveFile: version 2, version 1, then by path, the only attempt
// that uses srcPath. For example, if version 2 answers 404 and version 1 answers 200, the path
// form is skipped and the parent is listed.
hvtype::CFSResponse CFSMoveFolder(hvtype::CFSRequest req, const std::string &dstParentFid,
                                  const std::string &fid, const std::string &srcPath,
                                  const std::string &dstPath, std::string *parentFid)
{
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSRenameFolderResponse>();
    hvtype::CFSResponse r = cfsMoveObject(req, dstParentFid, fid, dstPath, false, MoveByIdV2);
    if (ok(r))
        return r;
    hvlog::LogInfo("Move folder byid_v2 failed for fid: %s, dst: %s", fid, dstPath);
    r = cfsMoveObject(req, dstParentFid, fid, dstPath, false, MoveByIdV1);
    if (!ok(r)) {
        hvlog::LogInfo("Move folder byid_v1 failed for fid: %s, dst: %s", fid, dstPath);
        r = cfsMoveObject(req, dstParentFid, srcPath, dstPath, false, MoveByPath);
        if (!ok(r)) {
            hvlog::LogInfo("Move folder bypath failed for src: %s, dst: %s", srcPath, dstPath);
            return r;
        }
    }
    // Reached after a success of version 1 or of the path form. Neither used dstParentFid, so the
    // id is looked up from dstPath.
    learn_parent(req, dstPath, 1, parentFid);
    return r;
}

}  // namespace cfsapi

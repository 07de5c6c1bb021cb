// Folder creation, deletes, listings and moves of cloud objects.
//
// Every operation takes a filled request record by value, gives it the
// JSON content type and its request id as headers (names the caller set
// keep their values), sends one or more requests through CFSDoRequestEx and
// returns the answer of the last one unchanged: success is no HvError and
// status 200 (a folder creation also accepts 201); failures are logged here
// and decided by the caller. A create or move that succeeded by a route that
// does not report the new parent folder lists that parent to learn its id;
// a failed listing never changes the answer and leaves the out-argument as
// the caller gave it.
#pragma once

#include <string>
#include <vector>

#include "hvtype/hvtype.h"
#include "ov_source_location.h"

namespace cfsapi {

// The routes of a move, in the order the fallbacks try them.
enum MoveApiType { MoveByIdV1 = 0, MoveByIdV2 = 1, MoveByPath = 2 };

// POST "/api/v1/fs/" + folder path {"action":"add_folder"}, resent on a
// dropped connection. After a 200 or 201 the parent folder is listed (with
// its content) and its id written to *parentFid; the decoded answer's path
// becomes the clean absolute folder path.
hvtype::CFSResponse CFSFsCreateFolder(hvtype::CFSRequest req, const std::string &folderPath,
                                      std::string *parentFid);

// DELETE "/api/v1/fs/ids/{file,folder}/" + id, resent on a dropped connection.
hvtype::CFSResponse CFSDeleteFileById(hvtype::CFSRequest req, const std::string &gid);
hvtype::CFSResponse CFSDeleteFolderById(hvtype::CFSRequest req, const std::string &fid);
hvtype::CFSResponse cfsDeleteObjectById(hvtype::CFSRequest req, const std::string &id, bool isfile);

// Listings (GET, one attempt). The flags count as yes only when exactly 1;
// the query is exactly list_content, include_locks and include_collaboration.
// HvResponse holds a CFSListFolderResponse or a CFSListFileResponse.
hvtype::CFSResponse CFSListFolderByPath(hvtype::CFSRequest req, const std::string &path,
                                        int list_content);
hvtype::CFSResponse CFSListFileByPath(hvtype::CFSRequest req, const std::string &path,
                                      int list_content, int include_locks, int include_collab);
hvtype::CFSResponse CFSListFileById(hvtype::CFSRequest req, const std::string &gid,
                                    int list_content);
hvtype::CFSResponse cfsListByURL(hvtype::CFSRequest req, bool list_content, bool include_locks,
                                 bool include_collab, hvtype::ExpectBody into,
                                 const std::vector<std::string> &components);

// Moves (POST, one attempt each). A file: by id version 2, then version 1
// (then the caller may move it by path itself). A folder: by id version 2,
// version 1, then by path. *parentFid is written only after a success by a
// route other than version 2.
hvtype::CFSResponse CFSMoveFile(hvtype::CFSRequest req, const std::string &dstParentFid,
                                const std::string &gid, const std::string &dstPath,
                                std::string *parentFid);
hvtype::CFSResponse CFSMoveFileByPath(hvtype::CFSRequest req, const std::string &srcPath,
                                      const std::string &dstPath);
hvtype::CFSResponse CFSMoveFolder(hvtype::CFSRequest req, const std::string &dstParentFid,
                                  const std::string &fid, const std::string &srcPath,
                                  const std::string &dstPath, std::string *parentFid);
// One move request; `object` is the group id, folder id or source path.
hvtype::CFSResponse cfsMoveObject(hvtype::CFSRequest req, const std::string &dstParentFid,
                                  const std::string &object, const std::string &dstPath,
                                  bool isfile, MoveApiType apiType);

}  // namespace cfsapi

// The two uploads of a local file that the recovery program replays: whole
// into a parent folder given by id (small files), and in numbered chunks to
// a cloud path with a resume record (large files). Both stream the file
// from disk; neither holds it in memory.
#pragma once

#include <cstdint>
#include <string>

#include "cfsapi/danotify.h"
#include "hvtype/hvtype.h"
#include "tpool/tpool.h"

namespace cfsapi {

// POST "/api/v1/fs-content/ids/folder/<parentFid>", one form part "file"
// named after the cloud path's last element, the streaming job on `tp`.
// When the service does not know the folder (404), the file goes by its
// cloud path instead (absolute, with its leading "/"), and after that
// upload's success the parent folder is listed and its id written to
// *newParentId (left unchanged when the listing fails). 200 and 201 are
// alike; on success HvResponse holds a CFSCreateFileResponse.
hvtype::CFSResponse CFSCreateFileById(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                      const std::string &localPath, const std::string &parentFid,
                                      std::string *newParentId, tpool::ORVANEThreadPool &tp);

// Uploads the file in chunks to the absolute cloud path. Chunk 1 and the
// last chunk go from the calling task, the chunks between as jobs on
// `chunkTp` (which must not be `uploadTp`: each job waits for a streaming
// job on `uploadTp`). Confirmed chunks are kept in the resume record of
// `txid` (an entry id), so that a second call for the same key sends only
// what the service has not confirmed. Missing chunks are sent again in up
// to three further passes (then 408). Success: the last chunk's answer,
// once the service's checksum of checksums matches the recorded one.
hvtype::CFSResponse CFSUploadLargeFile(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                       const std::string &localPath, int64_t fileSize,
                                       const std::string &txid, tpool::ORVANEThreadPool &chunkTp,
                                       tpool::ORVANEThreadPool &uploadTp,
                                       const hvdanotify::HvDaNotify &notifier, void *driveId);

}  // namespace cfsapi

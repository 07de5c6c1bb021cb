// The resume-file manager of the client's chunked uploads: one per process,
// set up by the chunk upload service's start-up (PreInit, then PostInit)
// before the first chunked upload.
#pragma once

#include "hvattr/chunkmgr.h"

namespace cfsapi {

// Lives for the whole process (never destroyed, so its expiry worker may
// still be waiting when the process ends).
extern hvattr::ChunkManager &chunkUploadMgr;

}  // namespace cfsapi

/*
 * Both start-up steps are forwarded to one heap-allocated manager, created during static
 * initialisation, so other files' static initialisers must not rely on it.
 */
#include "cfsapi/chunk_upload_mgr.h"

namespace cfsapi {

hvattr::ChunkManager &chunkUploadMgr = *new hvattr::ChunkManager();

hverr::error PreInitializeChunkUploadService()
{
    return chunkUploadMgr.PreInit("attr.cfs_chunked_upload", /*deleteStagingFile=*/false);
}

void PostInitializeChunkUploadService(const std::string &stageDir)
{
    chunkUploadMgr.PostInit(stageDir);
}

}  // namespace cfsapi

#include "cfsapi/chunk_upload_mgr.h"

namespace cfsapi {

hvattr::ChunkManager &chunkUploadMgr = *new hvattr::ChunkManager();

}  // namespace cfsapi

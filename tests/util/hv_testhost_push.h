// The push callbacks of the one test host: they carry the engine's pushes to
// the project's cloud test server through the client's operations, record
// one request slot per request in the caller's call context and fill the
// output parts. Installed per test (the TestHost puts the stubs back).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hv_apictx.h"
#include "hv_pushcb.h"
#include "hvtype/hvtype.h"

namespace hvtest {

// What an answer of the cloud is for a push, as one result code:
//   2xx without a transport error    4096 (4098 with `renamed`: the cloud
//                                    kept the object under another name)
//   no answer, a reset or a short    0x6001 (try again later)
//   body; 408, 429, 5xx; 1xx, 3xx
//   a refusal with the service's     0x5000 + the header's errno (up to 0xfff)
//   error header
//   any other 4xx                    0x5000
//   `done_status`                    4096 (a repeated push that finds its
//                                    work already done)
// Nothing else is ever a success.
ov_u32 push_rcode(const hvtype::CFSResponse &resp, bool renamed = false, int done_status = 0);

// Records one request in the next empty slot of `ctx` (none left: the last
// slot is overwritten): the service's request id ("X-Orvane-Request-Id"; the
// client's own id when nothing answered), the HTTP status, the service
// errno and the result code.
void record_request(hv_api_ctx_t *ctx, const hvtype::CFSResponse &resp, ov_u32 rcode);

// Installs HvPushCreateFolderCFS_C, HvPushDelFileByIdCFS_C,
// HvPushDelFolderByIdCFS_C and HvPushRenameFolderByIdCFS_C against the
// server at `base_url`. A repeated push converges: creating a folder that
// exists answers its id, deleting an object that is gone and a move already
// made count as done.
void use_cloud_push(const std::string &base_url);

// Installs HvPushUploadFileCFS_C and HvGetFileChunkCount_C against the
// server at `base_url` for its lifetime, with the pools the client's
// uploads stream on. A file of one chunk goes whole into its parent folder
// by id, a larger one in chunks by its cloud path. `chunk_size` above 0
// replaces the client's chunk-size table (tests of many-chunk files).
class CloudUpload {
public:
    explicit CloudUpload(const std::string &base_url, int64_t chunk_size = 0);
    ~CloudUpload();
    CloudUpload(const CloudUpload &) = delete;
    CloudUpload &operator=(const CloudUpload &) = delete;

private:
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

}  // namespace hvtest

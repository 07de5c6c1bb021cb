// The manager of the resume records of chunked uploads.
//
// It keeps one record per upload key (ChunkAttr, with its file in the stage
// folder), answers the chunked upload's questions (is there an upload to
// resume, is chunk n confirmed, are chunks 1..n all confirmed and what is
// their checksum of checksums), records confirmed chunks, drops records on
// request and removes expired ones in an hourly sweep on a worker of its own.
//
// Keys are entry ids: only a UUID text is accepted, and it is used in its
// printed-back lower-case form, so that a key can never name a file outside
// the stage folder.
//
// Lock order: cmChunkMapLock, then a record's chunkAttrLock; never the
// reverse. Queries and updates hold the map lock shared for their whole run
// (released only around loading a record from its file); adding, dropping
// and the sweep hold it exclusively, so no query or update is in progress on
// a record while it is removed. Work on one upload is serialised by its
// record's lock, which also guards the record's file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "hvattr/chunkattr.h"
#include "hvclock/hvclock.h"
#include "hverr/hverr.h"
#include "tpool/tpool.h"

namespace hvattr {

class ChunkManager : public tpool::ORVANEWorker {
public:
    ChunkManager() = default;
    // Ends the expiry worker (destroys its pool, waiting for the worker).
    ~ChunkManager() override;
    ChunkManager(const ChunkManager &) = delete;
    ChunkManager &operator=(const ChunkManager &) = delete;

    // Once, before anything else: the file-name prefix, whether dropping a
    // record also deletes the upload's staging file, and the one-worker pool
    // "CHUNK_ATTR_CLEANUP" with the expiry sweep queued on it.
    hverr::error PreInit(const std::string &prefix, bool deleteStagingFile);
    // The folder of the resume files. Path building waits up to 30 seconds
    // (of the client clock) for it.
    void PostInit(const std::string &stageDir);

    // The upload to resume for `key`, read from its file every time (and
    // added to the map when it is not there): upload id, chunk size and the
    // variable-chunk flag; ("", 0, false) when there is none.
    std::tuple<std::string, int64_t, bool> GetUploadIdIfExists(const std::string &key);
    // A new record and file for an upload whose chunk 1 the service accepted.
    // A failed creation deletes the file at the key's path.
    hverr::error CreateNewUpload(const std::string &uploadId, int64_t chunkSize,
                                 const std::string &key, std::span<const uint8_t> cksum,
                                 bool isVariable);
    // Whether chunk `chunkNum` (from 1) is recorded for this chunk size.
    hverr::Result<bool> VerifyChunkUploaded(const std::string &key, int64_t chunkSize,
                                            int64_t chunkNum);
    // Records the SHA-512 of chunk `chunkNum`: one 4096-byte block write.
    hverr::error UpdateChunkCompletionStatus(const std::string &key, int64_t chunkNum,
                                             std::span<const uint8_t> cksum);
    // The lowercase hex SHA-512 of the hex texts of chunks 1..n joined, or
    // the first missing chunk as an error.
    hverr::Result<std::string> VerifyAllChunksUploaded(const std::string &key, int64_t n);
    // Drops the record and deletes its file.
    void RemoveUploadIdByKey(const std::string &key);

    // The expiry loop: a sweep one hour after PreInit, then an hour after
    // each sweep began, and at each wake-up of the pool; ends when the pool
    // is destroyed.
    void WorkerFunction(tpool::ORVANEThreadPool &pool) override;
    // Removes every record in the map whose expiry has passed, with its file.
    void CleanupExpiredUploadIds();

    // "<stage>/<prefix>.<key>"; the error "Could not construct attr filename"
    // when the stage folder is not set within 30 one-second waits, or a
    // refusal when the key is not an entry id.
    hverr::Result<std::string> constructChunkAttrFilename(const std::string &key);
    // The staging file of an upload: "<stage>/<prefix>.<key>.staging".
    hverr::Result<std::string> constructChunkStagingFilename(const std::string &key);

    // The expiry worker's pool (null before PreInit).
    const std::shared_ptr<tpool::ORVANEThreadPool> &Pool() const { return cmChunkTPool; }

    static constexpr std::chrono::seconds kSweepInterval{3600};

private:
    using Map = std::unordered_map<std::string, std::shared_ptr<ChunkAttr>>;

    hverr::Result<std::string> buildPath(const std::string &key, std::string_view suffix);
    hverr::error addUploadId(const std::string &key, std::shared_ptr<ChunkAttr> attr);
    hverr::error searchAndAddIfFileExists(const std::string &key, std::shared_ptr<ChunkAttr> &out);
    // The record of `key` with the map lock held shared by `rl`; loads it
    // from its file when it is not in the map (lock released meanwhile).
    std::shared_ptr<ChunkAttr> lookupOrLoad(const std::string &key,
                                            std::shared_lock<std::shared_mutex> &rl);
    // Deletes the record's files and erases it; the map lock is held
    // exclusively. Returns the next entry.
    Map::iterator removeUploadId(Map::iterator it);
    // With cmDeleteStagingFile: gives the staging file's size back to the
    // disk account and deletes it; `warning` when its size cannot be read.
    void dropStagingFile(const std::string &key, const char *warning);

    std::string cmFilePrefix;  // set by PreInit, then only read
    bool cmDeleteStagingFile = false;

    std::mutex cmStageMu;    // guards cmStageDir, set once by PostInit
    std::string cmStageDir;  // empty until PostInit

    std::shared_mutex cmChunkMapLock;  // guards cmKeyToChunkAttrMap; first in the lock order
    Map cmKeyToChunkAttrMap;

    std::shared_ptr<tpool::ORVANEThreadPool> cmChunkTPool;
    hvclock::Clock::time_point nextSweep;  // the expiry worker's own
};

// The key as an entry id: a UUID text parsed to 16 bytes and printed back
// (lower case); anything else is refused.
hverr::Result<std::string> canonicalKey(std::string_view key);

}  // namespace hvattr

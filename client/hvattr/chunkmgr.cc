/*
 * Tracks resumable uploads through a map of shared records, each backed by a file whose path is
 * built from the canonical key. A record enters the map when an upload is created or when its file
 * is read back on a miss. Queries and updates then lock the record, open its file for that one
 * call, bring the wanted checksum block into memory and test or set a slot there. PreInit must run
 * first, and building a path waits until PostInit has named the stage folder. A pool worker sweeps
 * out expired records using the same removal steps.
 */
#include "hvattr/chunkmgr.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>

#include "diskinfo/diskinfo.h"
#include "hvassert/hvassert.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"
#include "hvutil/hvutil.h"
#include "ov_hex.h"
#include "ov_sys.h"

namespace hvattr {
namespace {

// The stage folder is looked for this many times, a second apart.
constexpr int kStageDirTries = 30;

// An open descriptor, closed on every way out.
struct Fd {
    // -1 means nothing is open, so a failed open leaves the destructor nothing to close.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ov_close(fd);
    }
};

// A view, not a copy: it is valid only while the bytes it was made from stay in place.
std::string_view asText(std::span<const uint8_t> b)
{
    return std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
}

// Cut to whole seconds and taken from the client clock, so an installed time source also decides
// when records expire.
int64_t unixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(hvclock::Now().time_since_epoch())
        .count();
}

}  // namespace

hverr::Result<std::string> canonicalKey(std::string_view key)
{
    ov_uuid_t id;
    const std::string text(key);
    // The length is tested on the view because the parser gets a C string, which ends at the first
    // NUL. A valid 36-character id followed by a NUL and "/x" has size 39 and is refused here.
    if (key.size() != 36 || ov_uuid_parse(text.c_str(), id) != 0)
        return {{}, hverr::Errorf("upload key %q is not an entry id", key)};
    // Printing the parsed bytes rather than returning the input makes all spellings of one id meet
    // in one map entry and one file.
    return {hvutil::Uuid2str(std::span<const uint8_t, 16>(id, 16)), {}};
}

ChunkManager::~ChunkManager()
{
    // The pool is null when PreInit did not run or could not create it.
    if (cmChunkTPool && !cmChunkTPool->OVThreadPoolDestroyed())
        cmChunkTPool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
}

hverr::error ChunkManager::PreInit(const std::string &prefix, bool deleteStagingFile)
{
    cmFilePrefix = prefix;
    cmDeleteStagingFile = deleteStagingFile;
    hvassert::HVGO_DEBUG_ASSERT("da:ChunkManager_PreInit:0",
                                HV_CHUNK_ATTR_HDRSIZE < HV_CHUNK_ATTR_HDRAREA);
    {
        std::unique_lock wl(cmChunkMapLock);
        cmKeyToChunkAttrMap.clear();
    }
    cmChunkTPool = tpool::OVCreateThreadPool("CHUNK_ATTR_CLEANUP", 1, 1);
    if (!cmChunkTPool)
        return hverr::error::New("ChunkManager unable to allocate tpool.");
    // Set before the job is queued: the worker reads nextSweep without a lock as soon as it
    // starts.
    nextSweep = hvclock::Now() + kSweepInterval;
    // The pool runs this manager as its job; the destructor drains the pool,
    // so the job never outlives the manager.
    (void)cmChunkTPool->OVQueueWork(
        std::shared_ptr<tpool::ORVANEWorker>(std::shared_ptr<void>(), this));
    return {};
}

void ChunkManager::PostInit(const std::string &stageDir)
{
    // Callers may already be polling in buildPath; they pick the folder up at their next look.
    std::lock_guard lk(cmStageMu);
    cmStageDir = stageDir;
}

// Validates the key first, so a bad one is refused at once instead of after the wait for the stage
// folder.
hverr::Result<std::string> ChunkManager::buildPath(const std::string &key, std::string_view suffix)
{
    auto [k, kerr] = canonicalKey(key);
    if (kerr)
        return {{}, kerr};
    const std::string name = cmFilePrefix + "." + k + std::string(suffix);
    for (int i = 0; i < kStageDirTries; i++) {
        {
            // Held only for the look itself. Keeping it through the sleep would block PostInit,
            // the very call this loop waits for.
            std::lock_guard lk(cmStageMu);
            if (!cmStageDir.empty())
                return {(std::filesystem::path(cmStageDir) / name).lexically_normal().string(), {}};
        }
        // Sleeps on the client clock, so under a ManualClock all the tries pass without real
        // waiting.
        hvclock::Sleep(std::chrono::seconds(1));
    }
    hvlog::LogWarn("cmStageDir not available");
    return {{}, hverr::error::New("Could not construct attr filename")};
}

hverr::Result<std::string> ChunkManager::constructChunkAttrFilename(const std::string &key)
{
    return buildPath(key, "");
}

hverr::Result<std::string> ChunkManager::constructChunkStagingFilename(const std::string &key)
{
    return buildPath(key, ".staging");
}

hverr::error ChunkManager::addUploadId(const std::string &key, std::shared_ptr<ChunkAttr> attr)
{
    std::unique_lock wl(cmChunkMapLock);
    // emplace never replaces an entry. The first record must stay, since its lock guards the file;
    // a second record for the same file would bring a second lock and let two writers in at once.
    if (!cmKeyToChunkAttrMap.emplace(key, std::move(attr)).second)
        return hverr::Errorf("Key %s already present", key);
    return {};
}

// Reads the file into a fresh record and offers that to the map. `out` is set only on success and
// is the record just read, which need not be the one the map holds; code that updates an upload
// must fetch the map's record instead, as lookupOrLoad does.
hverr::error ChunkManager::searchAndAddIfFileExists(const std::string &key,
                                                    std::shared_ptr<ChunkAttr> &out)
{
    auto [path, perr] = constructChunkAttrFilename(key);
    if (perr)
        return perr;
    Fd f;
    f.fd = ov_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return hverr::SysError("open", path, errno);
    auto attr = std::make_shared<ChunkAttr>();
    attr->chunkAttrFileName = path;  // names the file in read errors
    if (hverr::error err = readAttrFile(f.fd, *attr))
        return err;
    out = attr;
    debugPrintChunkAttr(*attr);
    (void)addUploadId(key, attr);  // a record already in the map stays the one used
    return {};
}

// Returns with `rl` locked when a record is found, which keeps that record from being removed
// while the caller works on it. After a failed load it returns null with `rl` unlocked, so a
// caller must not touch the map on null.
std::shared_ptr<ChunkAttr> ChunkManager::lookupOrLoad(const std::string &key,
                                                      std::shared_lock<std::shared_mutex> &rl)
{
    auto it = cmKeyToChunkAttrMap.find(key);
    if (it != cmKeyToChunkAttrMap.end())
        return it->second;
    // addUploadId takes the same mutex exclusively, and a shared lock cannot be upgraded: holding
    // it here would make this thread wait for itself.
    rl.unlock();
    hvlog::LogDebug(2, "Key %s, ret %v, attr %v not found", key, false, nullptr);
    std::shared_ptr<ChunkAttr> loaded;
    // Every load error, be it a missing file or an unreadable one, is reported to the caller as
    // "no record".
    if (searchAndAddIfFileExists(key, loaded))
        return nullptr;
    rl.lock();
    // Whoever won the race to add the key, updates of one upload go to the
    // record in the map; a record removed meanwhile counts as not found.
    it = cmKeyToChunkAttrMap.find(key);
    return it == cmKeyToChunkAttrMap.end() ? nullptr : it->second;
}

std::tuple<std::string, int64_t, bool> ChunkManager::GetUploadIdIfExists(const std::string &key)
{
    auto [k, kerr] = canonicalKey(key);
    if (kerr) {
        hvlog::LogErrorMsg(kerr, "Cannot look up upload");
        return {"", 0, false};
    }
    std::shared_ptr<ChunkAttr> attr;
    // An unreadable file gives the same empty answer as a missing one; the caller cannot tell them
    // apart.
    if (searchAndAddIfFileExists(k, attr))
        return {"", 0, false};
    // The record read here is this call's own; no other task sees it.
    return {uploadIdText(attr->chunkAttrHeader), attr->chunkAttrHeader.ChunkSize,
            attr->chunkAttrHeader.IsVariableChunkUpload};
}

hverr::error ChunkManager::CreateNewUpload(const std::string &uploadId, int64_t chunkSize,
                                           const std::string &key, std::span<const uint8_t> cksum,
                                           bool isVariable)
{
    hvlog::LogDebug(1, "CreateNewUpload for key %s uploadId %s chunksize %d", key, uploadId,
                    chunkSize);
    auto [k, kerr] = canonicalKey(key);
    if (kerr)
        return kerr;
    auto [path, perr] = constructChunkAttrFilename(k);
    if (perr)
        return perr;
    // Private to this call until addUploadId publishes it, so its fields are filled without taking
    // chunkAttrLock.
    auto attr = std::make_shared<ChunkAttr>();
    auto &h = attr->chunkAttrHeader;
    h.ChunkSize = chunkSize;
    // Strictly less, so at least one NUL follows the id in its field; the copy below is bounded on
    // its own as well.
    hvassert::HVGO_DEBUG_ASSERT("da:ChunkManager_CreateNewUpload:0",
                                uploadId.size() < HV_CHUNK_ATTR_IDSIZE);
    std::copy_n(uploadId.begin(), std::min(uploadId.size(), h.ChunkUploadId.size()),
                h.ChunkUploadId.begin());
    // Chunk 1 has index 0, so its checksum goes to the very start of block 0.
    std::copy_n(cksum.begin(), std::min(cksum.size(), attr->chunkAttrCSumBuf.size()),
                attr->chunkAttrCSumBuf.begin());
    attr->chunkAttrCurBufIndex = 0;
    h.ChunkMaxIndexAllocated = 0;
    h.IsVariableChunkUpload = isVariable;
    if (hverr::error err = createAttrFile(path, *attr)) {
        hvutil::HvRemoveFile(path);
        return err;
    }
    // Must be set before the record is published: other calls open the file by this name.
    attr->chunkAttrFileName = path;
    return addUploadId(k, attr);
}

// A chunk that was not recorded is a plain false without an error; errors are kept for a bad chunk
// number or key and for a file that cannot be opened or read.
hverr::Result<bool> ChunkManager::VerifyChunkUploaded(const std::string &key, int64_t chunkSize,
                                                      int64_t chunkNum)
{
    if (chunkNum < 1)
        return {false, hverr::Errorf("Incorrect chunkNum %d", chunkNum)};
    auto [k, kerr] = canonicalKey(key);
    if (kerr)
        return {false, kerr};
    const int64_t i = chunkNum - 1;
    std::shared_lock rl(cmChunkMapLock);
    std::shared_ptr<ChunkAttr> attr = lookupOrLoad(k, rl);
    if (!attr)
        return {false, {}};
    // Even a query needs the record to itself, because selectBlock may replace the held block
    // while looking for the slot.
    std::lock_guard al(attr->chunkAttrLock);
    hvlog::LogDebug(2, "Verify if uploaded %s, %d, %v", k, i, attr->chunkAttrCurBufIndex);
    Fd f;
    f.fd = ov_open(attr->chunkAttrFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        hverr::error err = hverr::SysError("open", attr->chunkAttrFileName, errno);
        hvlog::LogErrorMsg(err, "Error opening %s", attr->chunkAttrFileName);
        return {false, err};
    }
    BlockSelection sel = selectBlock(f.fd, *attr, i);
    if (sel.err) {
        hvlog::LogErrorMsg(sel.err, "Error retrieving cksum buffer %s %d", k, i);
        return {false, sel.err};
    }
    if (sel.outcome == BlockOutcome::Beyond)
        return {false, {}};
    auto slot = slotOf(*attr, i);
    // The slot's byte range within its block, for the log. With 64 slots of 64 bytes, chunk 66 has
    // i = 65, slot 1 and so bytes 64 to 128.
    const int64_t from = HV_CHUNK_ATTR_SLOTSIZE * (i % HV_CHUNK_ATTR_SLOTS);
    hvlog::LogInfo("retreive cksum from %d-%d, cksum %x", from, from + HV_CHUNK_ATTR_SLOTSIZE,
                   asText(slot));
    // Another chunk size puts the chunk borders elsewhere, so a checksum recorded under it says
    // nothing about this chunk. An all-zero slot marks a chunk not yet recorded.
    return {attr->chunkAttrHeader.ChunkSize == chunkSize && !slotIsZero(slot), {}};
}

// Changes one slot in the held block, then writes that whole block back. The record lock covers
// both steps, so two chunks of one block finishing together cannot overwrite each other's slots.
hverr::error ChunkManager::UpdateChunkCompletionStatus(const std::string &key, int64_t chunkNum,
                                                       std::span<const uint8_t> cksum)
{
    if (chunkNum < 1)
        return hverr::Errorf("incorrect chunkNum %d", chunkNum);
    auto [k, kerr] = canonicalKey(key);
    if (kerr)
        return kerr;
    const int64_t i = chunkNum - 1;
    std::shared_lock rl(cmChunkMapLock);
    std::shared_ptr<ChunkAttr> attr = lookupOrLoad(k, rl);
    if (!attr)
        return hverr::Errorf("Key %s not found", k);
    std::lock_guard al(attr->chunkAttrLock);
    hvlog::LogDebug(2, "UpdateChunkCompletionStatus %s, %d, %v", k, i, attr->chunkAttrCurBufIndex);
    Fd f;
    // Opened for reading too, since selectBlock may have to load another block before the write.
    f.fd = ov_open(attr->chunkAttrFileName.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) {
        hverr::error err = hverr::SysError("open", attr->chunkAttrFileName, errno);
        hvlog::LogErrorMsg(err, "Could not find filename %s", attr->chunkAttrFileName);
        return err;
    }
    BlockSelection sel = selectBlock(f.fd, *attr, i);
    if (sel.err) {
        hvlog::LogErrorMsg(sel.err, "Error retrieving cksum buffer %s %d", k, i);
        return sel.err;
    }
    if (sel.outcome == BlockOutcome::Beyond) {
        hvlog::LogDebug(2, "Extending attr file %d",
                        HV_CHUNK_ATTR_SLOTS * attr->chunkAttrCurBufIndex);
        // With 64 slots a block, chunk 130 gives b = 129 / 64 = 2. If only block 0 was in use,
        // block 1 is skipped; on POSIX such a gap reads as zeros, so its chunks count as missing.
        const int64_t b = chunkNum2Index(chunkNum);
        attr->chunkAttrCurBufIndex = b;
        attr->chunkAttrHeader.ChunkMaxIndexAllocated = b;
        // The buffer still holds the previous block's checksums; left in place, they would be
        // written as confirmations of chunks in the new block.
        attr->chunkAttrCSumBuf.fill(0);
    }
    auto slot = slotOf(*attr, i);
    std::copy_n(cksum.begin(), std::min(cksum.size(), slot.size()), slot.begin());
    // A positioned write does not depend on where earlier reads left the file offset.
    const ov_ssize n = ov_pwrite(f.fd, attr->chunkAttrCSumBuf.data(), attr->chunkAttrCSumBuf.size(),
                                 hv_chunk_attr_block_off(attr->chunkAttrCurBufIndex));
    hverr::error err;
    // errno is meaningful only for a negative result; a short write therefore gets a message with
    // its byte count.
    if (n < 0)
        err = hverr::SysError("write", attr->chunkAttrFileName, errno);
    else if (n < (ov_ssize)attr->chunkAttrCSumBuf.size())
        err = hverr::Errorf("Wrote only %d checksum buffer", n);
    if (err) {
        hvlog::LogErrorMsg(err, "Error writing cksum buffer %s %d", k, i);
        return err;
    }
    return {};
}

// Walks the blocks from the file in order and feeds each slot's hex text to one digest, stopping
// at the first empty slot. It looks only in the map and does not load a record from its file.
hverr::Result<std::string> ChunkManager::VerifyAllChunksUploaded(const std::string &key, int64_t n)
{
    auto [k, kerr] = canonicalKey(key);
    if (kerr)
        return {{}, kerr};
    std::shared_lock rl(cmChunkMapLock);
    auto it = cmKeyToChunkAttrMap.find(k);
    if (it == cmKeyToChunkAttrMap.end())
        return {{}, hverr::Errorf("Key %s not found", k)};
    ChunkAttr &attr = *it->second;
    std::lock_guard al(attr.chunkAttrLock);
    hvlog::LogDebug(1, "Verifying if all chunks upload for %s, num %d", attr.chunkAttrFileName, n);
    Fd f;
    f.fd = ov_open(attr.chunkAttrFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        hverr::error err = hverr::SysError("open", attr.chunkAttrFileName, errno);
        hvlog::LogErrorMsg(err, "Error opening file %s", attr.chunkAttrFileName);
        return {{}, err};
    }
    // Owned by a unique_ptr so that the early returns in the loop free the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        return {{}, hverr::error::New("cannot start a SHA-512 digest")};
    const int64_t last = n - 1;
    for (int64_t b = 0; b <= last / HV_CHUNK_ATTR_SLOTS; b++) {
        // Replaces the record's held block, and its index with it; later calls go through
        // selectBlock, which reads the block they need again.
        if (hverr::error err = readCkSumBuffer(f.fd, attr, HV_CHUNK_ATTR_SLOTS * b))
            return {{}, err};
        const int64_t base = HV_CHUNK_ATTR_SLOTS * b;
        // The last block may be partly used. With 64 slots and n = 70, last is 69, so blocks 0 and
        // 1 are read: block 0 counts 64 slots, block 1 counts 70 - 64 = 6.
        const int64_t count = last < base + HV_CHUNK_ATTR_SLOTS ? n - base : HV_CHUNK_ATTR_SLOTS;
        for (int64_t j = 0; j < count; j++) {
            auto slot = slotOf(attr, j);
            // The message counts chunks from 1: block 1, slot 2 is chunk 64 + 2 + 1 = 67 with 64
            // slots a block.
            if (slotIsZero(slot))
                return {{}, hverr::Errorf("%d chunk missing for %s", base + j + 1, k)};
            // The digest covers the hex characters, not the raw checksum bytes; feeding the bytes
            // would give a different result.
            const std::string hex = ov_hex(slot);
            EVP_DigestUpdate(ctx.get(), hex.data(), hex.size());
        }
    }
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return {{}, hverr::error::New("cannot finish a SHA-512 digest")};
    return {ov_hex(std::span<const uint8_t>(md, len)), {}};
}

void ChunkManager::dropStagingFile(const std::string &key, const char *warning)
{
    if (!cmDeleteStagingFile)
        return;
    // A record in the map got its own path from buildPath, so the stage folder is already known
    // and this does not sit waiting under the map lock.
    auto [path, perr] = constructChunkStagingFilename(key);
    if (perr)
        return;
    // The size must be read before the file is deleted, as it is the amount given back to the disk
    // account. Without it, neither the account nor the file is touched.
    auto [st, err] = hvsys::HvStat(path);
    if (err || !st) {
        hvlog::LogWarn(hvlog::Fmt(warning), path, key);
        return;
    }
    // The account object can be absent; the file is deleted all the same.
    if (auto di = diskinfo::G_diskinfo)
        di->Release((uint64_t)st->Size);
    hvutil::HvRemoveFile(path);
}

// Called by the sweep, which also holds the record's lock and its own reference to the record, so
// the erase does not destroy a locked mutex.
ChunkManager::Map::iterator ChunkManager::removeUploadId(Map::iterator it)
{
    hvutil::HvRemoveFile(it->second->chunkAttrFileName);
    dropStagingFile(it->first,
                    "cannot determine size of file %s while cleaning up chunks of uploadId: %s");
    // The record leaves the map even when its staging file could not be
    // examined: its resume file is gone, and a record without one would only
    // fail every later query.
    return cmKeyToChunkAttrMap.erase(it);
}

void ChunkManager::RemoveUploadIdByKey(const std::string &key)
{
    auto [k, kerr] = canonicalKey(key);
    if (kerr) {
        hvlog::LogWarn("key:%s does not exist (%s)", key, kerr);
        return;
    }
    // Exclusive, so no query or update is still using the record; that is why its own lock is not
    // taken here.
    std::unique_lock wl(cmChunkMapLock);
    auto it = cmKeyToChunkAttrMap.find(k);
    if (it == cmKeyToChunkAttrMap.end()) {
        hvlog::LogWarn("key:%s does not exist", k);
        return;
    }
    // The file goes while the map lock is held. If it outlived the entry, the next lookup would
    // load the record back from it.
    hvutil::HvRemoveFile(it->second->chunkAttrFileName);
    hvlog::LogInfo("Deleted attr file %s", it->second->chunkAttrFileName);
    dropStagingFile(k, "cannot determine size of file %s while cleaning up chunks of key: %s");
    cmKeyToChunkAttrMap.erase(it);
}

void ChunkManager::CleanupExpiredUploadIds()
{
    std::unique_lock wl(cmChunkMapLock);
    // No step in the loop header: erasing invalidates the iterator, so removeUploadId supplies the
    // next one.
    for (auto it = cmKeyToChunkAttrMap.begin(); it != cmKeyToChunkAttrMap.end();) {
        std::shared_ptr<ChunkAttr> attr = it->second;  // outlives its map entry
        // Declared after `attr`, so it unlocks before that reference is dropped; the other order
        // could destroy the mutex while it is held.
        std::lock_guard al(attr->chunkAttrLock);
        // Strictly earlier: a record expiring at second 1000 survives a sweep at 1000 and goes at
        // 1001.
        if (attr->chunkAttrHeader.ChunkExpiryTimeStamp < unixSeconds()) {
            hvlog::LogInfo("Deleting expired UploadId %s", it->first);
            it = removeUploadId(it);
        } else {
            ++it;
        }
    }
}

void ChunkManager::WorkerFunction(tpool::ORVANEThreadPool &pool)
{
    for (;;) {
        // An overdue deadline, say 10 seconds past, becomes a wait of 0 instead of a negative one.
        const auto wait =
            std::max(hvclock::Duration(0),
                     std::chrono::duration_cast<hvclock::Duration>(nextSweep - hvclock::Now()));
        // 1 ends the loop; any other result, a timeout or a wake-up, leads to a sweep.
        if (pool.OVTimedWait(std::chrono::duration<double>(wait).count()) == 1)
            return;
        // The next hour counts from here, before the sweep: whoever sees the
        // sweep's effects can rely on the next deadline being set.
        nextSweep = hvclock::Now() + kSweepInterval;
        CleanupExpiredUploadIds();
    }
}

}  // namespace hvattr

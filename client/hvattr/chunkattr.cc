/*
 * Stores and loads the attribute file of a chunked upload: a header, then blocks of checksum
 * slots. createAttrFile writes a new file, and readAttrFile checks the header and loads block 0.
 * After that readCkSumBuffer and selectBlock bring other blocks into the one buffer of ChunkAttr
 * as chunk indexes call for them. chunkAttrCurBufIndex says which block the buffer holds, so the
 * two must change together.
 */
#include "hvattr/chunkattr.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "ov_sys.h"

namespace hvattr {

static_assert(std::endian::native == std::endian::little,
              "the header is copied as it lies in memory");

namespace {

// An open descriptor, closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ov_close(fd);
    }
};

hv_chunk_attr_hdr_t encode(const ChunkAttrHeader &h)
{
    hv_chunk_attr_hdr_t r;
    r.ca_magic = h.ChunkMagic;
    r.ca_version = h.ChunkFormatVer;
    r.ca_max_index = h.ChunkMaxIndexAllocated;
    r.ca_chunk_size = h.ChunkSize;
    r.ca_expiry = h.ChunkExpiryTimeStamp;
    r.ca_complete = h.ChunkUploadComplete ? 1 : 0;
    // The length is that of the file's field, so ChunkUploadId must be at least as long, here and
    // in decode.
    std::memcpy(r.ca_upload_id, h.ChunkUploadId.data(), sizeof(r.ca_upload_id));
    r.ca_variable = h.IsVariableChunkUpload ? 1 : 0;
    return r;
}

ChunkAttrHeader decode(const hv_chunk_attr_hdr_t &r)
{
    ChunkAttrHeader h;
    h.ChunkMagic = r.ca_magic;
    h.ChunkFormatVer = r.ca_version;
    h.ChunkMaxIndexAllocated = r.ca_max_index;
    h.ChunkSize = r.ca_chunk_size;
    h.ChunkExpiryTimeStamp = r.ca_expiry;
    // A flag counts as set for a stored value other than 0, not just for the 1 that encode writes.
    h.ChunkUploadComplete = r.ca_complete != 0;
    std::memcpy(h.ChunkUploadId.data(), r.ca_upload_id, sizeof(r.ca_upload_id));
    h.IsVariableChunkUpload = r.ca_variable != 0;
    return h;
}

// Reads block b whole into `out`; a short read is an error.
hverr::error readBlock(int fd, const std::string &path, int64_t b, CkSumBlock &out)
{
    const ov_ssize n = ov_pread_full(fd, out.data(), out.size(), hv_chunk_attr_block_off(b));
    // The sign is tested before the cast below, because -1 as a size_t would pass for a full read.
    if (n < 0)
        return hverr::SysError("read", path, errno);
    if ((size_t)n < out.size())
        return hverr::Errorf("short read of block %d: %d of %d bytes", b, n, out.size());
    return {};
}

// Gives "." for "a", "/" for "/a" and "/x" for "/x/a".
std::string dirOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Together with the process id this gives threads creating files at the same time different
// temporary names.
std::atomic<uint64_t> tmp_seq{0};

}  // namespace

bool slotIsZero(std::span<const uint8_t, HV_CHUNK_ATTR_SLOTSIZE> slot)
{
    return std::all_of(slot.begin(), slot.end(), [](uint8_t c) { return c == 0; });
}

std::string uploadIdText(const ChunkAttrHeader &h)
{
    std::string_view id(reinterpret_cast<const char *>(h.ChunkUploadId.data()),
                        h.ChunkUploadId.size());
    // Zeros are cut from both ends only; one between other bytes stays, so the text may contain a
    // zero byte.
    const size_t first = id.find_first_not_of('\0');
    if (first == std::string_view::npos)
        return {};
    const size_t last = id.find_last_not_of('\0');
    return std::string(id.substr(first, last - first + 1));
}

hverr::error WriteAttrToFd(int fd, const ChunkAttr &attr, bool writeBuffer)
{
    const hv_chunk_attr_hdr_t hdr = encode(attr.chunkAttrHeader);
    // The header goes to the descriptor's current position, so the caller must have it at the
    // start of the file. A short write is reported, not continued.
    ov_ssize n = ov_write(fd, &hdr, sizeof(hdr));
    if (n < 0)
        return hverr::SysError("write", attr.chunkAttrFileName, errno);
    if (n < (ov_ssize)sizeof(hdr))
        return hverr::Errorf("Wrote only %d for header", n);
    if (!writeBuffer)
        return {};
    // The buffer is written as block 0 whatever chunkAttrCurBufIndex says, so a caller asking for
    // it must hold block 0.
    n = ov_pwrite(fd, attr.chunkAttrCSumBuf.data(), attr.chunkAttrCSumBuf.size(),
                  hv_chunk_attr_block_off(0));
    if (n < 0)
        return hverr::SysError("write", attr.chunkAttrFileName, errno);
    if (n < (ov_ssize)attr.chunkAttrCSumBuf.size())
        return hverr::Errorf("Wrote only %d checksum buffer", n);
    return {};
}

hverr::error createAttrFile(const std::string &path, ChunkAttr &attr)
{
    // The new file is made whole under a private name and then linked to its
    // own; link, unlike rename, fails on an existing name, so the creation
    // stays exclusive.
    const std::string dir = dirOf(path);
    // The temporary name lies in the target's directory because a hard link cannot cross file
    // systems. For "/c/f", process 12 and sequence 3 it is "/c/.tmp.f.12.3"; without a slash, npos
    // + 1 wraps to 0 and the whole path is the name.
    const std::string tmp = dir + "/.tmp." + path.substr(path.rfind('/') + 1) + "." +
                            std::to_string(ov_getpid()) + "." + std::to_string(++tmp_seq);
    Fd f;
    f.fd = ov_creat(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0)
        return hverr::SysError("open", tmp, errno);
    // The caller's own header is stamped, and it keeps the new magic, version and expiry even if a
    // later step fails.
    auto &h = attr.chunkAttrHeader;
    h.ChunkMagic = HV_CHUNK_ATTR_MAGIC;
    h.ChunkFormatVer = HV_CHUNK_ATTR_VERSION;
    h.ChunkExpiryTimeStamp =
        std::chrono::duration_cast<std::chrono::seconds>(hvclock::Now().time_since_epoch())
            .count() +
        HV_CHUNK_ATTR_LIFETIME;
    hverr::error err = WriteAttrToFd(f.fd, attr, true);
    // The contents are synced before the link, so that after a crash the final name does not lead
    // to a half-written file.
    if (!err && ov_fsync(f.fd) != 0)
        err = hverr::SysError("fsync", tmp, errno);
    if (!err && ov_linkat(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
        err = hverr::SysError("link", path, errno);
    // Needed on success as well: the link gave the file a second name, and this removes the first.
    ov_unlink(tmp.c_str());
    if (err)
        return err;
    // The new name is an entry in the directory, which needs its own sync to survive a crash. An
    // error from here on leaves the finished file in place under its name.
    Fd d;
    d.fd = ov_open_directory(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (d.fd < 0 || ov_fsync(d.fd) != 0)
        return hverr::SysError("fsync", dir, errno);
    return {};
}

hverr::error readAttrFile(int fd, ChunkAttr &attr)
{
    uint8_t area[HV_CHUNK_ATTR_HDRAREA] = {};
    // A short file leaves zeros, which the checks below refuse.
    (void)ov_pread_full(fd, area, sizeof(area), 0);
    hv_chunk_attr_hdr_t raw;
    std::memcpy(&raw, area, sizeof(raw));
    ChunkAttrHeader h = decode(raw);
    if (h.ChunkMagic != HV_CHUNK_ATTR_MAGIC)
        return hverr::error::New("ChunkMagic mismatch, unknown file");
    if (h.ChunkFormatVer == 0 || h.ChunkFormatVer > HV_CHUNK_ATTR_VERSION)
        return hverr::Errorf("Unknown header version %d", h.ChunkFormatVer);
    if (h.ChunkFormatVer == HV_CHUNK_ATTR_OLD_VERSION)
        hvlog::LogInfo("Found older attr file with format ver %d", h.ChunkFormatVer);
    // Up to here a refused header has left attr untouched. If the block read below fails, attr
    // already has the new header and its buffer is not to be used.
    attr.chunkAttrHeader = h;
    attr.chunkAttrCurBufIndex = 0;
    attr.chunkAttrCSumBuf.fill(0);
    if (hverr::error err = readBlock(fd, attr.chunkAttrFileName, 0, attr.chunkAttrCSumBuf)) {
        hvlog::LogErrorMsg(err, "Error retrieving cksum buffer");
        return err;
    }
    return {};
}

hverr::error readCkSumBuffer(int fd, ChunkAttr &attr, int64_t chunkIndex)
{
    hvlog::LogDebug(2, "readCkSumBuffer chunkIndex %d", chunkIndex);
    const int64_t cur = attr.chunkAttrCurBufIndex;
    if (HV_CHUNK_ATTR_SLOTS * cur <= chunkIndex && chunkIndex < HV_CHUNK_ATTR_SLOTS * cur + 64) {
        hvlog::LogDebug(2, "readCkSumBuffer already cached");
        return {};
    }
    // Indexes count from 0, so the first HV_CHUNK_ATTR_SLOTS of them fall in block 0 and the next
    // one starts block 1.
    const int64_t b = chunkIndex / HV_CHUNK_ATTR_SLOTS;
    hvlog::LogDebug(2, "readCkSumBuffer bufferIndex %d", b);
    // Reading into a separate block keeps the held buffer and its index matched when the read
    // fails.
    CkSumBlock blk;
    if (hverr::error err = readBlock(fd, attr.chunkAttrFileName, b, blk))
        return hverr::Errorf("Error reading file %s err: %s", attr.chunkAttrFileName, err);
    attr.chunkAttrCSumBuf = blk;
    attr.chunkAttrCurBufIndex = b;
    return {};
}

BlockSelection selectBlock(int fd, ChunkAttr &attr, int64_t i)
{
    const int64_t cur = attr.chunkAttrCurBufIndex;
    const int64_t max = attr.chunkAttrHeader.ChunkMaxIndexAllocated;
    const int64_t lo = HV_CHUNK_ATTR_SLOTS * cur, hi = lo + HV_CHUNK_ATTR_SLOTS;
    // One past the last slot of the last allocated block. With a highest block of 2 and block 1
    // held, indexes of blocks 0 and 2 are read from the file, those of block 1 are served from the
    // buffer, and those from block 3 on are Beyond.
    const int64_t end = HV_CHUNK_ATTR_SLOTS * max + HV_CHUNK_ATTR_SLOTS;
    if (i < lo || (i >= hi && i < end)) {
        hvlog::LogDebug(2, "Retrieving from file %d", lo);
        // The index counts from 0 but chunk numbers from 1, hence the added one.
        const int64_t b = chunkNum2Index(i + 1);
        CkSumBlock blk;
        // A failed read also reports FromFile, so callers must look at the error before using the
        // buffer.
        if (hverr::error err = readBlock(fd, attr.chunkAttrFileName, b, blk))
            return {BlockOutcome::FromFile, err};
        attr.chunkAttrCSumBuf = blk;
        attr.chunkAttrCurBufIndex = b;
        return {BlockOutcome::FromFile, {}};
    }
    if (i < end) {
        hvlog::LogDebug(2, "Reading cksum from buffer %d", lo);
        return {BlockOutcome::Held, {}};
    }
    // Nothing was read, and the buffer still holds its earlier block, which has no slot for this
    // index.
    return {BlockOutcome::Beyond, {}};
}

void debugPrintChunkAttr(const ChunkAttr &attr)
{
    const auto &h = attr.chunkAttrHeader;
    hvlog::LogDebug(2, "ChunkAttr->");
    hvlog::LogDebug(2, "\tchunkAttrCurBufIndex %d", attr.chunkAttrCurBufIndex);
    hvlog::LogDebug(2, "\tchunkAttrFileName %s", attr.chunkAttrFileName);
    hvlog::LogDebug(2, "ChunkAttr.chunkAttrHeader->");
    // The id is a fixed array that may be padded with zeros, so it is logged through uploadIdText.
    hvlog::LogDebug(2, "\t\tChunkUploadId %s", uploadIdText(h));
    hvlog::LogDebug(2, "\t\tChunkMaxIndexAllocated %d", h.ChunkMaxIndexAllocated);
    hvlog::LogDebug(2, "\t\tChunkSize %d", h.ChunkSize);
    hvlog::LogDebug(2, "\t\tChunkExpiryTimeStamp %d", h.ChunkExpiryTimeStamp);
    hvlog::LogDebug(2, "\t\tChunkUploadComplete %t", h.ChunkUploadComplete);
}

}  // namespace hvattr

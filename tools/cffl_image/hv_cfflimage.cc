/*
 * Builds the bytes of a folder list in memory. The image is sized first from the record lengths
 * and the optional tables, filled with zeros, and then each field is put at a fixed offset, so
 * gaps and text ends stay zero. Counts, offsets and the size in the header are worked out from the
 * records unless the caller set them. Helpers make repeatable ids and ready-made folder and file
 * records.
 */
#include "hv_cfflimage.h"

#include <cstring>

namespace hvcfflimage {

namespace {

// Writes the low n bytes of v, lowest first: 1024 in 4 bytes becomes 00 04 00 00. The buffer must
// already reach off + n.
void put(Bytes &b, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; i++, v >>= 8)
        b[off + i] = (uint8_t)(v & 0xff);
}

void put_id(Bytes &b, size_t off, const cfs_id_t &id) { memcpy(&b[off], id.id, 16); }

void put_time(Bytes &b, size_t off, const Time &t)
{
    put(b, off, (uint64_t)t.sec, 8);
    put(b, off + 8, (uint64_t)t.nsec, 8);
}

// Copies at most `room` bytes and adds no NUL; a shorter text ends at the zeros the image was
// filled with.
void put_text(Bytes &b, size_t off, const std::string &s, size_t room)
{
    memcpy(&b[off], s.data(), s.size() < room ? s.size() : room);
}

}  // namespace

uint64_t Record::length() const
{
    if (reclen)
        return reclen;
    // Counts the NUL and caps the sum at 245. Name "a" gives 2, and 368 + 2 raised to a multiple
    // of 8 is 376; the longest record is 616.
    size_t l = name.size() + 1 > 245 ? 245 : name.size() + 1;
    return (368 + l + 7) & ~(uint64_t)7;
}

Bytes List::image() const
{
    const uint64_t live_dirs = [&] {
        uint32_t n = 0;
        // Flag 0x10 takes a record out of both counts, though it is still laid out below; flag 0x1
        // tells folders from files.
        for (const Record &r : records)
            n += !(r.flags & 0x10) && (r.flags & 0x1);
        return n;
    }();
    const uint64_t live_files = [&] {
        uint32_t n = 0;
        for (const Record &r : records)
            n += !(r.flags & 0x10) && !(r.flags & 0x1);
        return n;
    }();
    const uint32_t nd = dcount.value_or((uint32_t)live_dirs);
    const uint32_t nf = fcount.value_or((uint32_t)live_files);
    // Table size follows the header counts, not records.size(), so an explicit dcount or fcount
    // also moves the records. Two live records with tables give h = 96: tables at 1024 and 1120,
    // records from 1216.
    const uint64_t n = (uint64_t)nd + nf;
    const uint64_t h = hash_tables ? 48 * n : 0;
    const uint64_t rec_at = 1024 + 2 * h;

    uint64_t end = rec_at;
    for (const Record &r : records)
        end += r.length();
    Bytes b(end, 0);

    put(b, 0, version, 8);
    put(b, 8, hbsize, 4);
    put(b, 12, flags, 4);
    put(b, 16, nd, 4);
    put(b, 20, nf, 4);
    put_id(b, 24, fid);
    put_id(b, 40, rev);
    put(b, 56, size.value_or(end), 8);
    put_time(b, 64, btime);
    put_time(b, 80, rtime);
    put_time(b, 96, cmtime);
    put_time(b, 112, atime);
    b[128] = perms;
    b[129] = isfixed;
    put(b, 136, ihtoff.value_or(h && n ? 1024 + h : 0), 8);
    put(b, 144, cfpoff.value_or(records.empty() && !h ? 0 : rec_at), 8);
    put_text(b, 152, etag, 64);
    put_text(b, 768, name, 255);

    uint64_t off = rec_at;
    for (size_t i = 0; i < records.size(); i++) {
        const Record &r = records[i];
        const uint64_t len = r.length();
        // n may be smaller than the number of records; the bound keeps entries from running past
        // the end of their table.
        if (h && i < n) {
            for (uint64_t t : {1024 + 48 * i, 1024 + h + 48 * i}) {
                put(b, t, (uint32_t)(0x5a5a0000 + i), 4);
                put(b, t + 4, (uint32_t)(i + 1), 4);
                put(b, t + 8, (uint32_t)i, 4);
                put(b, t + 12, (uint32_t)off, 4);
                put_text(b, t + 16, r.name, 32);
            }
        }
        put(b, off + 0, r.flags, 4);
        b[off + 4] = r.ver;
        b[off + 5] = r.perms;
        put(b, off + 8, r.uid, 4);
        put(b, off + 12, r.nrev, 4);
        put_id(b, off + 16, r.id);
        put_id(b, off + 32, r.rev);
        put(b, off + 48, r.size, 8);
        put(b, off + 56, len, 8);
        put(b, off + 64, r.ck_version, 4);
        put(b, off + 68, r.ck_nchunks, 4);
        put(b, off + 72, r.ck_csize, 8);
        memcpy(&b[off + 80], r.sha.data(), 64);
        put_time(b, off + 144, r.btime);
        put_time(b, off + 160, r.cmtime);
        put_text(b, off + 176, r.username, 63);
        put_text(b, off + 240, r.lastuser, 63);
        put_text(b, off + 304, r.email, 63);
        // Keeps the record's last byte zero: a length of 376 leaves room for 7 name bytes.
        if (len > 368)
            put_text(b, off + 368, r.name, len - 368 - 1 < 244 ? len - 368 - 1 : 244);
        off += len;
    }
    return b;
}

cfs_id_t cloud_id(uint64_t n)
{
    cfs_id_t id;
    // n * 7 alone repeats in a byte after 256 steps; adding n >> 8 keeps n = 5 and n = 261 apart
    // (35 and 36 added).
    for (int i = 0; i < 16; i++)
        id.id[i] = (uint8_t)(0x11 * (i + 1) + n * 7 + (n >> 8));
    id.id[6] = (uint8_t)(0x40 | (n & 0x0f));  // a version-4 UUID shape
    return id;
}

cfs_id_t local_id(uint64_t n)
{
    cfs_id_t id{};
    for (int i = 0; i < 8; i++)
        id.id[i] = (uint8_t)(n >> (8 * i));
    const char mark[] = "HOVRELID";  // big-endian number, stored little-endian
    for (int i = 0; i < 8; i++)
        id.id[8 + i] = (uint8_t)mark[7 - i];
    return id;
}

Record dir(const std::string &name, uint64_t n)
{
    Record r;
    r.flags = HV_CFP_DIR;
    r.name = name;
    r.id = cloud_id(n);
    r.nrev = 0;
    return r;
}

// The chunk fields describe one 4 MiB chunk whatever `size` is; a test that needs more sets them
// itself. The revision id comes from n + 1000 so that it differs from the file id.
Record file(const std::string &name, uint64_t n, uint64_t size)
{
    Record r;
    r.flags = HV_CFP_FILE;
    r.name = name;
    r.id = cloud_id(n);
    r.rev = cloud_id(n + 1000);
    r.size = size;
    r.ck_version = 1;
    r.ck_nchunks = 1;
    r.ck_csize = 4 << 20;
    for (int i = 0; i < 64; i++)
        r.sha[i] = (uint8_t)(i * 3 + n);
    r.lastuser = "uploader";
    r.username = "owner";
    return r;
}

// Starts at the highest byte and shifts down to the lowest, undoing put(). All eight bytes must
// lie inside the image.
uint64_t get_u64(const Bytes &b, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[off + i];
    return v;
}

uint32_t get_u32(const Bytes &b, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | b[off + i];
    return v;
}

}  // namespace hvcfflimage

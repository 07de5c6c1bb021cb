// Journal image writer for tests and demos: lays down user-log and cloud-log
// files byte for byte as the journal format defines them (hv_journal.h,
// hv_uclog.h): the header sector, records of every type and version, records
// spread over several sectors with the repeated type header and the MD5 of
// the payload alone, the circle (a record straddling the file end goes on at
// the first data sector), generations, and on request damaged records (torn,
// wrong digest, foreign magic). It shares nothing with the engine's journal
// writer; sectors are always 4096 bytes, the size the reader handles.
//
//   hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 64);   // 64 sectors, header included
//   auto up = u.add_op({.type = HV_LOG_UPLOAD_FILE, .path = "/a/b"});
//   u.add_done(up);                                   // DONE releasing it
//   u.save(dir + "/ulog");
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hv_journal.h"
#include "hv_uclog.h"

namespace hvjimage {

constexpr ov_u32 kSector = HV_JOURNAL_SECTSZ;
using Bytes = std::vector<ov_u8>;

struct Time {
    ov_s64 sec = 0;
    ov_s64 nsec = 0;
};

// "00000000-0000-4000-8000-" followed by n as 12 hexadecimal digits.
cfs_id_t test_id(ov_u64 n);
// An id from its UUID text; the null id when the text is not one.
cfs_id_t id_from_text(const char *text);

// The fields of an operation record (types 1 to 6 and 10 to 12). Fields that
// the type or version does not have are not written.
struct Op {
    ov_u32 type = HV_LOG_UPLOAD_FILE;
    ov_u32 version = 0;  // 0: the current version of the type
    ov_u8 origin = 1;    // "REST"
    std::string appname;
    cfs_id_t drvid{};
    ov_u64 userid = 0;
    std::string username;
    Time optime;
    cfs_id_t pfid{};   // parent; the source parent of a rename
    cfs_id_t dpfid{};  // the destination parent of a rename
    cfs_id_t gid{}, eid{}, fid{};
    cfs_id_t altgid{}, alteid{};
    ov_u64 altsize = 0;
    cfs_id_t dgid{}, ngid{}, neid{}, naltgid{}, nalteid{};
    ov_u64 naltsize = 0;
    hv_sha512_t sha512{};
    ov_u64 size = 0;
    ov_u32 state = 0;
    ov_u8 ctyp = 0;
    ov_u16 count = 1;
    cfs_id_t pveid{}, lktoken{};
    Time lmodtime;
    std::string path;   // the path; the source path of a rename
    std::string dpath;  // the destination path of a rename
    // Stored length fields; unset: the path lengths with their NUL. Set them
    // to make a damaged record.
    std::optional<ov_u32> len = std::nullopt, slen = std::nullopt, dlen = std::nullopt;
};

// The payload of an operation record: its type header in the layout of its
// version, then the path or the two paths, each with its NUL.
Bytes op_payload(const Op &op);

struct Done {
    ov_u64 txid = 0;   // released up to
    ov_u64 otxid = 0;  // its user-log id
    ov_s64 off = 0;    // file offset of its first sector
    ov_u64 loff = 0;   // its logical offset (version 2)
    ov_u32 version = HV_LOG_DONE_VERSION;
    Time time;
};
Bytes done_payload(const Done &d);  // 128 bytes; 120 for version 1

struct Req {
    std::string id;  // empty: no request in this slot
    ov_u32 status = 0, overr = 0, rcode = 0;
};

struct PushDone {
    ov_u64 userid = 0;
    std::string username;
    Time time;
    cfs_id_t ids[HV_LOG_NPDIDS]{};
    ov_u64 txid = 0;   // the pushed transaction
    ov_u64 otxid = 0;  // its user-log id
    ov_u32 ptyp = HV_LOG_UPLOAD_FILE;
    Req req[HV_LOG_NREQS];
};
Bytes pushdone_payload(const PushDone &p);  // 1584 bytes

struct Undo {
    ov_u64 userid = 0;
    std::string username;
    Time time;
    ov_u64 otxid = 0;  // the undone transaction
    ov_u32 err = 0;
    ov_u32 utyp = 0;
    ov_u32 reason = 0;
};
Bytes undo_payload(const Undo &u);  // 120 bytes

// Sector-header values shared by all sectors of one record.
struct SectorHdr {
    ov_u64 magic = 0;
    ov_u64 txid = 0;
    ov_u64 otxid = 0;
    ov_u32 gen = 0;
    ov_u8 src = HV_JREC_SRC_JOURNAL;
};

// The type-header size of a payload (0 for DONE, PUSHDONE, UNDO).
ov_size typhdr_size_of(std::span<const ov_u8> payload);
// The sectors a payload takes.
ov_u32 sector_count(std::span<const ov_u8> payload);
// The record's sectors (each kSector bytes) exactly as the journal writes
// them: every sector but the last full, continuation sectors starting with a
// copy of the type header, the digest of the payload alone in each.
std::vector<Bytes> lay_record(std::span<const ov_u8> payload, const SectorHdr &h);

// Where a record went.
struct Placed {
    ov_u64 txid = 0;
    ov_u64 otxid = 0;
    ov_u64 loff = 0;              // logical offset of its first sector
    ov_off poff = 0;              // file offset of its first sector
    std::vector<ov_off> sectors;  // file offsets of all its sectors, in order
};

// The PUSHDONE of `done` with push type `ptyp`: ids and request slots empty.
PushDone pushdone_for(const Placed &done, ov_u32 ptyp, Time t = {});

struct RecOpt {
    std::optional<ov_u64> txid = std::nullopt;   // default: the journal's next id
    std::optional<ov_u64> otxid = std::nullopt;  // default: the id (0 for DONE and PUSHDONE)
    std::optional<ov_u32> gen = std::nullopt;    // default: the header's generation
    std::optional<ov_u64> magic = std::nullopt;  // default: the journal's record magic
    ov_u8 src = HV_JREC_SRC_JOURNAL;
    int keep = -1;         // write only the first `keep` sectors: a torn record
    bool bad_md5 = false;  // store a digest that does not match
};

class Journal {
public:
    // A started journal of `nsect` sectors (header included, at least 2):
    // generation 1, initial id 2, header version 5, write point at logical 0.
    Journal(hv_jtype_t kind, ov_u64 nsect);

    hv_jtype_t kind() const { return kind_; }
    ov_u64 length() const { return img_.size(); }
    // Written into sector 0 by image() and save(); change it freely.
    hv_jhdr_t &header() { return hdr_; }
    const hv_jhdr_t &header() const { return hdr_; }

    ov_u64 loff() const { return loff_; }
    void set_loff(ov_u64 loff) { loff_ = loff; }
    ov_off poff() const { return poff_of(loff_); }
    ov_off poff_of(ov_u64 loff) const;
    ov_u64 next_txid() const { return next_txid_; }
    void set_next_txid(ov_u64 txid) { next_txid_ = txid; }

    // Writes a record at the write point and moves the write point and the
    // next id past it (also for a torn record: its missing sectors keep what
    // they held).
    Placed append(std::span<const ov_u8> payload, const RecOpt &opt = {});
    Placed add_op(const Op &op, const RecOpt &opt = {});
    // A DONE record releasing `released` (ids and both offsets taken from it).
    Placed add_done(const Placed &released, const RecOpt &opt = {}, Time t = {});
    Placed add_done(const Done &d, const RecOpt &opt = {});
    Placed add_pushdone(const PushDone &p, const RecOpt &opt = {});
    // A PUSHDONE for `pushed` with push type `ptyp` and one request slot.
    Placed add_pushdone_for(const Placed &pushed, ov_u32 ptyp, Time t = {});
    // The PUSHDONE of `retired`, of type `type`, retired without a push.
    Placed add_retired(const Placed &retired, ov_u32 type, Time t = {});
    Placed add_undo(const Undo &u, const RecOpt &opt = {});

    // A fresh start: one generation more, the next id becomes the initial
    // id, writing begins again at logical 0; older sectors stay.
    void restart();

    // One sector of the image, to read or damage.
    std::span<ov_u8> sector(ov_off poff);
    void zero_sector(ov_off poff);

    // The whole file, header written.
    const Bytes &image();
    // Writes the image to `path` (mode 0644); 0 or an errno.
    int save(const std::string &path);

private:
    hv_jtype_t kind_;
    hv_jhdr_t hdr_{};
    Bytes img_;
    ov_u64 loff_ = 0;
    ov_u64 next_txid_ = HV_JOURNAL_INITIAL_TXID;
};

// A small sample store's user log and cloud log, the same bytes every time:
// folder create, uploads (one of them two sectors long), renames, deletes,
// an undone operation, DONE and PUSHDONE records; the cloud log has pushed
// and released records, one pushed but unreleased, and unpushed ones from its
// two-sector upload on. Writes `dir`/ulog and `dir`/clog; 0 or an errno.
struct SampleOpt {
    ov_u64 ulog_sectors = 32;
    ov_u64 clog_sectors = 96;
};
int write_sample(const std::string &dir, const SampleOpt &opt = {});
// The two journals of the sample, for tests that want to change them first.
void make_sample(Journal &ulog, Journal &clog);

}  // namespace hvjimage

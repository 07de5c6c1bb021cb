#include "hvreplay.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "cfsapi/download.h"
#include "cutil/cutil.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cffl.h"
#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_datamv.h"
#include "hv_id.h"
#include "hv_rcvry.h"
#include "hv_reflect.h"
#include "hv_tunables.h"
#include "hvfmt/hvfmt.h"
#include "hvlog/hvlog.h"
#include "hvrecover.h"
#include "hvsys/hvsys.h"
#include "hvutil/hvutil.h"
#include "ov_hex.h"

namespace hvrecover {

std::string lowerText(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

using hvrecinfo::HVRecoveryInfo;
using hvtype::CFSResponse;

ReplaySettings replaySettings;
IdTrackers trackers;

// ---- trackers -------------------------------------------------------------

std::string IdTrackers::Resolve(Kind k, const std::string &id) const
{
    std::lock_guard<std::mutex> lk(mu_);
    const auto &m = maps_[k];
    std::string cur = id;
    std::set<std::string> seen{cur};
    for (auto it = m.find(cur); it != m.end(); it = m.find(cur)) {
        if (!seen.insert(it->second).second)
            break;
        cur = it->second;
    }
    return cur;
}

hverr::error IdTrackers::Set(Kind k, const std::string &oldId, const std::string &newId)
{
    if (newId.empty() || newId == oldId)
        return {};
    ov_uuid_t bytes{};
    if (newId.size() != HV_UUID_STRLEN || ov_uuid_parse(newId.c_str(), bytes) != 0)
        return hverr::Errorf("the new %s %q of %s is not a UUID: refused",
                             k == Gid ? "group id" : "folder id", newId, oldId);
    // Printed back from its bytes: the one form every later use sees.
    const std::string canonical = hvutil::Uuid2str(std::span<const uint8_t, 16>(bytes, 16));
    if (canonical == oldId)
        return {};
    std::lock_guard<std::mutex> lk(mu_);
    maps_[k][oldId] = canonical;
    return {};
}

std::string IdTrackers::Get(Kind k, const std::string &oldId) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = maps_[k].find(oldId);
    return it == maps_[k].end() ? std::string() : it->second;
}

void IdTrackers::Clear()
{
    std::lock_guard<std::mutex> lk(mu_);
    maps_[Gid].clear();
    maps_[Fid].clear();
}

namespace {

CFSResponse localErr(hverr::error err)
{
    CFSResponse r;
    r.HvError = std::move(err);
    return r;
}

// ---- name patterns --------------------------------------------------------

// A name character: anything but < > : " / \ | ? *.
#define NC "[^<>:\"/\\\\|?*]"
// A name character that may end a name of forms 3 and 4: neither "." nor
// white space.
#define NC_END "[^<>:\"/\\\\|?*.\\t\\n\\f\\r ]"
#define NC_NODOT "[^<>:\"/\\\\|?*.]"
#define SB_TEXT "(rtf|txt|numbers|key|pdf)"
#define SB_IMG "(bmp|gif|heic|heif|jpe|jpeg|jpg|png|svg|tiff|hdr)"
#define SB_TAIL "\\.sb-[a-z0-9]{8}-[a-z0-9]{6}"

const char *const kTmpFileForms[] = {
    "rfi-" NC "*~",
    "~\\$" NC "+\\.(docx|pptx|xlsx)",
    "\\._(" NC "*" NC_END ")?",
    "\\.smbdeleteaaa(" NC "*" NC_END ")?",
    "~" NC "*\\.idlk",
    "\\.~wrd[0-9]{4}",
    "thumbs\\.db",
    NC "+\\." SB_TEXT SB_TAIL,
    NC "+\\." SB_IMG SB_TAIL,
    "ai[0-9]{10,}" NC "+\\.ai",
    "\\.dat\\.nosync" NC "*",
    NC "+\\." NC "+\\._[0-9]{2}_",
    "[0-9a-f]{8}\\.mactf",
    "atmp[a-z0-9]{4}",
    "atmp[a-z0-9]{8}",
    "\\.~" NC "*",
    "word work file" NC "*",
    "_ovn_\\." NC "*",
    NC "*\\.(_ovn_|_attribs_|_rights_|tmp|ac\\$|sv\\$)",
    NC "*-(spotlight|_ovnmeta)",
    "~" NC "*\\.(xlsx|xlsx \\(deleted\\)|pptx|pptx \\(deleted\\))",
    "~\\$" NC "*\\.~?(vsd|vsdx|vsdm|vdx|vss|vssx|vssm|vsx|vst|vstx|vstm|vsw|vtx|vsl)"
    "( \\(deleted\\))?",
    "~\\$" NC "*\\.(pot|potm|potx|pps|ppsm|ppsx|ppt|pptm|pptx|thmx)( \\(deleted\\))?",
    "~\\$" NC "*\\.(doc|docx|docx \\(deleted\\)|xlsm|xlsm \\(deleted\\)|sldprt|sldasm|sldlfp|"
    "slddrw)",
    NC "*~\\." NC_NODOT "*",
    NC_NODOT "*~",
    NC "*\\.sas\\.b[0-9]{2}",
    "aa[a-z][0-9]{5}",
    "\\.ds_store|\\.metadata_never_index|powerpoint temp|desktop\\.ini",
    "icon\\r",
};

const char *const kTmpFolderForms[] = {
    NC "+\\.(doc|docx|ppt|pptx|xls|xlsx|rtf|txt|numbers|key|pdf)" SB_TAIL,
    NC "+\\." SB_IMG SB_TAIL,
    "\\(a document being saved by photoshop [0-9]{4}\\)",
};

template <size_t N>
std::unique_ptr<icu::RegexPattern> compileForms(const char *const (&forms)[N])
{
    std::string all;
    for (const char *f : forms) {
        if (!all.empty())
            all += "|";
        all += "(?:";
        all += f;
        all += ")";
    }
    UErrorCode st = U_ZERO_ERROR;
    UParseError pe;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(all), UREGEX_CASE_INSENSITIVE, pe, st));
    if (U_FAILURE(st))
        hvlog::Fatal("Name pattern does not compile: %s", u_errorName(st));
    return p;
}

const icu::RegexPattern &tmpFileRegexp()
{
    static const std::unique_ptr<icu::RegexPattern> p = compileForms(kTmpFileForms);
    return *p;
}

const icu::RegexPattern &tmpFolderRegexp()
{
    static const std::unique_ptr<icu::RegexPattern> p = compileForms(kTmpFolderForms);
    return *p;
}

bool matchesWhole(const icu::RegexPattern &p, std::string_view name)
{
    UErrorCode st = U_ZERO_ERROR;
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), (int32_t)name.size()));
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(u, st));
    if (U_FAILURE(st))
        return false;
    const bool ok = m->matches(st);
    return U_SUCCESS(st) && ok;
}

const std::array<UChar32, 15> kInvalidChars = {'*',    '?',    '\\',   ':',    '<',
                                               '>',    '|',    '"',    0x2028, 0x2029,
                                               0x21B9, 0x21E4, 0x21E5, 0x2409, 0x240B};

bool contains(const std::array<UChar32, 15> &list, UChar32 c)
{
    for (UChar32 x : list)
        if (x == c)
            return true;
    return false;
}

// A code point as "U+XXXX", followed by the character in single quotes when
// it is printable (letters, marks, numbers, punctuation, symbols, the blank).
std::string codePointText(UChar32 c)
{
    std::string s = hvfmt::Sprintf("U+%04X", (unsigned)c);
    const int8_t t = u_charType(c);
    const bool printable =
        c == ' ' || !(t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR ||
                      t == U_SURROGATE || t == U_UNASSIGNED || t == U_SPACE_SEPARATOR ||
                      t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR);
    if (printable) {
        char buf[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool err = false;
        U8_APPEND((uint8_t *)buf, n, (int32_t)sizeof(buf), c, err);
        if (!err)
            s += " '" + std::string(buf, (size_t)n) + "'";
    }
    return s;
}

bool validUtf8(std::string_view s)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    const int32_t n = (int32_t)s.size();
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

// The library's NFC normaliser, got once. The walk's workers compare names
// at once: the library publishes its instance through its own atomics, which
// ThreadSanitizer does not see, while a static's guarded start it does.
const icu::Normalizer2 *nfcInstance()
{
    static const icu::Normalizer2 *const nfc = [] {
        UErrorCode st = U_ZERO_ERROR;
        const icu::Normalizer2 *n = icu::Normalizer2::getNFCInstance(st);
        return U_FAILURE(st) ? nullptr : n;
    }();
    return nfc;
}

// NFC, then the service's lower-casing.
std::string nfcLower(std::string_view s)
{
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = nfcInstance();
    std::string out;
    if (nfc == nullptr)
        return cutil::JavaToLower(s);
    icu::UnicodeString n = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), (int32_t)s.size())), st);
    if (U_FAILURE(st))
        return cutil::JavaToLower(s);
    n.toUTF8String(out);
    return cutil::JavaToLower(out);
}

// A 16-byte id from UUID text.
hverr::error toId(const std::string &text, cfs_id_t &id)
{
    std::array<uint8_t, 16> b{};
    if (hverr::error err = hvutil::Str2uuid(text, b))
        return err;
    std::memcpy(id.id, b.data(), 16);
    return {};
}

std::string idText(const cfs_id_t &id)
{
    return hvutil::Uuid2str(std::span<const uint8_t, 16>(id.id, 16));
}

// The bitmap steps share the engine's one bitmap context: each sets it up
// and tears it down, so they run one at a time.
std::mutex bmapStepMu;

}  // namespace

// ---- filters and path checks ----------------------------------------------

bool IsUserOp(const HVRecoveryInfo &rec)
{
    static const char *const userOps[] = {"UPLOAD_FILE",   "DUPLOAD_FILE",  "DELETE_FILE",
                                          "CREATE_FOLDER", "DELETE_FOLDER", "RENAME_FILE",
                                          "RENAME_FOLDER"};
    for (const char *op : userOps)
        if (rec.Operation == op)
            return true;
    return false;
}

bool IsUpload(const HVRecoveryInfo &rec)
{
    return rec.Operation == "UPLOAD_FILE" || rec.Operation == "DUPLOAD_FILE";
}

bool IsUndo(const HVRecoveryInfo &rec) { return rec.Operation == "UNDO"; }

std::pair<bool, hverr::error> validatePath(const std::string &path, bool baseName)
{
    if (path.empty() || (!baseName && path[0] != '/'))
        return {false, hverr::Errorf("Invalid path %s", path)};
    if (!validUtf8(path))
        return {false, hverr::Errorf("Invalid utf8 representation %s", path)};
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ' || name.back() == '.'))
        return {false, hverr::Errorf("Invalid suffix or prefix %s", name)};
    if (name.size() > 245 || path.size() > 4999)
        return {false, hverr::Errorf("Length exceeds max %s", path)};

    bool tmp = matchesWhole(tmpFileRegexp(), name);
    if (!tmp && hv_lns_fbuf_enabled.load(std::memory_order_relaxed)) {
        const std::string clean = hvrecinfo::CleanPath(path);
        size_t pos = 0;
        while (!tmp && pos <= clean.size()) {
            size_t next = clean.find('/', pos);
            if (next == std::string::npos)
                next = clean.size();
            tmp = matchesWhole(tmpFolderRegexp(), std::string_view(clean).substr(pos, next - pos));
            pos = next + 1;
        }
    }

    const auto *p = reinterpret_cast<const uint8_t *>(path.data());
    const int32_t n = (int32_t)path.size();
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return {tmp, hverr::Errorf("Invalid control char %s", codePointText(c))};
        if (c > 0xFFFF)
            return {tmp, hverr::Errorf("Invalid len of char %s", codePointText(c))};
        if (contains(kInvalidChars, c))
            return {tmp, hverr::Errorf("Invalid banned char %s", codePointText(c))};
    }
    return {tmp, {}};
}

bool isTempFile(const std::string &path)
{
    auto [tmp, err] = validatePath(path, false);
    if (err)
        hvlog::ErrorMsg(err, "IsTempFile err: [%v]", path);
    return tmp;
}

// ---- handlers -------------------------------------------------------------

namespace {
void useTransient(HVRecoveryInfo &rec)
{
    if (rec.InfoSrc == "clog" || rec.InfoSrc == "ulog")
        rec.SrcPath = replaySettings.transientPath;
}

// Moves a data file the store holds elsewhere to `path` in the transient
// area, where an upload reads it.
hverr::error moveIntoTransient(const std::string &from, const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec)
        return hverr::SysError("mkdir", std::filesystem::path(path).parent_path().string(),
                               ec.value());
    return hvsys::HvRename(from, path);
}

// Whether a staged upload named after another group than the record's is
// still this record's data: it carries no recovery record (the upload
// stamps one once its record is durable, which a failed sync never is) or
// one of this entry. One that belongs to another upload stays where it is.
bool stagedForRecord(const std::string &staged, const cfs_id_t &eid)
{
    hv_rcvry_xattr_t *x = nullptr;
    const int rc = hv_rcvry_get_xattr(staged.c_str(), &x);
    const bool ours = rc == ENODATA || (rc == 0 && hv_cfs_id_compare(&x->rcvry_eid, &eid) == 0);
    hv_rcvry_free_xattr(x);
    return ours;
}

// The writer makes an upload's record durable before it moves the data
// into the transient area: a stop or a failed sync between the two leaves
// it where it was. The engine's start moves it on before it pushes the
// upload; so does the replay of a journal record, whose upload then finds
// its data where it reads it. The data is looked for where the engine's
// start looks:
// - the stage area, as "upload.<group id>.<n>", the file whose inode the
//   record's local entry id names. The name's group id is the one the
//   upload was staged under: the record's own for a new file, a fresh one
//   for new data of a file the store already holds, whose record names the
//   file's group;
// - for a client's write (an entry id of the client host's kind), the
//   SMB-transient area, under the record's own data path.
hverr::error placeUploadLeftBehind(const HVRecoveryInfo &rec)
{
    if (rec.InfoSrc != "clog" && rec.InfoSrc != "ulog")
        return {};
    if (!hv_gctx || !hv_gctx->hvt_stage)
        return {};
    auto [path, perr] = recoverSvc->dataPath(rec);
    if (perr)
        return {};
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    cfs_id_t gid{}, eid{};
    if (toId(rec.Gid, gid) || toId(rec.Eid, eid))
        return {};
    char name[256];
    if (const int rc = hv_logreplay_reflect_stagename(hv_id2ino(&eid), name, nullptr); rc != 0) {
        if (rc != ENOENT || !hv_cfs_id_is_smbhigh(&eid) || !hv_gctx->hvt_smbtransient)
            return {};
        char rel[HV_DATAPATH_BUFSZ];
        const std::string smb =
            std::string(hv_gctx->hvt_smbtransient) + "/" + hv_datapath(rel, &gid, &eid);
        if (struct stat st{}; ::lstat(smb.c_str(), &st) != 0)
            return {};
        if (hverr::error err = moveIntoTransient(smb, path))
            return err;
        hvlog::Info("The data of the upload of %s was still in the SMB-transient area: moved %s "
                    "to %s",
                    rec.DstPath, smb, path);
        return {};
    }
    char g[HV_UUID_STRLEN + 1];
    const std::string prefix = std::string("upload.") + hv_cfs_id_tostr(&gid, g) + ".";
    const std::string_view sname(name);
    if (!sname.starts_with("upload."))
        return {};
    const std::string staged = std::string(hv_gctx->hvt_stage) + "/" + name;
    if (!sname.starts_with(prefix) && !stagedForRecord(staged, eid))
        return {};
    if (hverr::error err = moveIntoTransient(staged, path))
        return err;
    hvlog::Info("The data of the upload of %s was still staged: moved %s to %s", rec.DstPath,
                staged, path);
    return {};
}
}  // namespace

CFSResponse recUploadFile(HVRecoveryInfo &rec)
{
    rec.DstParentFid = trackers.Resolve(IdTrackers::Fid, rec.DstParentFid);
    useTransient(rec);
    rec.IsTempFile = isTempFile(rec.DstPath);
    recoverSvc->UpdateSrcPath(rec);
    if (hverr::error err = placeUploadLeftBehind(rec))
        return localErr(err);
    return recoverSvc->UploadFile(rec);
}

CFSResponse recDeleteFile(HVRecoveryInfo &rec)
{
    rec.Gid = trackers.Resolve(IdTrackers::Gid, rec.Gid);
    return recoverSvc->DeleteFile(rec);
}

namespace {
// The answer of an operation found already applied.
CFSResponse alreadyDone(std::string why)
{
    CFSResponse done;
    done.HvStatus = 200;
    done.HvResponse = AlreadyInCloud{std::move(why)};
    return done;
}

// Where the operations still to be replayed finally move each folder they
// rename, by the folder's id in the records.
std::mutex renamesMu;
std::map<std::string, std::string> laterRenames;

std::optional<std::string> laterRename(const std::string &fid)
{
    std::lock_guard<std::mutex> lk(renamesMu);
    auto it = laterRenames.find(fid);
    if (it == laterRenames.end())
        return std::nullopt;
    return it->second;
}

}  // namespace

void SetLaterFolderRenames(std::map<std::string, std::string> renames)
{
    std::lock_guard<std::mutex> lk(renamesMu);
    laterRenames = std::move(renames);
}

namespace {
std::mutex journalOpsMu;
JournalOperations journalOps;

// The object's rename and delete behind the operation of user-log id
// `after`. An operation whose id is unknown (0) has nothing behind it.
std::optional<JournalOperations::Move> renameAfter(const std::string &id, uint64_t after)
{
    std::lock_guard<std::mutex> lk(journalOpsMu);
    auto it =
        id.empty() || after == 0 ? journalOps.lastRename.end() : journalOps.lastRename.find(id);
    if (it == journalOps.lastRename.end() || it->second.id <= after)
        return std::nullopt;
    return it->second;
}
// The user-log id of that delete, 0 when there is none.
uint64_t deletedAfter(const std::string &id, uint64_t after)
{
    std::lock_guard<std::mutex> lk(journalOpsMu);
    auto it =
        id.empty() || after == 0 ? journalOps.lastDelete.end() : journalOps.lastDelete.find(id);
    return it != journalOps.lastDelete.end() && it->second > after ? it->second : 0;
}
// The last upload of the journals that went to each file before this run:
// by the group id the cloud gives the file, the upload's user-log id and
// its data's ids. Made when first asked, from the versions the store holds
// under the cloud's ids.
struct SentUpload {
    uint64_t id = 0;
    std::string gid, eid;
};
std::optional<std::map<std::string, SentUpload>> sentUploads;
// Counts the runs whose journal operations were set: the pushed-version
// index is read again for each.
std::atomic<unsigned> pushedIndexRun{0};
// The files whose renames this run carried forward, by their group id in
// the records: the path where the cloud still holds each (the source of
// the first rename carried).
std::map<std::string, std::string> carriedFrom;
}  // namespace

void SetJournalOperations(JournalOperations ops)
{
    std::lock_guard<std::mutex> lk(journalOpsMu);
    journalOps = std::move(ops);
    sentUploads.reset();
    carriedFrom.clear();
    pushedIndexRun++;  // a new run reads what the runs before it moved
}

// A creation whose folder (or its parent) a later operation renames: when
// nothing is at the path and the rename's destination holds a folder, an
// earlier run made the folder and moved it (the rename will find it in
// place). Its id is the one the operations behind take.
CFSResponse recCreateFolder(HVRecoveryInfo &rec)
{
    if (!rec.FallBack && !rec.Fid.empty()) {
        // Moved by a later rename of its own, or of its parent's.
        std::optional<std::string> to = laterRename(rec.Fid);
        if (const size_t slash = rec.DstPath.rfind('/');
            !to && !rec.DstParentFid.empty() && slash != std::string::npos) {
            if (const std::optional<std::string> parent = laterRename(rec.DstParentFid))
                to = *parent + rec.DstPath.substr(slash);
        }
        if (to && recoverSvc->CloudFolderId(rec, rec.DstPath).empty()) {
            if (const std::string at = recoverSvc->CloudFolderId(rec, *to); !at.empty()) {
                if (hverr::error err = trackers.Set(IdTrackers::Fid, rec.Fid, at))
                    return localErr(err);
                return alreadyDone(hvfmt::Sprintf(
                    "a later rename moves it to %s, where the cloud holds it as %s", *to, at));
            }
        }
    }
    return recoverSvc->CreateFolder(rec);
}

CFSResponse recDeleteFolder(HVRecoveryInfo &rec)
{
    rec.Fid = trackers.Resolve(IdTrackers::Fid, rec.Fid);
    return recoverSvc->DeleteFolder(rec);
}

// The engine pushes such a rename as a delete and keeps the copy in the
// local namespace. Moved instead, the file would stay in the cloud under
// the temporary name, where the later delete of that name, a local one,
// never reaches it.
bool leavesTheCloud(const HVRecoveryInfo &rec)
{
    return !rec.FallBack && rec.Operation == "RENAME_FILE" && isTempFile(rec.DstPath) &&
           !isTempFile(rec.SrcPath);
}

namespace {
bool knownAsAnotherFile(const std::string &storeGid, const std::string &cloudGid);
}  // namespace

CFSResponse recRenameFile(HVRecoveryInfo &rec)
{
    const std::string storeGid = rec.Gid;
    rec.Gid = trackers.Resolve(IdTrackers::Gid, rec.Gid);
    if (leavesTheCloud(rec)) {
        rec.IsTempFile = true;  // no cloud id to track: the file left the cloud
        return recoverSvc->DeleteFile(rec);
    }
    rec.DstParentFid = trackers.Resolve(IdTrackers::Fid, rec.DstParentFid);
    // The move by the source path is for a file the cloud knows by an id
    // the records do not give. Another file may hold that name by now (one
    // the journals make there later, which an upload run or an earlier run
    // sent): moved, it would take this file's place, and the operations
    // behind, by this file's id, would rename or delete it.
    return recoverSvc->RenameFileGuarded(rec, [&](const std::string &there) {
        if (!knownAsAnotherFile(storeGid, there))
            return true;
        hvlog::Info("RENAME_FILE of %s to %s: the cloud file %s at the source is another file of "
                    "the store, not moved by its path",
                    rec.SrcPath, rec.DstPath, there);
        return false;
    });
}

CFSResponse recRenameFolder(HVRecoveryInfo &rec)
{
    rec.Fid = trackers.Resolve(IdTrackers::Fid, rec.Fid);
    rec.DstParentFid = trackers.Resolve(IdTrackers::Fid, rec.DstParentFid);
    return recoverSvc->RenameFolder(rec);
}

CFSResponse recDUploadFile(HVRecoveryInfo &rec)
{
    rec.DstParentFid = trackers.Resolve(IdTrackers::Fid, rec.DstParentFid);
    useTransient(rec);
    rec.IsTempFile = isTempFile(rec.DstPath);
    recoverSvc->UpdateSrcPath(rec);
    if (!replaySettings.noDiffSync) {
        CFSResponse r = recoverSvc->UploadPartiallyCachedFile(rec, getDRegions);
        if (!r.HvError && (r.HvStatus == 200 || r.HvStatus == 201))
            return r;
        hvlog::ErrorMsg(r.HvError ? r.HvError : hverr::error::New("None"),
                        "Failed to upload parially cached file %s with status %d", rec.SrcPath,
                        r.HvStatus);
    }
    if (rec.InfoSrc != "xattr") {
        auto [path, perr] = recoverSvc->dataPath(rec);
        if (perr)
            return localErr(perr);
        auto [st, serr] = hvsys::HvDataFileStat(path);
        if (serr || !st) {
            hverr::error err = serr ? serr : hverr::Errorf("no such file %s", path);
            hvlog::ErrorMsg(err, "Failed to stat the file %s", path);
            return localErr(err);
        }
        if (hverr::error err = getCloneInfo(path, rec)) {
            hvlog::ErrorMsg(err, "Failed to get bmap info of file %s", path);
            return localErr(err);
        }
    }
    return recoverSvc->Transform2WFUpload(rec, downloadAndPatchFileWrapper);
}

// ---- dispatch -------------------------------------------------------------

namespace {
using Handler = CFSResponse (*)(HVRecoveryInfo &);
using PostPush = void (*)(const HVRecoveryInfo &, CFSResponse);
using Track = hverr::error (*)(const HVRecoveryInfo &, const CFSResponse &);
struct OpRow {
    const char *op;
    Handler handler;
    PostPush post;  // the store's side of a push: off with -nopostpush
    Track track;    // the ids the cloud gave, which later operations name
};
const OpRow kOps[] = {
    {"UPLOAD_FILE", recUploadFile, UFPostPush, UFTrack},
    {"DUPLOAD_FILE", recDUploadFile, DUFPostPush, nullptr},
    {"DELETE_FILE", recDeleteFile, nullptr, nullptr},
    {"CREATE_FOLDER", recCreateFolder, CDPostPush, CDTrack},
    {"DELETE_FOLDER", recDeleteFolder, nullptr, nullptr},
    {"RENAME_FILE", recRenameFile, nullptr, RFTrack},
    {"RENAME_FOLDER", recRenameFolder, nullptr, RDTrack},
};

const OpRow *rowOf(const std::string &op)
{
    for (const OpRow &r : kOps)
        if (op == r.op)
            return &r;
    return nullptr;
}
}  // namespace

namespace {

// The versions the store's post-push steps moved out of the transient area,
// by the entry id they had there: the entry-id map holds one empty file per
// such version, "<gid>.<old eid>:<new eid>" below three folder levels, under
// the ids the cloud gave. The moved data file keeps its recovery attribute,
// whose record names the group id the version had in the store: the newest
// such record of each group tells which version of a file the cloud got
// last. Read once per store, when first needed: what this run moves itself
// it also tracks itself, and a version not found after it moved some is
// looked for again in the store.
struct PushedVersion {
    std::string gid, eid;
};
struct PushedIndex {
    std::map<std::string, PushedVersion> byOldEid;
    std::vector<PushedVersion> all;
    // Read only when first asked: it opens every data file the index names.
    // The record of each file's newest pushed version, and the group id
    // the cloud gave the file.
    struct Newest {
        HVRecoveryInfo rec;
        std::string cloudGid;
    };
    std::optional<std::map<std::string, Newest>> newestByOldGid;
    // The newest of them by the path (lower case) their record names.
    std::map<std::string, Newest> newestByPath;
    // This run moved versions since the entries were read: the store may
    // hold names for them (a staged upload's too) that a read again finds.
    bool moved = false;
};

void readPushedIndex(const char *eidmaps, PushedIndex &ix)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(eidmaps, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t dot = name.find('.'), colon = name.find(':');
        if (dot == std::string::npos || colon == std::string::npos || colon < dot)
            continue;
        const PushedVersion v{name.substr(0, dot), name.substr(colon + 1)};
        ix.byOldEid[name.substr(dot + 1, colon - dot - 1)] = v;
        ix.all.push_back(v);
    }
}

void readNewestVersions(const char *dcfs, PushedIndex &ix)
{
    auto &newestByOldGid = ix.newestByOldGid.emplace();
    for (const PushedVersion &v : ix.all) {
        if (!dcfs || v.gid.size() != HV_UUID_STRLEN || v.eid.size() != HV_UUID_STRLEN)
            continue;
        char rel[HV_DATAPATH_BUFSZ];
        hvrecinfo::XattrResult x = hvrecinfo::GetRecoveryXattr(
            std::string(dcfs) + "/" + hv_datapath_str(rel, v.gid.c_str(), v.eid.c_str()));
        if (x.err || x.value.Gid.empty())
            continue;
        PushedIndex::Newest &atPath = ix.newestByPath[lowerText(x.value.DstPath)];
        if (atPath.rec.Gid.empty() || atPath.rec.OpTime.v < x.value.OpTime.v)
            atPath = {x.value, v.gid};
        PushedIndex::Newest &newest = newestByOldGid[lowerText(x.value.Gid)];
        if (newest.rec.Gid.empty() || newest.rec.OpTime.v < x.value.OpTime.v)
            newest = {std::move(x.value), v.gid};
    }
}

// The one index of the process (not one per caller of the template below).
struct PushedIndexState {
    std::mutex mu;
    std::optional<PushedIndex> index;
    std::string indexed;  // the folder the index was read from
    unsigned run = 0;     // and the run it was read for
};
PushedIndexState &pushedIndexState()
{
    static PushedIndexState st;
    return st;
}

// Runs `use` on the index of the store the engine has open; `newest`: with
// the newest version of each group read; `refresh`: the entries read again
// when this run moved versions since they were.
template <class F>
auto withPushedIndex(bool newest, F use, bool refresh = false)
{
    PushedIndexState &st = pushedIndexState();
    std::lock_guard<std::mutex> lk(st.mu);
    std::optional<PushedIndex> &index = st.index;
    std::string &indexed = st.indexed;
    unsigned &run = st.run;
    const char *root = hv_gctx ? hv_gctx->hvt_eidmaps : nullptr;
    if (!index || indexed != (root ? root : "") || run != pushedIndexRun.load()) {
        index.emplace();
        indexed = root ? root : "";
        run = pushedIndexRun.load();
        if (root != nullptr)
            readPushedIndex(root, *index);
    }
    if (refresh && index->moved && root != nullptr) {
        index->byOldEid.clear();
        index->all.clear();
        readPushedIndex(root, *index);
        index->moved = false;
    }
    if (newest && !index->newestByOldGid)
        readNewestVersions(root ? hv_gctx->hvt_dcfs : nullptr, *index);
    return use(*index);
}

// A version this run's post-push step moved under the cloud's ids: the
// index, once read, knows it as it would after a read again.
void notePushed(const HVRecoveryInfo &rec, const std::string &newGid, const std::string &newEid)
{
    withPushedIndex(false, [&](PushedIndex &ix) {
        const PushedVersion v{lowerText(newGid), lowerText(newEid)};
        ix.byOldEid[lowerText(rec.Eid)] = v;
        ix.moved = true;
        if (!ix.newestByOldGid)
            return 0;
        PushedIndex::Newest &atPath = ix.newestByPath[lowerText(rec.DstPath)];
        if (atPath.rec.Gid.empty() || atPath.rec.OpTime.v < rec.OpTime.v)
            atPath = {rec, v.gid};
        PushedIndex::Newest &newest = (*ix.newestByOldGid)[lowerText(rec.Gid)];
        if (newest.rec.Gid.empty() || newest.rec.OpTime.v < rec.OpTime.v)
            newest = {rec, v.gid};
        return 0;
    });
}

std::optional<PushedVersion> pushedVersion(const std::string &oldEid)
{
    auto find = [&](const PushedIndex &ix) -> std::optional<PushedVersion> {
        auto it = ix.byOldEid.find(lowerText(oldEid));
        if (it == ix.byOldEid.end())
            return std::nullopt;
        return it->second;
    };
    if (std::optional<PushedVersion> v = withPushedIndex(false, find))
        return v;
    return withPushedIndex(false, find, true);
}

// Whether the versions the store moved under the cloud's ids know the cloud
// file `cloudGid` as another file of the store than `storeGid`, and never
// as that one.
bool knownAsAnotherFile(const std::string &storeGid, const std::string &cloudGid)
{
    return withPushedIndex(true, [&](const PushedIndex &ix) {
        bool other = false;
        for (const auto &[oldGid, newest] : *ix.newestByOldGid) {
            if (lowerText(newest.cloudGid) != lowerText(cloudGid))
                continue;
            if (oldGid == lowerText(storeGid))
                return false;
            other = true;
        }
        return other;
    });
}

// Why a journal upload must not go to its path: the cloud took a newer
// upload of another file there (one -uploadonly sent before the journals'
// delete of this file was replayed), and this one would become its newest
// version. Empty when none is known.
std::string pathTakenLater(const HVRecoveryInfo &rec)
{
    return withPushedIndex(true, [&](const PushedIndex &ix) -> std::string {
        auto it = ix.newestByPath.find(lowerText(rec.DstPath));
        if (it == ix.newestByPath.end())
            return "";
        const HVRecoveryInfo &newest = it->second.rec;
        if (lowerText(newest.Gid) == lowerText(rec.Gid) || !(rec.OpTime.v < newest.OpTime.v))
            return "";
        return hvfmt::Sprintf("the cloud holds a newer file there, %s of op time %f",
                              it->second.cloudGid, newest.OpTime.v);
    });
}

// Why an upload must not go: the store moved a newer version of the same
// file out of the transient area after the cloud took it; and the group id
// the cloud gave the file. Nothing when none is known. Of two versions the
// journals both upload, the later upload is the newer (their times need not
// be in that order); otherwise the later time is.
struct NewerVersion {
    std::string why, cloudGid;
};
std::optional<NewerVersion> newerVersionPushed(const HVRecoveryInfo &rec)
{
    const std::optional<PushedIndex::Newest> found =
        withPushedIndex(true, [&](const PushedIndex &ix) -> std::optional<PushedIndex::Newest> {
            auto it = ix.newestByOldGid->find(lowerText(rec.Gid));
            if (it == ix.newestByOldGid->end())
                return std::nullopt;
            return it->second;
        });
    if (!found)
        return std::nullopt;
    const HVRecoveryInfo &newest = found->rec;
    if (lowerText(newest.Eid) == lowerText(rec.Eid))
        return std::nullopt;
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    uint64_t newestUpload = 0;
    if (self != 0) {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        auto v = journalOps.versions.find(lowerText(newest.Eid));
        if (v != journalOps.versions.end())
            newestUpload = v->second.id;
    }
    if (newestUpload != 0 ? newestUpload < self : newest.OpTime.v < rec.OpTime.v)
        return std::nullopt;
    return NewerVersion{
        hvfmt::Sprintf("a version as new or newer, entry %s of op time %f, went before it",
                       newest.Eid, newest.OpTime.v),
        found->cloudGid};
}

// The one rule of success: the result line's SUCCESS, the exit status, a
// flush's FATAL and the post-push steps all follow it. The service answers
// a done operation with 200 or 201; any other answer, a 2xx included, left
// it undone or unknown.
bool isDone(const CFSResponse &r) { return !r.HvError && (r.HvStatus == 200 || r.HvStatus == 201); }

// The new entry id of a diff upload's answer (a commit, a status or a whole
// upload), or empty.
std::string dupNewEid(const CFSResponse &resp)
{
    const std::string api = resp.HvRequest ? resp.HvRequest->HvAPIName : std::string();
    if (api == "diff_sync:commit") {
        if (const auto *a = resp.Response<hvtype::CFSCommitResp>())
            return a->EntryId;
    } else if (api == "diff_sync:status") {
        if (const auto *a = resp.Response<hvtype::CFSDSyncStatusResp>())
            return a->Success.EntryId;
    } else if (const auto *a = resp.Response<hvtype::CFSCreateFileResponse>()) {
        return a->Entry_id;
    }
    return "";
}

// What an answer the service gave as done lacks of the ids that the store's
// post-push step and the later operations of the run need, or empty. Such
// an answer did not tell where the operation left the object: it failed.
std::string missingIds(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    // `what` names the ids; none given, or one that is no UUID, fails.
    auto check = [](const char *what, std::initializer_list<std::string> ids) -> std::string {
        bool any = false;
        for (const std::string &v : ids)
            any = any || !v.empty();
        if (!any)
            return hvfmt::Sprintf("no %s", what);
        cfs_id_t id{};
        for (const std::string &v : ids)
            if (toId(v, id))
                return hvfmt::Sprintf("the %s hold %q, which is not a UUID", what, v);
        return "";
    };
    const std::string &op = rec.Operation;
    if (op == "UPLOAD_FILE") {
        const auto *a = resp.Response<hvtype::CFSCreateFileResponse>();
        return check("group and entry id of the uploaded file",
                     {a ? a->Group_id : "", a ? a->Entry_id : ""});
    }
    if (op == "DUPLOAD_FILE")
        return check("new entry id of the uploaded file", {dupNewEid(resp)});
    if (op == "CREATE_FOLDER") {
        const auto *a = resp.Response<hvtype::CFSFsCreateFolderResponse>();
        if (std::string why = check("id of the new folder", {a ? a->Fid : ""}); !why.empty())
            return why;
        if (a->Path.size() < 2 || a->Path[0] != '/')
            return "no path of the new folder";
        return "";
    }
    if (op == "RENAME_FILE") {
        const auto *a = resp.Response<hvtype::CFSRenameFileResponse>();
        return check("group id of the renamed file", {a ? a->Gid : ""});
    }
    if (op == "RENAME_FOLDER") {
        const auto *a = resp.Response<hvtype::CFSRenameFolderResponse>();
        return check("id of the renamed folder", {a ? a->Fid : ""});
    }
    return "";
}

// Why a journal upload whose data the store no longer holds needs no
// sending: the engine reduced it into a later upload of the same file (a
// newer version pushed in its place), dropped its data, and then could not
// write the record that settles it, or was stopped before it did. The
// later upload of the journals carries the file's newer data; this version
// would only have been replaced by it. `storeGid` is the file's group id in
// the store. Empty when the journals hold no later upload of the file.
std::string supersededLater(const HVRecoveryInfo &rec, const std::string &storeGid)
{
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    if ((rec.InfoSrc != "clog" && rec.InfoSrc != "ulog") || self == 0 || storeGid.empty())
        return "";
    std::lock_guard<std::mutex> lk(journalOpsMu);
    for (const auto &[id, eid] : journalOps.uploads) {  // ascending: the first later one
        if (id <= self)
            continue;
        auto v = journalOps.versions.find(lowerText(eid));
        if (v != journalOps.versions.end() && lowerText(v->second.gid) == lowerText(storeGid))
            return hvfmt::Sprintf("its data is gone, and the later upload %d of the journals "
                                  "sends the file's newer data",
                                  id);
    }
    return "";
}

// Why the operation that got `resp` is already applied in the cloud, or
// empty: an upload whose data the store holds under the cloud's ids (a
// temporary file's: in the local namespace), a delete of an object the cloud
// no longer has, a rename whose destination holds the object, or whose
// object later renames of the journals moved on or a later delete removed,
// or a file rename onto a name another file holds while a later rename or
// delete of the journals takes the file elsewhere. Everything else that
// failed stays a failure.
std::string alreadyApplied(HVRecoveryInfo &rec, const CFSResponse &resp, const std::string &storeId)
{
    if (isDone(resp) || rec.FallBack)
        return "";
    const std::string &op = rec.Operation;
    if (IsUpload(rec) && !rec.IsTempFile && hverr::Is(resp.HvError, hverr::ErrNotExist)) {
        const std::optional<PushedVersion> v = pushedVersion(rec.Eid);
        if (!v)
            return supersededLater(rec, storeId);
        if (trackers.Set(IdTrackers::Gid, rec.Gid, v->gid))
            return "";  // no cloud id: the failure stands
        return hvfmt::Sprintf("the store holds its data under the cloud's ids %s.%s", v->gid,
                              v->eid);
    }
    // A temporary file's upload only moves its data to the local-namespace
    // area: a run again finds it there, or, once a rename gave the file a
    // cloud name, moved on under the ids the cloud gave that rename's upload.
    if (IsUpload(rec) && rec.IsTempFile && hverr::Is(resp.HvError, hverr::ErrNotExist)) {
        auto [path, perr] = recoverSvc->dataPath(rec);
        auto [moved, lerr] =
            perr ? hverr::Result<std::string>{{}, perr} : hvrecinfo::lnsPlace(path);
        if (lerr)
            return "";
        if (auto [st, serr] = hvsys::HvDataFileStat(moved); !serr && st)
            return hvfmt::Sprintf("the store holds its data in the local namespace at %s", moved);
        if (const std::optional<PushedVersion> v = pushedVersion(rec.Eid))
            return hvfmt::Sprintf("the store holds its data under the cloud's ids %s.%s", v->gid,
                                  v->eid);
        return "";
    }
    if ((op == "DELETE_FILE" || op == "DELETE_FOLDER") && !resp.HvError && resp.HvStatus == 404)
        return hvfmt::Sprintf("the cloud no longer has %s",
                              op == "DELETE_FILE" ? rec.Gid : rec.Fid);
    // A run again: the earlier run made the folder and applied the later
    // delete of it, or of the folder it is made in, which took that folder
    // out of the cloud too; there is nothing left to make it in. Made now,
    // it would only go again with that delete.
    if (op == "CREATE_FOLDER" && !resp.HvError && resp.HvStatus == 404) {
        const uint64_t self = (uint64_t)rec.UserTxID.v;
        if (const uint64_t del = deletedAfter(storeId, self); del != 0)
            return hvfmt::Sprintf("the cloud has no folder to make it in, and the later delete "
                                  "%d removes it",
                                  del);
        if (const uint64_t del = deletedAfter(rec.DstParentFid, self);
            del != 0 && !renameAfter(storeId, self))
            return hvfmt::Sprintf("the cloud has no folder to make it in, and the later delete "
                                  "%d removes that folder %s",
                                  del, rec.DstParentFid);
    }
    if (op == "RENAME_FILE" && rec.IsTempFile && leavesTheCloud(rec) && !resp.HvError &&
        resp.HvStatus == 404)
        return hvfmt::Sprintf("the cloud no longer has %s, which left it for a temporary name",
                              rec.Gid);
    if (op == "RENAME_FILE" || op == "RENAME_FOLDER") {
        const bool file = op == "RENAME_FILE";
        const std::string &id = file ? rec.Gid : rec.Fid;
        const std::string at = file ? recoverSvc->CloudFileId(rec, rec.DstPath)
                                    : recoverSvc->CloudFolderId(rec, rec.DstPath);
        if (!id.empty() && at == id)
            return hvfmt::Sprintf("its destination already holds %s", id);
        // A run again: the earlier run applied this rename and the ones
        // behind it, which moved the object on (its source is gone, or its
        // destination holds another object by now), or deleted it.
        const uint64_t self = (uint64_t)rec.UserTxID.v;
        if (const auto later = renameAfter(storeId, self); later && !id.empty()) {
            const std::string there = file ? recoverSvc->CloudFileId(rec, later->to)
                                           : recoverSvc->CloudFolderId(rec, later->to);
            if (there == id)
                return hvfmt::Sprintf("a later rename moves %s on to %s, where the cloud holds it",
                                      id, later->to);
        }
        if (!resp.HvError && resp.HvStatus == 404 && deletedAfter(storeId, self) != 0)
            return hvfmt::Sprintf("the cloud no longer has %s, which a later delete removes", id);
        // The destination holds another file: one the cloud got from an
        // operation behind this one (an upload run, or an earlier run of
        // the flush), for when the journals made this rename the name was
        // free. A later rename of the journals moves the file on by its id
        // and a later delete removes it by its id, so it would never be
        // seen at this name: the rename is void. A run again meets this
        // when it moves a file back along its rename chain.
        if (file && !resp.HvError && resp.HvStatus == 409 && !id.empty() && !at.empty() &&
            lowerText(at) != lowerText(id)) {
            if (const auto later = renameAfter(storeId, self))
                return hvfmt::Sprintf("its destination holds another file, %s, and a later rename "
                                      "moves %s on to %s",
                                      at, id, later->to);
            if (const uint64_t del = deletedAfter(storeId, self); del != 0)
                return hvfmt::Sprintf("its destination holds another file, %s, and the later "
                                      "delete %d removes %s",
                                      at, del, id);
        }
    }
    return "";
}

// A file rename the engine pushes as an upload of the file's data to the
// destination, for the cloud never had the file: a new file whose upload
// the engine released unpushed for the rename to carry, or a file that
// leaves the local namespace under a cloud name. Its move answers 404 by id
// and by path. Such a rename is known by that answer, a file no push or
// replay gave a cloud id, and the record's data in the transient area or
// the local namespace (moved into the transient area here, where the
// upload's post-push step finds every upload's data), or moved on by an
// earlier run's upload of it (the upload then counts as done by that
// version). True when the record was made that upload.
bool renameCarriesUpload(HVRecoveryInfo &rec, const CFSResponse &resp, const std::string &storeGid)
{
    if (rec.Operation != "RENAME_FILE" || rec.FallBack || resp.HvError || resp.HvStatus != 404 ||
        (rec.InfoSrc != "clog" && rec.InfoSrc != "ulog") || storeGid.empty() ||
        trackers.Resolve(IdTrackers::Gid, storeGid) != storeGid || isTempFile(rec.DstPath))
        return false;
    HVRecoveryInfo up = rec;
    up.Operation = "UPLOAD_FILE";
    up.Gid = storeGid;
    up.SrcPath = replaySettings.transientPath;
    auto [path, perr] = recoverSvc->dataPath(up);
    if (perr)
        return false;
    auto present = [](const std::string &p) {
        auto [st, err] = hvsys::HvDataFileStat(p);
        return !err && st;
    };
    if (!present(path)) {
        auto [lns, lerr] = hvrecinfo::lnsPlace(path);
        if (!lerr && present(lns)) {
            if (hverr::error err = moveIntoTransient(lns, path)) {
                hvlog::ErrorMsg(err, "Cannot move %s out of the local namespace to %s", lns, path);
                return false;
            }
        } else if (!pushedVersion(rec.Eid)) {
            return false;
        }
    }
    hvlog::Info("RENAME_FILE of %s to %s: the cloud never had the file, whose data goes to the "
                "destination as an upload, as the engine pushes such a rename",
                rec.SrcPath, rec.DstPath);
    rec = std::move(up);
    return true;
}

// Why a file delete must not go: an earlier run sent an upload behind it
// that the cloud took as a new version of the very object the delete names
// (the delete had not reached the cloud then). Sent now, the delete would
// remove the newer data, which that upload, counted as done, never sends
// again. Empty otherwise.
std::string overtakenByUpload(const HVRecoveryInfo &rec)
{
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    const std::string gid = lowerText(trackers.Resolve(IdTrackers::Gid, rec.Gid));
    if (self == 0 || gid.empty())
        return "";
    std::lock_guard<std::mutex> lk(journalOpsMu);
    if (!sentUploads) {
        sentUploads.emplace();
        for (const auto &[id, eid] : journalOps.uploads) {  // ascending: the last one stays
            if (const std::optional<PushedVersion> v = pushedVersion(eid))
                (*sentUploads)[lowerText(v->gid)] = {id, v->gid, v->eid};
        }
    }
    const auto it = sentUploads->find(gid);
    if (it == sentUploads->end() || it->second.id <= self)
        return "";
    return hvfmt::Sprintf(
        "a later upload, whose data the store holds under the cloud's ids %s.%s, keeps the file",
        it->second.gid, it->second.eid);
}

// Why a walked upload must not go: the data of a file the user deleted
// stays in its area until the engine pushes the delete, and a kill before
// that (or a flush that applied the delete) leaves it there; sent, it would
// bring back the file. The version is known by its entry id: its upload in
// the journals names the file as it was then (the walked record's group id
// may since name a file this one replaced). Empty when the journals hold no
// upload of the version or no delete behind it.
std::string deletedLater(const HVRecoveryInfo &rec)
{
    JournalOperations::Version v;
    {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        auto it = journalOps.versions.find(lowerText(rec.Eid));
        if (it == journalOps.versions.end())
            return "";
        v = it->second;
    }
    if (const uint64_t del = deletedAfter(v.gid, v.id); del != 0)
        return hvfmt::Sprintf(
            "the journals delete the file %s as operation %d, after its upload %d", v.gid, del,
            v.id);
    return "";
}

// Why a walked upload that the cloud answered with 404 (it has no folder of
// that id or path) waits for a flush: `parent` (its folder's id in the
// record) names a folder that the store made and the cloud does not have
// yet, whose creation the journals still hold; the walks send no folder
// creation, the flush sends it and then the file's upload. Empty otherwise:
// a missing folder that the journals do not make is a failure, and so is a
// diff upload's 404, which may come from its listing of the file.
std::string folderStillToMake(const HVRecoveryInfo &rec, const std::string &parent,
                              const CFSResponse &resp)
{
    if (rec.FallBack || rec.InfoSrc != "xattr" || rec.Operation != "UPLOAD_FILE" || resp.HvError ||
        resp.HvStatus != 404 || parent.empty())
        return "";
    uint64_t made = 0;
    {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        auto it = journalOps.madeFolders.find(lowerText(parent));
        if (it == journalOps.madeFolders.end())
            return "";
        made = it->second;
    }
    return hvfmt::Sprintf("the cloud has no folder %s yet: the journals make it as operation %d, "
                          "which a flush replays before this upload",
                          parent, made);
}

// Why a walked upload waits for a flush: the journals rename another file
// away from the name it goes to, and the cloud still holds that file there,
// as the rename is still to be replayed (a save keeping a backup: the old
// file renamed to the backup's name, the file made again under its own).
// The upload goes to its folder by name: the cloud would take it as a new
// version of the file still there, and the flush's rename of that file, by
// its id, would carry the new bytes off to the backup's name (the backup's
// own bytes lost from view) while the upload, its data now under the
// cloud's ids, counts as done. The flush sends the upload after the rename,
// as a file of its own. Empty otherwise; a cloud that cannot be asked
// leaves the upload to go, as before.
std::string nameStillHeld(const HVRecoveryInfo &rec)
{
    if (rec.FallBack || rec.InfoSrc != "xattr" || rec.Operation != "UPLOAD_FILE" ||
        rec.DstPath.empty())
        return "";
    const std::string name = nfcLower(rec.DstPath);
    std::vector<JournalOperations::Departure> away;
    {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        // The file itself, as the walked record and its version's upload
        // in the journals name it: its own renames move nothing else away.
        std::string then;
        if (auto v = journalOps.versions.find(lowerText(rec.Eid)); v != journalOps.versions.end())
            then = lowerText(v->second.gid);
        for (const JournalOperations::Departure &d : journalOps.fileRenames) {
            const std::string gid = lowerText(d.gid);
            if (gid != lowerText(rec.Gid) && gid != then && nfcLower(d.from) == name)
                away.push_back(d);
        }
    }
    if (away.empty())
        return "";
    const std::string there = lowerText(recoverSvc->CloudFileId(rec, rec.DstPath));
    if (there.empty())
        return "";
    // The cloud knows a file the engine pushed by the id it gave.
    for (const JournalOperations::Departure &d : away) {
        if (lowerText(d.gid) == there ||
            lowerText(trackers.Resolve(IdTrackers::Gid, d.gid)) == there)
            return hvfmt::Sprintf("the cloud still holds the file %s there, which the journals "
                                  "rename to %s as operation %d",
                                  d.gid, d.to, d.id);
    }
    return "";
}

// Why a walked upload waits for a flush: the cloud still holds the file
// itself under a name the journals rename it from, as those renames are
// still to be replayed, and the upload goes to another name (where the
// renames take the file). The upload goes to its folder by name: the cloud
// would make a second file there, the store would take that file's ids, and
// the flush's renames, by the id the cloud had, would then move the old
// file onto the new one's name, or leave it behind. The flush sends the
// upload after the renames, as the file's newest version. Empty otherwise;
// a cloud that cannot be asked leaves the upload to go, as before.
std::string fileStillElsewhere(const HVRecoveryInfo &rec)
{
    if (rec.FallBack || rec.InfoSrc != "xattr" || rec.Operation != "UPLOAD_FILE" ||
        rec.DstPath.empty() || rec.Gid.empty())
        return "";
    const std::string name = nfcLower(rec.DstPath);
    // The file, as the walked record and its version's upload name it.
    std::set<std::string> self{lowerText(rec.Gid)};
    std::vector<JournalOperations::Departure> moves;
    {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        if (auto v = journalOps.versions.find(lowerText(rec.Eid)); v != journalOps.versions.end())
            self.insert(lowerText(v->second.gid));
        std::set<std::string> asked;
        for (const JournalOperations::Departure &d : journalOps.fileRenames) {
            if (self.count(lowerText(d.gid)) && nfcLower(d.from) != name &&
                asked.insert(nfcLower(d.from)).second)
                moves.push_back(d);
        }
    }
    if (moves.empty())
        return "";
    // The cloud knows a file the engine pushed by the id it gave.
    std::set<std::string> known;
    for (const std::string &gid : self) {
        known.insert(gid);
        known.insert(lowerText(trackers.Resolve(IdTrackers::Gid, gid)));
    }
    for (const JournalOperations::Departure &d : moves) {
        const std::string there = lowerText(recoverSvc->CloudFileId(rec, d.from));
        if (!there.empty() && known.count(there))
            return hvfmt::Sprintf("the cloud still holds the file %s at %s, which the journals "
                                  "rename to %s as operation %d",
                                  there, d.from, d.to, d.id);
    }
    return "";
}

// The id of the object the record names, as the records give it.
std::string objectId(const HVRecoveryInfo &rec)
{
    const std::string &op = rec.Operation;
    return op == "CREATE_FOLDER" || op == "DELETE_FOLDER" || op == "RENAME_FOLDER" ? rec.Fid
                                                                                   : rec.Gid;
}

// Why an upload of the user log that found no data is given up, as the
// engine's start gives it up: a client call whose record was made durable
// but that failed before its data reached the store (a journal sync error,
// say, after which no UNDO record could be written). Only a record behind
// the released point can be such a one: a released operation ran its local
// effect, so its data missing stays a failure. The data is looked for
// wherever the engine's start looks: the transient area, the stage (the
// entry id names the staged file's inode) and the SMB-transient area; found
// anywhere, or when the store cannot be looked at, the failure stands. A
// create's empty file in the stage holds no data: the create's local effect
// would have moved it into the transient area. Empty otherwise.
std::string neverPlaced(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    if (!rec.Unreleased || rec.FallBack || rec.IsTempFile || rec.Operation != "UPLOAD_FILE" ||
        !hverr::Is(resp.HvError, hverr::ErrNotExist) || !hv_gctx || !hv_gctx->hvt_stage ||
        !hv_gctx->hvt_smbtransient)
        return "";
    cfs_id_t gid{}, eid{};
    if (toId(rec.Gid, gid) || toId(rec.Eid, eid))
        return "";
    auto absent = [](const std::string &p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    };
    auto [path, perr] = recoverSvc->dataPath(rec);
    if (perr || !absent(path))
        return "";
    // The stage holds the engine's own staged uploads ("upload.<gid>.<n>",
    // written whole before the record; one of this file was moved on
    // above) and the client host's files of creates in progress. An empty
    // one of the latter is what a create leaves that never got its data;
    // anything else staged under the entry's inode is data.
    char name[256];
    ov_stat_t st{};
    if (const int rc = hv_logreplay_reflect_stagename(hv_id2ino(&eid), name, &st); rc != ENOENT) {
        const std::string_view staged(name);
        if (rc != 0 || staged.starts_with("upload.") || st.st_size != 0)
            return "";
    }
    char rel[HV_DATAPATH_BUFSZ];
    const std::string smb =
        std::string(hv_gctx->hvt_smbtransient) + "/" + hv_datapath(rel, &gid, &eid);
    if (!absent(smb))
        return "";
    return hvfmt::Sprintf("its data %s never reached the store: the operation did not complete "
                          "before the store was left, and its upload is given up",
                          path);
}

// Why a file rename is carried forward into a later rename of the file:
// its destination folder is one the journals make but the cloud never
// made (the cloud refused its creation, which the engine then gave up, or
// its replay failed), so the cloud has no folder to move the file into,
// and a later rename of the journals moves the file out again. Sent, it
// fails; the later rename, sent by the file's id, moves the file from
// where the cloud still holds it, which this keeps for its move by path.
// So is the upload of a new file into such a folder: the cloud never had
// the file, so the later rename answers 404 and sends the file's data to
// its destination, as the engine pushes such a rename; sent too, the data
// would go twice. New data of a file the cloud holds is sent: the later
// rename moves the cloud's file by its id and would leave that data behind.
// A rename or upload into such a folder that no later rename follows is
// sent, and its failure stands. Empty otherwise.
std::string carriedIntoLaterRename(const HVRecoveryInfo &rec)
{
    const bool upload = rec.Operation == "UPLOAD_FILE";
    if ((rec.Operation != "RENAME_FILE" && !upload) || rec.FallBack ||
        (rec.InfoSrc != "clog" && rec.InfoSrc != "ulog") || rec.Gid.empty() ||
        rec.DstParentFid.empty() || leavesTheCloud(rec) || (upload && isTempFile(rec.DstPath)))
        return "";
    if (trackers.Resolve(IdTrackers::Fid, rec.DstParentFid) != rec.DstParentFid)
        return "";  // the cloud gave the folder an id: it was made
    // A file this run gave a cloud id is one the cloud has.
    if (upload && trackers.Resolve(IdTrackers::Gid, rec.Gid) != rec.Gid)
        return "";
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    const std::optional<JournalOperations::Move> later = renameAfter(rec.Gid, self);
    if (!later)
        return "";
    std::lock_guard<std::mutex> lk(journalOpsMu);
    const auto made = journalOps.madeFolders.find(lowerText(rec.DstParentFid));
    if (made == journalOps.madeFolders.end() || made->second >= self)
        return "";
    if (upload) {
        // A file whose rename into the folder was carried is one the cloud
        // holds where that rename found it.
        if (carriedFrom.count(rec.Gid))
            return "";
        return hvfmt::Sprintf("the cloud never made its folder %s; the later rename %d moves the "
                              "file on to %s, where its data goes",
                              rec.DstParentFid, later->id, later->to);
    }
    const std::string &from = carriedFrom.emplace(rec.Gid, rec.SrcPath).first->second;
    return hvfmt::Sprintf("the cloud never made its folder %s; the later rename %d moves the file "
                          "on to %s from %s",
                          rec.DstParentFid, later->id, later->to, from);
}

// Why an operation that puts something into a folder the cloud never made
// (the cloud refused its creation, which the engine then gave up, or its
// replay failed) is given up: a file rename or an upload into it, or the
// creation of a folder in it, that no later rename moves out again. The
// cloud has no folder to put it in, and the engine keeps such a folder,
// with what is in it, out of the cloud (in lost+found): it cancels the
// rename, and the cloud keeps the file where it was; it places the upload
// and the folder made in it there too, and so, the folder made in it
// having no cloud id either, what goes into that folder in turn. Empty
// otherwise, and for what a later rename moves out (carried forward).
std::string keptOutside(const HVRecoveryInfo &rec)
{
    const std::string &op = rec.Operation;
    const bool file = op == "RENAME_FILE" || op == "UPLOAD_FILE";
    if ((!file && op != "CREATE_FOLDER") || rec.FallBack ||
        (rec.InfoSrc != "clog" && rec.InfoSrc != "ulog") || rec.DstParentFid.empty() ||
        leavesTheCloud(rec) || (op == "UPLOAD_FILE" && isTempFile(rec.DstPath)))
        return "";
    if (trackers.Resolve(IdTrackers::Fid, rec.DstParentFid) != rec.DstParentFid)
        return "";  // the cloud gave the folder an id: it was made
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    const std::string &id = file ? rec.Gid : rec.Fid;
    if (self == 0 || id.empty() || renameAfter(id, self))
        return "";
    std::lock_guard<std::mutex> lk(journalOpsMu);
    const auto made = journalOps.madeFolders.find(lowerText(rec.DstParentFid));
    if (made == journalOps.madeFolders.end() || made->second >= self)
        return "";
    return hvfmt::Sprintf("the cloud never made its folder %s, and no later rename moves %s out "
                          "of it: kept out of the cloud with the folder",
                          rec.DstParentFid, file ? "the file" : "the folder");
}

// The SHA-512 of a file's bytes as lower-case hex, the form of the cloud's
// checksum of a file sent whole; empty when the file cannot be read.
std::string fileSha512(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; ok && (n = ::read(fd, buf.data(), buf.size())) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), (size_t)n) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return "";
    return ov_hex(std::span<const unsigned char>(md, len));
}

// The id of the file the cloud holds at `to` with the very bytes of the
// data file `path` (the size and checksum it reports match), unless the
// store knows that cloud file as another of its files; empty otherwise.
// Two files of the same bytes are only told apart by their ids: an empty
// file's bytes tell nothing.
std::string cloudCopyAt(const HVRecoveryInfo &rec, const std::string &path, const std::string &to,
                        const std::string &storeGid)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return "";
    const std::optional<hvtype::CFSFileInfo> there = recoverSvc->CloudFile(rec, to);
    if (!there || there->GroupId.empty() || there->Size != (uint64_t)st.st_size ||
        there->Checksum.empty() || lowerText(there->Checksum) != fileSha512(path) ||
        knownAsAnotherFile(storeGid, there->GroupId))
        return "";
    return there->GroupId;
}

// The engine reduces the upload of a file the cloud never had, and the
// renames of it, into the file's last rename, which it pushes as an upload
// of the file's data to that rename's destination. A kill after the cloud
// took that upload and before its push-done leaves them all unsettled in
// the journals. Sent again, the upload would make a second cloud file under
// its first name, and the renames behind would move it onto the engine's
// copy; a rename, which the cloud never had a file for, fails. Such an
// operation is known by the cloud holding, at the destination of the file's
// last rename, a file with the bytes of the data the journals upload last
// before it. The operations behind, by that file's id, move it along its
// chain and back.
struct CarriedCopy {
    std::string why, cloudGid;
};
std::optional<CarriedCopy> carriedCopy(const HVRecoveryInfo &rec, const std::string &storeGid,
                                       uint64_t self, const std::string &path)
{
    const std::optional<JournalOperations::Move> later = renameAfter(storeGid, self);
    if (!later || isTempFile(later->to) || lowerText(later->to) == lowerText(rec.DstPath) ||
        deletedAfter(storeGid, self) != 0)
        return std::nullopt;
    const std::string at = cloudCopyAt(rec, path, later->to, storeGid);
    const std::string known = trackers.Resolve(IdTrackers::Gid, storeGid);
    if (at.empty() || (known != storeGid && lowerText(known) != lowerText(at)))
        return std::nullopt;
    return CarriedCopy{hvfmt::Sprintf("the later rename %d carried the file to %s, where the "
                                      "cloud holds its data as %s",
                                      later->id, later->to, at),
                       at};
}

// An upload of a file the cloud never had that such a rename carried.
std::optional<CarriedCopy> carriedUpload(const HVRecoveryInfo &rec)
{
    const bool journal = rec.InfoSrc == "clog" || rec.InfoSrc == "ulog";
    if (rec.FallBack || rec.Operation != "UPLOAD_FILE" || (!journal && rec.InfoSrc != "xattr") ||
        rec.Gid.empty() || isTempFile(rec.DstPath) || pushedVersion(rec.Eid))
        return std::nullopt;
    // A walked record names no operation: its version's upload in the
    // journals does, and the file as it was then.
    uint64_t self = (uint64_t)rec.UserTxID.v;
    std::string gid = rec.Gid;
    if (!journal) {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        auto it = journalOps.versions.find(lowerText(rec.Eid));
        if (it == journalOps.versions.end())
            return std::nullopt;
        self = it->second.id;
        gid = it->second.gid;
    }
    HVRecoveryInfo data = rec;
    if (journal)
        data.SrcPath = replaySettings.transientPath;
    auto [path, perr] = recoverSvc->dataPath(data);
    if (perr)
        return std::nullopt;
    return carriedCopy(rec, gid, self, path);
}

// A file rename that such a rename carried: the cloud answered its move
// 404, as it never had the file. Its data is that of the file's last upload
// in the journals before the rename that carried it.
std::optional<CarriedCopy> carriedRename(const HVRecoveryInfo &rec, const CFSResponse &resp,
                                         const std::string &storeGid)
{
    if (rec.Operation != "RENAME_FILE" || rec.FallBack || resp.HvError || resp.HvStatus != 404 ||
        (rec.InfoSrc != "clog" && rec.InfoSrc != "ulog") || storeGid.empty() ||
        trackers.Resolve(IdTrackers::Gid, storeGid) != storeGid || leavesTheCloud(rec))
        return std::nullopt;
    const uint64_t self = (uint64_t)rec.UserTxID.v;
    const std::optional<JournalOperations::Move> later = renameAfter(storeGid, self);
    if (!later)
        return std::nullopt;
    std::string eid;
    {
        std::lock_guard<std::mutex> lk(journalOpsMu);
        for (auto it = journalOps.uploads.rbegin(); it != journalOps.uploads.rend(); ++it) {
            if (it->first >= later->id)
                continue;
            auto v = journalOps.versions.find(lowerText(it->second));
            if (v != journalOps.versions.end() && lowerText(v->second.gid) == lowerText(storeGid)) {
                eid = it->second;
                break;
            }
        }
    }
    if (eid.empty())
        return std::nullopt;
    HVRecoveryInfo data = rec;
    data.Gid = storeGid;
    data.Eid = eid;
    data.SrcPath = replaySettings.transientPath;
    auto [path, perr] = recoverSvc->dataPath(data);
    if (perr)
        return std::nullopt;
    return carriedCopy(rec, storeGid, self, path);
}

// A rename of a file whose earlier renames were carried forward: its move
// by path starts where the cloud holds the file.
void takeCarriedSource(HVRecoveryInfo &rec)
{
    if (rec.Operation != "RENAME_FILE" || rec.FallBack)
        return;
    std::lock_guard<std::mutex> lk(journalOpsMu);
    if (auto it = carriedFrom.find(rec.Gid); it != carriedFrom.end()) {
        rec.SrcPath = it->second;
        carriedFrom.erase(it);
    }
}

}  // namespace

RecoverResult RecoverInPlace(HVRecoveryInfo &rec)
{
    rec.FallBack2Local = replaySettings.fbLocal;
    const OpRow *row = rowOf(rec.Operation);
    if (!row)
        return localErr(hverr::Errorf("Unsupported recovery operation type: %s", rec.Operation));
    // An upload older than what an earlier run uploaded of its file would
    // replace the newer data in the cloud: a walked one, or one of the
    // journals after an upload run sent the file as it is now (under its
    // last name). The operations of the journals behind such an upload name
    // the file the cloud holds by that version's id. A temporary file's
    // upload sends nothing, and the file it names is not in the cloud.
    const bool journal = rec.InfoSrc == "clog" || rec.InfoSrc == "ulog";
    if (!rec.FallBack && (rec.InfoSrc == "xattr" || (journal && !isTempFile(rec.DstPath))) &&
        IsUpload(rec)) {
        if (std::optional<NewerVersion> newer = newerVersionPushed(rec)) {
            if (journal) {
                if (hverr::error err = trackers.Set(IdTrackers::Gid, rec.Gid, newer->cloudGid))
                    return localErr(err);
            }
            return alreadyDone(std::move(newer->why));
        }
    }
    // A walked upload of a file a later delete of the journals removes
    // would bring it back. One of the journals goes, to be deleted in turn,
    // unless its version never reached the cloud and another file took its
    // name since: then it would replace that file's data.
    if (!rec.FallBack && rec.InfoSrc == "xattr" && IsUpload(rec)) {
        if (std::string why = deletedLater(rec); !why.empty())
            return alreadyDone(std::move(why));
    } else if (!rec.FallBack && IsUpload(rec) && !pushedVersion(rec.Eid)) {
        if (std::string why = deletedLater(rec); !why.empty()) {
            if (std::string taken = pathTakenLater(rec); !taken.empty())
                return alreadyDone(why + "; " + taken);
        }
    }
    if (std::optional<CarriedCopy> carried = carriedUpload(rec)) {
        if (hverr::error err = trackers.Set(IdTrackers::Gid, rec.Gid, carried->cloudGid))
            return localErr(err);
        return alreadyDone(std::move(carried->why));
    }
    for (auto waits : {nameStillHeld, fileStillElsewhere}) {
        if (std::string why = waits(rec); !why.empty()) {
            CFSResponse left;
            left.HvResponse = LeftForAFlush{std::move(why)};
            return left;
        }
    }
    if (!rec.FallBack && rec.Operation == "DELETE_FILE") {
        if (std::string why = overtakenByUpload(rec); !why.empty())
            return alreadyDone(std::move(why));
    }
    if (std::string why = carriedIntoLaterRename(rec); !why.empty()) {
        CFSResponse carried;
        carried.HvResponse = CarriedForward{std::move(why)};
        return carried;
    }
    if (std::string why = keptOutside(rec); !why.empty()) {
        CFSResponse given;
        given.HvResponse = GivenUp{std::move(why)};
        return given;
    }
    takeCarriedSource(rec);
    const std::string storeId = objectId(rec);  // the handler resolves the record's ids
    const std::string storeParent = rec.DstParentFid;
    // The handler's answer, with its missing ids named; `done` holds the
    // answer to give back at once, when it says the operation was applied.
    std::optional<CFSResponse> done;
    auto send = [&] {
        CFSResponse r = row->handler(rec);
        if (r.Response<AlreadyInCloud>()) {
            done = std::move(r);
            return CFSResponse{};
        }
        if (std::string why = folderStillToMake(rec, storeParent, r); !why.empty()) {
            CFSResponse left;
            left.HvResponse = LeftForAFlush{std::move(why)};
            done = std::move(left);
            return CFSResponse{};
        }
        if (isDone(r) && !rec.FallBack && !rec.IsTempFile) {
            if (std::string what = missingIds(rec, r); !what.empty())
                r.HvError =
                    hverr::Errorf("the service answered with status %d but %s", r.HvStatus, what);
        }
        if (std::string why = alreadyApplied(rec, r, storeId); !why.empty()) {
            done = alreadyDone(std::move(why));
        } else if (std::optional<CarriedCopy> carried = carriedRename(rec, r, storeId)) {
            if (hverr::error err = trackers.Set(IdTrackers::Gid, storeId, carried->cloudGid))
                done = localErr(err);
            else
                done = alreadyDone(std::move(carried->why));
        } else if (std::string lost = neverPlaced(rec, r); !lost.empty()) {
            CFSResponse given;
            given.HvResponse = GivenUp{std::move(lost)};
            done = std::move(given);
        }
        return r;
    };
    CFSResponse resp = send();
    if (done)
        return *done;
    if (renameCarriesUpload(rec, resp, storeId)) {
        row = rowOf(rec.Operation);
        // An upload run sent the file's newer data since (a save through a
        // temporary file, then writes to the saved file): sent now, the
        // carried data would become the file's newest version in the cloud,
        // and the later upload that the run sent would count as done.
        if (std::optional<NewerVersion> newer = newerVersionPushed(rec)) {
            if (hverr::error err = trackers.Set(IdTrackers::Gid, rec.Gid, newer->cloudGid))
                return localErr(err);
            return alreadyDone(std::move(newer->why));
        }
        resp = send();
        if (done)
            return *done;
    }
    const bool pushed = isDone(resp) && !rec.IsTempFile;
    // -nopostpush leaves the store as it is, but the later operations of
    // the run still name what this one made by the ids the cloud gave it. A
    // fallback operation goes by paths and gets no ids.
    if (pushed && row->track && !rec.FallBack) {
        if (hverr::error err = row->track(rec, resp)) {
            // The later operations cannot name what this one made: it
            // fails, and the store is left as it is.
            resp.HvError = err;
            return resp;
        }
    }
    if (pushed && row->post && !replaySettings.noPostPush)
        row->post(rec, resp);
    return resp;
}

// ---- post-push ------------------------------------------------------------

void UFPostPush(const HVRecoveryInfo &rec, CFSResponse resp)
{
    const auto *a = resp.Response<hvtype::CFSCreateFileResponse>();
    if (!a) {
        hvlog::Error(0, "Postpush for UPLOAD_FILE of path %s: the answer is no file creation",
                     rec.DstPath);
        return;
    }
    cfs_id_t og{}, oe{}, ng{}, ne{};
    hverr::error err = toId(rec.Gid, og);
    if (!err)
        err = toId(rec.Eid, oe);
    if (!err)
        err = toId(a->Group_id, ng);
    if (!err)
        err = toId(a->Entry_id, ne);
    if (err) {
        hvlog::ErrorMsg(err,
                        "Failed to perform postpush for UPLOAD_FILE of path %s with ogid %s oeid "
                        "%s ngid %s neid %s",
                        a->Path, rec.Gid, rec.Eid, a->Group_id, a->Entry_id);
    } else if (int rc = hv_datafs_mv_file(&og, &oe, &ng, &ne, true, replaySettings.smbTransRcvry,
                                          hv_gctx ? hv_gctx->hvt_dcfs_fd : -1)) {
        hvlog::Error(rc,
                     "Failed to perform postpush for UPLOAD_FILE of path %s with ogid %s oeid %s "
                     "ngid %s neid %s",
                     a->Path, rec.Gid, rec.Eid, a->Group_id, a->Entry_id);
    } else {
        notePushed(rec, a->Group_id, a->Entry_id);
    }
}

hverr::error UFTrack(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    if (const auto *a = resp.Response<hvtype::CFSCreateFileResponse>())
        return trackers.Set(IdTrackers::Gid, rec.Gid, a->Group_id);
    return {};
}

void DUFPostPush(const HVRecoveryInfo &rec, CFSResponse resp)
{
    const std::string neid = dupNewEid(resp);
    if (neid.empty()) {
        hvlog::Error(0,
                     "Failed to get new eid during postpush for DUPLOAD_FILE of path %s with ogid "
                     "%s oeid %s ngid %s neid %s",
                     rec.SrcPath, rec.Gid, rec.Eid, rec.Gid, neid);
        return;
    }
    cfs_id_t og{}, oe{}, ne{};
    hverr::error err = toId(rec.Gid, og);
    if (!err)
        err = toId(rec.Eid, oe);
    if (!err)
        err = toId(neid, ne);
    if (err) {
        hvlog::ErrorMsg(err,
                        "Failed to perform postpush for DUPLOAD_FILE of path %s with ogid %s oeid "
                        "%s ngid %s neid %s",
                        rec.SrcPath, rec.Gid, rec.Eid, rec.Gid, neid);
        return;
    }
    if (int rc = hv_datafs_mv_file(&og, &oe, &og, &ne, true, replaySettings.smbTransRcvry,
                                   hv_gctx ? hv_gctx->hvt_dcfs_fd : -1))
        hvlog::Error(rc,
                     "Failed to perform postpush for DUPLOAD_FILE of path %s with ogid %s oeid %s "
                     "ngid %s neid %s",
                     rec.SrcPath, rec.Gid, rec.Eid, rec.Gid, neid);
    else
        notePushed(rec, rec.Gid, neid);
}

void CDPostPush(const HVRecoveryInfo &rec, CFSResponse resp)
{
    const auto *a = resp.Response<hvtype::CFSFsCreateFolderResponse>();
    if (!a) {
        hvlog::Error(0, "Postpush for CREATE_FOLDER of path %s: the answer is no folder creation",
                     rec.DstPath);
        return;
    }
    cfs_id_t fid{};
    hverr::error err;
    if (a->Path.size() < 2 || a->Path[0] != '/')
        err = hverr::Errorf("no folder path in the answer: %q", a->Path);
    else
        err = toId(a->Fid, fid);
    if (err) {
        hvlog::ErrorMsg(err, "Failed to perform postpush for CREATE_FOLDER with path %s fid %s",
                        a->Path, a->Fid);
    } else {
        const std::string folder = nfcLower(std::string_view(a->Path).substr(1));
        const std::string name = nfcLower(a->Path.substr(a->Path.rfind('/') + 1));
        alignas(8) std::array<ov_u8, 1024> image{};
        auto *cf = reinterpret_cast<cfs_cffl_t *>(image.data());
        hv_init_cffl(cf, name.c_str(), image.size());
        hv_cfs_id_copy(&cf->cf_fid, &fid);
        if (int rc = hv_write_cffl_at(cf, hv_gctx ? hv_gctx->hvt_mdfs_fd : -1, folder.c_str(),
                                      "cffl", O_RDWR | O_CREAT | O_SYNC))
            hvlog::Error(rc, "Failed to perform postpush for CREATE_FOLDER with path %s fid %s",
                         a->Path, a->Fid);
    }
}

hverr::error CDTrack(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    if (const auto *a = resp.Response<hvtype::CFSFsCreateFolderResponse>())
        return trackers.Set(IdTrackers::Fid, rec.Fid, a->Fid);
    return {};
}

hverr::error RFTrack(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    if (const auto *a = resp.Response<hvtype::CFSRenameFileResponse>())
        return trackers.Set(IdTrackers::Gid, rec.Gid, a->Gid);
    hvlog::Error(0, "Postpush for RENAME_FILE of path %s: the answer is no file rename",
                 rec.DstPath);
    return {};
}

hverr::error RDTrack(const HVRecoveryInfo &rec, const CFSResponse &resp)
{
    if (const auto *a = resp.Response<hvtype::CFSRenameFolderResponse>())
        return trackers.Set(IdTrackers::Fid, rec.Fid, a->Fid);
    hvlog::Error(0, "Postpush for RENAME_FOLDER of path %s: the answer is no folder rename",
                 rec.DstPath);
    return {};
}

void logResult(const HVRecoveryInfo &rec, const RecoverResult &res)
{
    if (const auto *done = res.Response<AlreadyInCloud>()) {
        hvlog::Info("Already in the cloud: %s of %s (%s); counted as done", rec.Operation,
                    rec.DstPath, done->why);
        return;
    }
    if (const auto *left = res.Response<LeftForAFlush>()) {
        hvlog::Info("Left for a flush: %s of %s (%s)", rec.Operation, rec.DstPath, left->why);
        return;
    }
    if (const auto *given = res.Response<GivenUp>()) {
        hvlog::Warn("Given up: %s of %s (%s)", rec.Operation, rec.DstPath, given->why);
        return;
    }
    if (const auto *carried = res.Response<CarriedForward>()) {
        hvlog::Info("Carried forward: %s of %s to %s (%s)", rec.Operation, rec.SrcPath, rec.DstPath,
                    carried->why);
        return;
    }
    const hverr::error err = ReplayError(res);
    hvlog::Info("Status: %s, Operation: %s, Username: %s, OpTime: %f, LmTime: %f, SrcPath: %s, "
                "DstPath: %s, Error: %s\n=====================================================\n",
                err ? "FAILED" : "SUCCESS", rec.Operation, rec.Username, rec.OpTime.v, rec.LmTime.v,
                rec.SrcPath, rec.DstPath, err ? err.Error() : std::string());
}

hverr::error ReplayError(const RecoverResult &res)
{
    if (res.Response<AlreadyInCloud>() || res.Response<LeftForAFlush>() ||
        res.Response<GivenUp>() || res.Response<CarriedForward>() || isDone(res))
        return {};
    if (res.HvError)
        return res.HvError;
    // A refusal carries no error of its own: its status and the service's
    // code and message (in its error body) say what it was.
    std::string text = hvfmt::Sprintf("the service answered with status %d", res.HvStatus);
    std::string code, message;
    if (res.HvResponseBody) {
        const auto body = nlohmann::json::parse(*res.HvResponseBody, nullptr, false);
        auto member = [&](const char *key) {
            const auto it = body.is_object() ? body.find(key) : body.end();
            return it != body.end() && it->is_string() ? it->get<std::string>().substr(0, 200)
                                                       : std::string();
        };
        code = member("code");
        message = member("message");
    }
    if (!code.empty())
        text += ", code " + code;
    else if (res.HvOrvaneErr)
        text += hvfmt::Sprintf(", error code %d", res.HvOrvaneErr);
    if (!message.empty())
        text += ": " + message;
    return hverr::error::New(text);
}

// ---- partly cached files ----------------------------------------------------

hverr::error getDRegions(const std::string &dataPath, const std::string &eid,
                         hvtype::CFSDSyncUploadAPIData &data)
{
    auto [st, serr] = hvsys::HvDataFileStat(dataPath);
    if (serr)
        return serr;
    if (!st)
        return hverr::Errorf("no such file %s", dataPath);
    cfs_id_t id{};
    if (hverr::error err = toId(eid, id))
        return err;
    std::lock_guard<std::mutex> lk(bmapStepMu);
    if (int c = hv_bmap_init())
        return hverr::Errorf("Failed to init bmap err:%d", c);
    void *hdl = nullptr;
    hverr::error err;
    hv_bmrange_t r{};
    ov_u64 fsz = 0;
    if (int c = hv_bmap_get_bcentry(dataPath.c_str(), &id, st->Ino, true, &hdl)) {
        err = hverr::Errorf("Failed to read bmap of file:%s, err:%d", dataPath, c);
    } else if (int c2 = hv_bmap_get_contig_dregion(hdl, 0, &r)) {
        err = hverr::Errorf("Failed to read DMAP of file:%s, offset: %d err:%d", dataPath, 0, c2);
    } else if (int c3 = hv_bmap_get_file_sz(hdl, &fsz)) {
        err = hverr::Errorf("Failed to get maximum file size supported by bitmaps of %s, err: %d",
                            dataPath, c3);
    } else {
        while (r.bmr_len != 0) {
            data.Diffs.push_back(
                {false, (int64_t)r.bmr_off, (int64_t)(r.bmr_off + (ov_off)r.bmr_len - 1)});
            const ov_off next = r.bmr_off + (ov_off)r.bmr_len;
            if ((ov_u64)next >= fsz)
                break;
            if (int c = hv_bmap_get_contig_dregion(hdl, next, &r)) {
                err = hverr::Errorf("Failed to read DMAP of file:%s, offset: %d err:%d", dataPath,
                                    (int64_t)next, c);
                break;
            }
        }
    }
    if (hdl)
        hv_bmap_put_bcentry(hdl);
    hv_bmap_deinit(false);
    return err;
}

hverr::error downloadAndPatchFileWrapper(const HVRecoveryInfo &rec,
                                         hvtype::CFSDSyncUploadAPIData &data)
{
    data.ApiReq = recoverSvc->downloadRequest();
    return dwnldUnsetRRegions(rec.Eid, data);
}

hverr::error dwnldUnsetRRegions(const std::string &eid, hvtype::CFSDSyncUploadAPIData &data)
{
    auto [st, serr] = hvsys::HvDataFileStat(data.LocalPath);
    if (serr)
        return serr;
    if (!st)
        return hverr::Errorf("no such file %s", data.LocalPath);
    cfs_id_t id{};
    if (hverr::error err = toId(eid, id))
        return err;
    std::lock_guard<std::mutex> lk(bmapStepMu);
    if (int c = hv_bmap_init())
        return hverr::Errorf("Failed to init bmap err:%d", c);
    void *hdl = nullptr;
    hv_bmrarray_t *arr = nullptr;
    int fd = -1;
    hverr::error err;
    if (int c = hv_bmap_get_bcentry(data.LocalPath.c_str(), &id, st->Ino, true, &hdl)) {
        err = hverr::Errorf("Failed to read bmap of file:%s, err:%d", data.LocalPath, c);
    } else if (!(arr = hv_bmrarray_init())) {
        err = hverr::Errorf("Failed to make the range array of file:%s", data.LocalPath);
    } else if (int c2 = st->Size == 0
                            ? 0
                            : hv_bmap_get_unset_rranges(hdl, 0, (ov_off)st->Size - 1, arr)) {
        err = hverr::Errorf("Failed to read RMAP of file:%s, err:%d", data.LocalPath, c2);
    } else if ((fd = open(data.LocalPath.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        err = hverr::Errorf("open %s: %s", data.LocalPath, std::strerror(errno));
    } else {
        for (ov_u32 i = 0; i < arr->bmra_cnt; i++) {
            const hv_bmrange_t r = arr->bmra_arr[i];
            if (r.bmr_len == 0)
                continue;
            cfsapi::RegionResult res = cfsapi::CFSGetRegion(
                data.GroupId, data.PrevEid, data.ApiReq.HvAPIName, data.LocalPath, fd, {},
                (int64_t)r.bmr_off, (int64_t)r.bmr_len, data.ApiReq);
            // A range cut short leaves bytes of the file unfilled: as much a
            // failure as a wrong status.
            if (res.status != 206 || res.bytes != (int64_t)r.bmr_len) {
                err = hverr::Errorf("Unable to download the file %s for patch upload",
                                    data.CloudPath);
                break;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    if (arr)
        hv_bmrarray_deinit(arr);
    if (hdl)
        hv_bmap_put_bcentry(hdl);
    hv_bmap_deinit(false);
    return err;
}

hverr::error getCloneInfo(const std::string &dataPath, HVRecoveryInfo &rec)
{
    const std::string name = dataPath.substr(dataPath.rfind('/') + 1);
    const size_t dot = name.find('.');
    rec.Gid = name.substr(0, dot);
    if (dot != std::string::npos) {
        const size_t dot2 = name.find('.', dot + 1);
        rec.Eid = name.substr(dot + 1, dot2 == std::string::npos ? dot2 : dot2 - dot - 1);
    } else {
        rec.Eid.clear();
    }
    std::lock_guard<std::mutex> lk(bmapStepMu);
    if (int c = hv_bmap_init())
        return hverr::Errorf("Failed to init bmap. err: %d", c);
    void *hdl = nullptr;
    hverr::error err;
    const int c = hv_bmap_file_reload(dataPath.c_str(), &hdl);
    if (c == ENODATA) {
        rec.Operation = "UPLOAD_FILE";
    } else if (c == 0) {
        cfs_id_t g{}, e{};
        hv_get_bmid_from_bmaphdl(hdl, &g, &e);
        rec.AltGid = idText(g);
        rec.AltEid = idText(e);
        rec.Operation = "DUPLOAD_FILE";
    } else {
        err = hverr::Errorf("Failed to get the xattr from: %s err: %d", dataPath, c);
    }
    if (hdl)
        hv_bmap_put_bcentry(hdl);
    hv_bmap_deinit(false);
    return err;
}

}  // namespace hvrecover

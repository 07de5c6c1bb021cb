/*
 * Replays one recovery record at a time, either against the cloud service or, when the record is
 * marked FallBack, on a local drive folder. An operation answers with a CFSResponse in both cases,
 * so a caller reads the outcome the same way. Cloud calls start from createRequest, and drive
 * operations go through fallbackPlace, which yields an open folder and a name inside it. Uploads
 * find their data file with dataPath, which relies on the source path kept under mu_ when the
 * record carries none. A refused upload is sorted by classifyUploadAnswer and sent at most once
 * more.
 */
#include "hvrecsvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cfsapi/cloudpath.h"
#include "cfsapi/dsync.h"
#include "cfsapi/file_upload.h"
#include "cfsapi/fsops.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"
#include "hvutil/hvutil.h"
#include "ov_sys.h"

namespace hvrecinfo {

// The area paths that lnsPlace swaps for one another, read there without a lock, so they have to
// be set before records are replayed. An empty transient path switches its branch off.
std::string TransientPath;
std::string SmbtransientPath;
std::string LnsPath;

namespace {

using hvtype::CFSRequest;
using hvtype::CFSResponse;

// Work done on the local disk reports 200 so that it passes the same status checks as an answer
// from the cloud.
CFSResponse localOk()
{
    CFSResponse r;
    r.HvStatus = 200;
    return r;
}

// Only HvError is set and no status is given, so callers have to look at the error as well as at
// the status.
CFSResponse localErr(hverr::error err)
{
    CFSResponse r;
    r.HvError = std::move(err);
    return r;
}

// The identifier as 16 bytes printed back, or an error naming what it is.
hverr::Result<std::string> canonicalId(const std::string &text, const char *what)
{
    // The text becomes part of a file path in dataPath. Accepting nothing but hex digits and
    // dashes at fixed places keeps slashes and dots in an id out of that path.
    auto bad = [&] {
        return hverr::Result<std::string>{"",
                                          hverr::Errorf("%s %q is not a UUID text", what, text)};
    };
    if (text.size() != 36)
        return bad();
    uint8_t id[16];
    size_t k = 0;
    // The digit groups have 8, 4, 4, 4 and 12 characters, all even, so a pair never straddles a
    // proper dash position and i + 1 stays at 35 or below. The 32 digits fill exactly 16 bytes.
    // "aF" gives 10 * 16 + 15 = 175, while "a-" fails because the dash is no digit.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return bad();
            i++;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0)
            return bad();
        id[k++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return {hvutil::Uuid2str(std::span<const uint8_t, 16>(id, 16)), {}};
}

// Go's strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
hverr::error parseVersion(const std::string &v)
{
    size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
        i++;
    // Catches both the empty text and a lone sign: for "+" the index is 1 and so is the size.
    if (i == v.size())
        return hverr::Errorf("strconv.Atoi: parsing %q: invalid syntax", v);
    for (size_t j = i; j < v.size(); j++)
        if (v[j] < '0' || v[j] > '9')
            return hverr::Errorf("strconv.Atoi: parsing %q: invalid syntax", v);
    // Only digits are left at this point, so strtoll can fail in no way but by range. It reports
    // that through errno, which it does not clear on success, hence the reset first.
    // "9223372036854775807" passes and "9223372036854775808" is out of range.
    errno = 0;
    (void)strtoll(v.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return hverr::Errorf("strconv.Atoi: parsing %q: value out of range", v);
    return {};
}

// HvDataFileStat can come back with neither an error nor a status. Callers test for both, and this
// turns the second case into a plain ENOENT so that the answer still carries an error.
hverr::error statError(const std::string &path, const hverr::error &err)
{
    return err ? err : hverr::SysError("stat", path, ENOENT);
}

// The first step of every operation on a fallback record.
hverr::error prepareFallbackDrive(const HVRecoveryInfo &rec)
{
    // For a drive that is not a local folder the whole preparation is left to SetupFallbackOp. The
    // rest of this function treats DriveLetter as a folder path and creates it when it is missing.
    if (!rec.FallBack2Local)
        return hvsys::SetupFallbackOp(rec.DriveLetter, rec.ProcessName, rec.PrevEid, rec.LockToken);
    if (rec.DriveLetter.empty())
        return hverr::error::New("the fallback drive folder is empty");
    struct stat st {};
    // Whatever exists at the path is accepted here, even a plain file. That case is caught later,
    // when fallbackPlace opens the drive with O_DIRECTORY.
    if (stat(rec.DriveLetter.c_str(), &st) == 0)
        return {};
    if (errno != ENOENT)
        return hverr::SysError("stat", rec.DriveLetter, errno);
    std::error_code ec;
    std::filesystem::create_directories(rec.DriveLetter, ec);
    if (ec)
        return hverr::SysError("mkdir", rec.DriveLetter, ec.value());
    return {};
}

// The drive folder (absolute, cleaned) and the target's path below it.
struct DriveParts {
    // The drive ends in a slash only when it is "/" itself, and rel has no leading slash. Code
    // that joins the two has to treat "/" apart, or it would produce "//name".
    std::string drive, rel;
};
hverr::Result<DriveParts> fallbackParts(const HVRecoveryInfo &rec, const std::string &cloudPath);

// A fallback target ready for its operation: the folder that holds it,
// reached beneath the drive folder without following a symbolic link in any
// part (a record's path must not lead out of the drive folder through one),
// and its name there.
struct DrivePlace {
    // An open descriptor owned by this object, or -1 for none. Operations use it together with
    // name, so a parent folder swapped after the opening cannot redirect them.
    int dir = -1;
    // The name is a single path part without a slash. The path is the full text, shown in error
    // messages and handed to the move and rename helpers beside the descriptor.
    std::string name, path;
    DrivePlace() = default;
    DrivePlace(DrivePlace &&o) noexcept
        : dir(o.dir), name(std::move(o.name)), path(std::move(o.path))
    {
        // Without this both objects would close the same descriptor, and the second close could
        // hit an unrelated file opened in between under the same number.
        o.dir = -1;
    }
    DrivePlace &operator=(DrivePlace &&o) noexcept
    {
        // Swapping leaves the descriptor held so far in the other object, whose destructor closes
        // it. Assigning an object to itself changes nothing.
        std::swap(dir, o.dir);
        name.swap(o.name);
        path.swap(o.path);
        return *this;
    }
    ~DrivePlace()
    {
        if (dir >= 0)
            ::close(dir);
    }
    // The entry's own status, a link not followed; false when it is missing
    // (errno says why).
    bool stat(struct stat *st) const
    {
        return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // An error when the entry itself is a symbolic link.
    hverr::error linkInTheWay() const
    {
        // A missing entry is no error here, because stat then gives false. Whether the target has
        // to exist is left to the operation that follows.
        struct stat st {};
        if (stat(&st) && S_ISLNK(st.st_mode))
            return hverr::Errorf("%s is a symbolic link: a fallback operation does not follow it",
                                 path);
        return {};
    }
};

// Prepares the drive and opens the place of a record's cloud path, making
// missing parent folders when `makeParents`.
hverr::Result<DrivePlace> fallbackPlace(const HVRecoveryInfo &rec, const std::string &cloudPath,
                                        bool makeParents)
{
    // The preparation comes first because it may create the drive folder that is opened further
    // down.
    if (hverr::error err = prepareFallbackDrive(rec))
        return {{}, err};
    auto [parts, perr] = fallbackParts(rec, cloudPath);
    if (perr)
        return {{}, perr};
    // For "a/b/c.txt" the parent is "a/b" and the name "c.txt". For "c.txt" the parent is empty,
    // which stands for the drive folder itself.
    const size_t slash = parts.rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : parts.rel.substr(0, slash);
    DrivePlace p;
    p.name = slash == std::string::npos ? parts.rel : parts.rel.substr(slash + 1);
    const std::string inside = parts.drive == "/" ? "/" : parts.drive + "/";
    p.path = inside + parts.rel;
    // The drive folder itself is the one the run was given: it may be a link.
    const int root = ::open(parts.drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return {{}, hverr::SysError("open", parts.drive, errno)};
    ov_size bad = 0;
    p.dir = ov_opendir_beneath(root, parent.c_str(), makeParents ? 1 : 0, &bad);
    // Saved before the close, which may overwrite errno and with it the reason for the failure.
    const int err = errno;
    ::close(root);
    if (p.dir >= 0)
        return {std::move(p), {}};
    // Here bad counts the characters of parent up to and including the part that failed. With
    // drive "/d", parent "a/b" and bad = 1, the message names "/d/a".
    const std::string at = inside + parent.substr(0, bad);
    switch (err) {
    case ELOOP:
        return {
            {},
            hverr::Errorf("%s is a symbolic link: a fallback operation does not follow it", at)};
    case ENOTDIR: return {{}, hverr::Errorf("A file exists with same name as %s", at)};
    // A missing parent ends here with its ENOENT kept. CreateFolder, DeleteFolder and
    // fallbackRename recognise it as ErrNotExist and each treats it differently, so it must not be
    // turned into a plain text error.
    default: return {{}, hverr::SysError("open", at, err)};
    }
}

hverr::Result<std::string> uploadOpTime(const HVRecoveryInfo &rec)
{
    // LmTime is preferred when it is positive; a zero or negative one counts as not set and OpTime
    // takes its place.
    return hvutil::HvGetTimeFormat(rec.LmTime.v > 0 ? rec.LmTime.v : rec.OpTime.v);
}

}  // namespace

// A 400 is sorted by its status alone, a 403 by the error number that came with it. None means
// only that no special handling applies: it covers 200 as well as 404 or 500, so it is no sign of
// success.
UploadRefusal classifyUploadAnswer(const CFSResponse &r)
{
    if (r.HvStatus == 400)
        return UploadRefusal::BadRequest;
    if (r.HvStatus != 403)
        return UploadRefusal::None;
    switch (r.HvOrvaneErr) {
    case EACCES: return UploadRefusal::Prohibited;
    case EBUSY: return UploadRefusal::Locked;
    default: return UploadRefusal::OtherForbidden;
    }
}

hverr::Result<std::string> fallbackTarget(const HVRecoveryInfo &rec, const std::string &cloudPath)
{
    // Works on the text of the paths alone. Unlike fallbackPlace it neither prepares the drive nor
    // opens anything, which makes it fit for building messages.
    auto [p, err] = fallbackParts(rec, cloudPath);
    if (err)
        return {"", err};
    return {(p.drive == "/" ? "/" : p.drive + "/") + p.rel, {}};
}

namespace {
hverr::Result<DriveParts> fallbackParts(const HVRecoveryInfo &rec, const std::string &cloudPath)
{
    if (rec.DriveLetter.empty())
        return {{}, hverr::error::New("the fallback drive folder is empty")};
    std::string drive = rec.DriveLetter;
    // A relative folder is resolved against the current directory, so that the prefix comparison
    // below works on absolute paths. Indexing the first character relies on the check for an empty
    // drive above.
    if (drive[0] != '/') {
        std::error_code ec;
        drive = std::filesystem::absolute(drive, ec).string();
        if (ec)
            return {{}, hverr::SysError("getcwd", rec.DriveLetter, ec.value())};
    }
    drive = CleanPath(drive);
    // A leading "/" is the only empty part a cloud path may have.
    std::string_view rest = cloudPath;
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    // The bound includes rest.size() so that the empty part after a trailing slash is visited too.
    // For "a/" the second round starts at 2 and finds an empty part, which is refused. An empty
    // cloud path and "/" fail in the first round, "a//b" in the second.
    for (size_t i = 0; i <= rest.size();) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos)
            j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        if (part.empty() || part == "." || part == "..")
            return {{},
                    hverr::Errorf("cloud path %q has an empty, \".\" or \"..\" part", cloudPath)};
        i = j + 1;
    }
    auto [t, err] = getDriveRelPath(drive, rec.CloudStartPath, cloudPath);
    if (err)
        return {{}, err};
    // The slash at the end makes the prefix test stop at a folder boundary. With the drive
    // "/mnt/d", the target "/mnt/d2/x" does not start with "/mnt/d/" and is refused. A target
    // equal to the drive is refused as well, so no operation acts on the drive folder itself.
    const std::string inside = drive == "/" ? drive : drive + "/";
    if (t == drive || !t.starts_with(inside))
        return {{},
                hverr::Errorf("cloud path %q does not lead below the fallback drive folder",
                              cloudPath)};
    return {{drive, t.substr(inside.size())}, {}};
}
}  // namespace

// Maps a data file in one of the transient areas to the same place below LnsPath. With
// TransientPath "/c/tr" and LnsPath "/c/lns", "/c/tr/a1/b2/c3/x" becomes "/c/lns/a1/b2/c3/x". Only
// the folder part is searched, so the file name cannot produce a match.
hverr::Result<std::string> lnsPlace(const std::string &dataPath)
{
    const size_t slash = dataPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : dataPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? dataPath : dataPath.substr(slash + 1);
    std::string newFolder;
    // The check for an empty area is needed because an empty text is found at position 0 of every
    // folder, and LnsPath would then be put in front. When both areas match, SmbtransientPath
    // wins.
    if (!SmbtransientPath.empty() && folder.find(SmbtransientPath) != std::string::npos) {
        newFolder = folder;
        newFolder.replace(folder.find(SmbtransientPath), SmbtransientPath.size(), LnsPath);
    } else if (!TransientPath.empty() && folder.find(TransientPath) != std::string::npos) {
        newFolder = folder;
        newFolder.replace(folder.find(TransientPath), TransientPath.size(), LnsPath);
    } else {
        return {{}, hverr::Errorf("Invalid path: [%v]", folder)};
    }
    return {newFolder + "/" + name, {}};
}

hverr::error moveToLNS(const std::string &dataPath)
{
    auto [newPath, perr] = lnsPlace(dataPath);
    if (perr)
        return perr;
    // The slash is always found, since lnsPlace puts one before the name. The folder has to exist
    // before the rename, which creates no parents.
    const std::string newFolder = newPath.substr(0, newPath.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(newFolder, ec);
    if (ec) {
        hverr::error err = hverr::SysError("mkdir", newFolder, ec.value());
        hvlog::ErrorMsg(err, "Cannot create directory pathwhile moving file %s to LNS", newFolder);
        return err;
    }
    if (hverr::error err = hvsys::HvRename(dataPath, newPath)) {
        hvlog::ErrorMsg(err, "Rename failed while moving %s to LNSfrom %s", newPath, dataPath);
        return err;
    }
    return {};
}

HVRecoverSvc::HVRecoverSvc(std::string authToken, std::string basicAuth, std::string srcPool,
                           std::shared_ptr<tpool::ORVANEThreadPool> uploadTpool,
                           std::shared_ptr<tpool::ORVANEThreadPool> chunkQTpool,
                           std::shared_ptr<tpool::ORVANEThreadPool> dSyncTpool,
                           std::shared_ptr<tpool::ORVANEThreadPool> dReadTpool,
                           std::string sourcePath, std::string cfsUrl, std::string devId)
    : authToken_(std::move(authToken)), basicAuth_(std::move(basicAuth)),
      cfsUrl_(std::move(cfsUrl)), devId_(std::move(devId)), srcPool_(std::move(srcPool)),
      uploadTpool_(std::move(uploadTpool)), chunkQTpool_(std::move(chunkQTpool)),
      dSyncTpool_(std::move(dSyncTpool)), dReadTpool_(std::move(dReadTpool)),
      sourcePath_(std::move(sourcePath))
{}

std::shared_ptr<HVRecoverSvc> NewHvRecoverAuthInfo(
    const std::string &authToken, const std::string &basicAuth, const std::string &srcPool,
    std::shared_ptr<tpool::ORVANEThreadPool> uploadTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> chunkQTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> dSyncTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> dReadTpool, const std::string &sourcePath,
    const std::string &cfsUrl, const std::string &devId)
{
    return std::make_shared<HVRecoverSvc>(authToken, basicAuth, srcPool, std::move(uploadTpool),
                                          std::move(chunkQTpool), std::move(dSyncTpool),
                                          std::move(dReadTpool), sourcePath, cfsUrl, devId);
}

CFSRequest HVRecoverSvc::createRequest(const HVRecoveryInfo &rec) const
{
    CFSRequest req;
    // The token takes precedence, and the basic credentials are used only without one; a request
    // never carries both.
    if (!authToken_.empty())
        req.HvAuthToken = authToken_;
    else
        req.HvBasicAuth = basicAuth_;
    // Each call makes a new id, so requests built separately differ in it. A retry that sends the
    // same request object again keeps its id.
    req.HvReqId = srcPool_ + "#" + hvutil::NewUUID();
    req.HvUrl = cfsUrl_;
    req.HvDeviceId = devId_;
    req.HvUserName = rec.Username;
    // A time that cannot be formatted is left out without an error. The uploads are stricter: they
    // replace this field with uploadOpTime and fail when that fails.
    if (auto [t, err] = hvutil::HvGetTimeFormat(rec.OpTime.v); !err)
        req.HvOpTime = t;
    return req;
}

CFSRequest HVRecoverSvc::downloadRequest() const
{
    CFSRequest req;
    req.FillRequest(cfsUrl_, "GET", authToken_, devId_, "");
    if (authToken_.empty())
        req.HvBasicAuth = basicAuth_;
    return req;
}

void HVRecoverSvc::UpdateSrcPath(const HVRecoveryInfo &rec)
{
    // A record without a path keeps the last one noted, which dataPath then uses for records that
    // carry none. The result therefore depends on the order in which records are noted.
    if (rec.SrcPath.empty())
        return;
    std::lock_guard<std::mutex> lk(mu_);
    sourcePath_ = rec.SrcPath;
}

std::string HVRecoverSvc::sourcePath() const
{
    std::lock_guard<std::mutex> lk(mu_);
    // Returned as a copy made under the lock, so the caller holds no reference to a string that
    // UpdateSrcPath may replace.
    return sourcePath_;
}

hverr::Result<std::string> HVRecoverSvc::dataPath(const HVRecoveryInfo &rec) const
{
    auto [gid, gerr] = canonicalId(rec.Gid, "group id");
    if (gerr)
        return {"", gerr};
    auto [eid, eerr] = canonicalId(rec.Eid, "entry id");
    if (eerr)
        return {"", eerr};
    // The record's own folder comes before the shared one. In a rename record the same field holds
    // the cloud path of the source instead, so this function is no use for those.
    const std::string folder = rec.SrcPath.empty() ? sourcePath() : rec.SrcPath;
    // The first six digits of the group id spread the files over three folder levels: an id
    // starting with "a1b2c3d4" leads to folder/a1/b2/c3/gid.eid. The canonical form guarantees
    // that these characters exist.
    return {folder + "/" + gid.substr(0, 2) + "/" + gid.substr(2, 2) + "/" + gid.substr(4, 2) +
                "/" + gid + "." + eid,
            {}};
}

CFSResponse HVRecoverSvc::UploadFile(const HVRecoveryInfo &rec)
{
    auto [path, perr] = dataPath(rec);
    if (perr)
        return localErr(perr);
    auto [st, serr] = hvsys::HvDataFileStat(path);
    if (serr || !st)
        return localErr(statError(path, serr));
    // The number itself is not used. A malformed version fails the record before its data file is
    // moved or sent.
    if (hverr::error err = parseVersion(rec.Version))
        return localErr(err);

    // Tested before IsTempFile, so a temporary file of a fallback record goes to the drive and not
    // to LNS. Missing parent folders are created, which the other fallback operations do not do.
    if (rec.FallBack) {
        auto [place, ferr] = fallbackPlace(rec, rec.DstPath, true);
        if (ferr)
            return localErr(ferr);
        if (hverr::error err = place.linkInTheWay())
            return localErr(err);
        if (hverr::error err = hvsys::MoveFileIntoFolder(path, place.dir, place.name, place.path))
            return localErr(err);
        return localOk();
    }

    // Nothing is sent to the cloud for a temporary file; moving it to LNS completes the record.
    if (rec.IsTempFile) {
        if (hverr::error err = moveToLNS(path)) {
            hvlog::ErrorMsg(err, "moveToLNS Failed for: %v", path);
            return localErr(err);
        }
        hvlog::Info("Temp file [%v] moved to lns", path);
        return localOk();
    }

    CFSRequest req = createRequest(rec);
    auto [opTime, terr] = uploadOpTime(rec);
    if (terr)
        return localErr(terr);
    req.HvOpTime = opTime;

    const int64_t size = static_cast<int64_t>(st->Size);
    const std::string dataFile = path;  // a structured binding cannot be captured (clang 14)
    auto send = [&](const CFSRequest &r) { return sendUpload(r, rec, dataFile, size); };
    CFSResponse resp = send(req);
    // Each retry is sent once and its answer is final. A bad request or a prohibited one is
    // repeated without the user name, a locked file is repeated unchanged after a pause that
    // blocks the calling thread, and other answers are returned as they are. The name is cleared
    // only after the log line that prints it.
    switch (classifyUploadAnswer(resp)) {
    case UploadRefusal::BadRequest:
        hvlog::Info("L+F upload failed with 400 for %s for user %s", rec.DstPath, req.HvUserName);
        req.HvUserName.clear();
        return send(req);
    case UploadRefusal::Prohibited:
        hvlog::Info("L+F upload failed for %s for user %s", rec.DstPath, req.HvUserName);
        req.HvUserName.clear();
        return send(req);
    case UploadRefusal::Locked:
        hvlog::Info("L+F upload failed for %s, file locked", rec.DstPath);
        hvclock::Sleep(std::chrono::seconds(kLockedRetrySeconds));
        return send(req);
    case UploadRefusal::OtherForbidden:
        hvlog::Info("L+F got a 403 for %s but %v error code", rec.DstPath,
                    hverr::ErrnoText(resp.HvOrvaneErr));
        return resp;
    case UploadRefusal::None: break;
    }
    return resp;
}

CFSResponse HVRecoverSvc::sendUpload(const CFSRequest &req, const HVRecoveryInfo &rec,
                                     const std::string &path, int64_t size) const
{
    // A file of exactly kChunkedUploadMin bytes already goes up in chunks. The large upload needs
    // both pools, the small one only the upload pool.
    if (size >= kChunkedUploadMin)
        return cfsapi::CFSUploadLargeFile(req, rec.DstPath, path, size, rec.Eid, *chunkQTpool_,
                                          *uploadTpool_, hvdanotify::HvDaNotify{}, nullptr);
    std::string newParentId;  // the replay does not use it
    return cfsapi::CFSCreateFileById(req, rec.DstPath, path, rec.DstParentFid, &newParentId,
                                     *uploadTpool_);
}

CFSResponse HVRecoverSvc::UploadPartiallyCachedFile(const HVRecoveryInfo &rec,
                                                    const DirtyRangeReader &reader)
{
    auto [path, perr] = dataPath(rec);
    if (perr)
        return localErr(perr);
    auto [st, serr] = hvsys::HvDataFileStat(path);
    if (serr || !st)
        return localErr(statError(path, serr));
    CFSRequest req = createRequest(rec);
    auto [opTime, terr] = uploadOpTime(rec);
    if (terr)
        return localErr(terr);
    req.HvOpTime = opTime;

    hvtype::CFSDSyncUploadAPIData data;
    // The reader fills the structure first and the fields below are set afterwards, so they hold
    // these values whatever the reader wrote into them.
    if (hverr::error err = reader(path, rec.Eid, data))
        return localErr(err);
    data.LocalPath = path;
    data.CfsUrl = cfsUrl_;
    data.CloudPath = rec.DstPath;
    data.PrevEid = rec.PrevEid;
    data.ApiReq = req;
    data.GroupId = rec.Gid;

    CFSResponse list = cfsapi::CFSListFileByPath(createRequest(rec), rec.DstPath, 0, 0, 0);
    if (list.HvError || list.HvStatus != 200)
        return list;
    const auto *meta = list.Response<hvtype::CFSListFileResponse>();
    // The dirty ranges apply only on top of the version they were recorded against. If the cloud's
    // entry is no longer PrevEid, sending them would mix two versions, so the record fails before
    // anything is uploaded.
    if (!meta || meta->EntryId != rec.PrevEid)
        return localErr(hverr::error::New("entry id not latest for diff sync"));
    // Measured again because the reader has run since the first stat; CurrFSz is the size after
    // it.
    auto [st2, serr2] = hvsys::HvDataFileStat(path);
    if (serr2 || !st2)
        return localErr(hverr::error::New("Failed to Stat file in recovery"));
    data.PrevFSz = meta->Size;
    data.CurrFSz = st2->Size;

    // The diff sync's own error (a missing session id, a size that differs
    // after the commit) becomes the answer's, so that such an upload is never
    // taken for a success.
    auto call = [&]() {
        auto [resp, err] = cfsapi::CFSDoDiffSync(data, *dSyncTpool_, *dReadTpool_);
        // An error already in the answer is kept, since it tells more about the refusal.
        if (err && !resp.HvError)
            resp.HvError = err;
        return resp;
    };
    CFSResponse resp = call();
    const std::string user = data.ApiReq.HvUserName;
    switch (classifyUploadAnswer(resp)) {
    case UploadRefusal::BadRequest:
        hvlog::ErrorMsg(resp.HvError, "L+F/blkfs upload failed for path %s, user %s", rec.DstPath,
                        user);
        // The lambda holds data by reference, so clearing the name here changes what the second
        // call sends. The rules for a retry match those in UploadFile.
        data.ApiReq.HvUserName.clear();
        return call();
    case UploadRefusal::Prohibited:
        hvlog::ErrorMsg(resp.HvError, "L+F/blkfs upload failed for path %s, user: %s", rec.DstPath,
                        user);
        data.ApiReq.HvUserName.clear();
        return call();
    case UploadRefusal::Locked:
        hvlog::ErrorMsg(resp.HvError, "L+F/blkfs upload failed for path %s as file is locked",
                        rec.DstPath);
        hvclock::Sleep(std::chrono::seconds(kLockedRetrySeconds));
        return call();
    case UploadRefusal::OtherForbidden:
        hvlog::ErrorMsg(resp.HvError, "L+F/blkfs upload failed for path %s, error %v", rec.DstPath,
                        hverr::ErrnoText(resp.HvOrvaneErr));
        return resp;
    case UploadRefusal::None: break;
    }
    return resp;
}

CFSResponse HVRecoverSvc::Transform2WFUpload(const HVRecoveryInfo &rec, const PatchStep &patch)
{
    auto [path, perr] = dataPath(rec);
    if (perr)
        return localErr(perr);
    auto [st, serr] = hvsys::HvDataFileStat(path);
    if (serr || !st) {
        hverr::error err = statError(path, serr);
        hvlog::ErrorMsg(err, "Failed to stat the file %s", path);
        return localErr(err);
    }
    hvtype::CFSDSyncUploadAPIData data;
    data.LocalPath = path;
    data.CfsUrl = cfsUrl_;
    // A fallback record names the version to patch from in its Alt fields. The pair forms the text
    // "gid.eid", which also identifies the base file in the log.
    data.PrevEid = rec.FallBack ? rec.AltEid : rec.PrevEid;
    data.GroupId = rec.FallBack ? rec.AltGid : rec.Gid;
    data.CloudPath = data.GroupId + "." + data.PrevEid;

    CFSResponse list = cfsapi::CFSListFileById(createRequest(rec), data.GroupId, 0);
    if (list.HvError || list.HvStatus != 200) {
        hvlog::ErrorMsg(list.HvError, "CNS file %s backing the partial file %s is deleted in CFS",
                        data.CloudPath, path);
        return list;
    }
    const auto *meta = list.Response<hvtype::CFSListFileResponse>();
    // A newer cloud version only brings a warning here, whereas UploadPartiallyCachedFile fails on
    // it. The patched file is then uploaded whole, so no ranges are applied to a base that has
    // moved on.
    if (!meta || meta->EntryId != data.PrevEid)
        hvlog::Warn("File %s is already updated in the cloud. Patching from an older version",
                    data.GroupId);
    if (hverr::error err = patch(rec, data)) {
        hvlog::ErrorMsg(err, "Failed to patch file %s with %s", path, data.CloudPath);
        return localErr(err);
    }
    // UploadFile takes the size of the data file anew, so it sees the length after the patch.
    return UploadFile(rec);
}

CFSResponse HVRecoverSvc::DeleteFile(const HVRecoveryInfo &rec)
{
    if (rec.FallBack) {
        auto [place, err] = fallbackPlace(rec, rec.DstPath, false);
        if (err)
            return localErr(err);
        if (hverr::error lerr = place.linkInTheWay())
            return localErr(lerr);
        struct stat st {};
        // unlinkat removes a directory only with AT_REMOVEDIR, and then only an empty one. A
        // missing entry gets no flag and fails in unlinkat with ENOENT, which is reported;
        // DeleteFolder by contrast accepts a missing target.
        const int flags = place.stat(&st) && S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (::unlinkat(place.dir, place.name.c_str(), flags) != 0)
            return localErr(hverr::SysError("remove", place.path, errno));
        return localOk();
    }
    return cfsapi::CFSDeleteFileById(createRequest(rec), rec.Gid);
}

CFSResponse HVRecoverSvc::CreateFolder(const HVRecoveryInfo &rec)
{
    if (rec.FallBack) {
        auto [place, err] = fallbackPlace(rec, rec.DstPath, false);
        if (err) {
            // A missing parent is no sign of an earlier run's work: the
            // creation failed and is tried again.
            if (hverr::Is(err, hverr::ErrNotExist)) {
                auto [target, terr] = fallbackTarget(rec, rec.DstPath);
                // The new error carries only text, so it no longer matches ErrNotExist.
                return localErr(hverr::error::New("mkdir " + target +
                                                  ": its parent folder is not on the drive"));
            }
            return localErr(err);
        }
        if (::mkdirat(place.dir, place.name.c_str(), 0777) != 0) {
            if (errno != EEXIST)
                return localErr(hverr::SysError("mkdir", place.path, errno));
            // mkdirat gives EEXIST for a symbolic link too, even one that points nowhere, so the
            // link has to be ruled out before the folder counts as created.
            if (hverr::error lerr = place.linkInTheWay())
                return localErr(lerr);
        }
        return localOk();
    }
    std::string parentFid;
    CFSResponse resp = cfsapi::CFSFsCreateFolder(createRequest(rec), rec.DstPath, &parentFid);
    // Both values are needed, as a 409 for another reason must stay a failure. The helper rewrites
    // resp in place or leaves the refusal untouched.
    if (resp.HvStatus == 409 && resp.HvOrvaneErr == EEXIST)
        adoptExistingFolder(rec, resp);
    return resp;
}

// A creation replayed after a crash that came between the cloud's answer and
// the journal's note of it finds its own folder already there. That is the
// creation done, provided a folder (not a file) sits at the path: its id is
// the one the post-push step needs. Otherwise the refusal stands.
void HVRecoverSvc::adoptExistingFolder(const HVRecoveryInfo &rec, CFSResponse &resp) const
{
    CFSResponse list = cfsapi::CFSListFolderByPath(createRequest(rec), rec.DstPath, 0);
    const auto *meta = list.Response<hvtype::CFSListFolderResponse>();
    if (list.HvError || list.HvStatus != 200 || !meta || !meta->IsFolder || meta->FolderId.empty())
        return;
    hvlog::Info("Folder %s already exists in the cloud with fid %s, taking it as created",
                rec.DstPath, meta->FolderId);
    // Every trace of the refusal is replaced, the body included, so that the answer reads like
    // that of a fresh creation and a reader of HvResponse finds the folder id there.
    resp.HvStatus = 200;
    resp.HvError = {};
    resp.HvOrvaneErr = 0;
    resp.HvResponseBody.reset();
    resp.HvResponse =
        hvtype::CFSFsCreateFolderResponse{meta->FolderId, cfsapi::CleanCloudPath(rec.DstPath)};
}

std::optional<hvtype::CFSFileInfo> HVRecoverSvc::CloudFile(const HVRecoveryInfo &rec,
                                                           const std::string &path) const
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return std::nullopt;
    // For "/a.txt" the part before the slash is empty and the root "/" is listed instead;
    // "/docs/a.txt" lists "/docs". A path without a slash or with one at its end names no file and
    // gives nothing.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    CFSResponse list = cfsapi::CFSListFolderByPath(createRequest(rec), folder, 1);
    const auto *meta = list.Response<hvtype::CFSListFolderResponse>();
    if (list.HvError || list.HvStatus != 200 || !meta || !meta->IsFolder)
        return std::nullopt;
    // The name has to match exactly, and a folder of that name is passed over. An empty result
    // also stands for a listing that failed, so it does not prove that the file is absent.
    for (const hvtype::CFSFileInfo &f : meta->Files)
        if (f.Name == name && !f.IsFolder)
            return f;
    return std::nullopt;
}

std::string HVRecoverSvc::CloudFileId(const HVRecoveryInfo &rec, const std::string &path) const
{
    CFSResponse list = cfsapi::CFSListFileByPath(createRequest(rec), path, 0, 0, 0);
    const auto *meta = list.Response<hvtype::CFSListFileResponse>();
    // A failed listing, a missing file and a folder at the path all give the empty id, and the
    // caller cannot tell them apart.
    if (list.HvError || list.HvStatus != 200 || !meta || meta->IsFolder)
        return "";
    return meta->GroupId;
}

std::string HVRecoverSvc::CloudFolderId(const HVRecoveryInfo &rec, const std::string &path) const
{
    CFSResponse list = cfsapi::CFSListFolderByPath(createRequest(rec), path, 0);
    const auto *meta = list.Response<hvtype::CFSListFolderResponse>();
    if (list.HvError || list.HvStatus != 200 || !meta || !meta->IsFolder)
        return "";
    return meta->FolderId;
}

CFSResponse HVRecoverSvc::DeleteFolder(const HVRecoveryInfo &rec)
{
    if (rec.FallBack) {
        // The target lies strictly below the drive folder (fallbackParts),
        // so the drive folder itself is never removed. What is gone already
        // (the folder or one of its parents) needs no removal.
        auto [place, err] = fallbackPlace(rec, rec.DstPath, false);
        if (err)
            return hverr::Is(err, hverr::ErrNotExist) ? localOk() : localErr(err);
        if (hverr::error lerr = place.linkInTheWay())
            return localErr(lerr);
        const int rc = ov_remove_tree_at(place.dir, place.name.c_str());
        // The helper returns the error number itself, so errno is not consulted. ENOENT means that
        // the tree is already gone, which is the result wanted.
        if (rc != 0 && rc != ENOENT)
            return localErr(hverr::SysError("remove", place.path, rc));
        return localOk();
    }
    return cfsapi::CFSDeleteFolderById(createRequest(rec), rec.Fid);
}

// A rename of a fallback record: the same change on the local drive folder.
static CFSResponse fallbackRename(const HVRecoveryInfo &rec)
{
    // A missing source or a present destination means an earlier run did
    // the rename only when both hold: into a new, empty drive folder the
    // source was never there, and the rename must be tried again.
    auto notDone = [](const hverr::error &err) {
        if (hverr::Is(err, hverr::ErrNotExist) || hverr::Is(err, hverr::ErrExist))
            return localErr(hverr::error::New(err.Error() + "; the rename is not done"));
        return localErr(err);
    };
    auto [src, serr] = fallbackPlace(rec, rec.SrcPath, false);
    auto [dst, derr] = fallbackPlace(rec, rec.DstPath, false);
    // Errors other than a missing parent are reported first, as they say nothing about whether the
    // rename took place.
    for (const hverr::error *e : {&serr, &derr})
        if (*e && !hverr::Is(*e, hverr::ErrNotExist))
            return localErr(*e);
    struct stat st {};
    // Done means that the destination is there and the source is not. The order of the tests
    // matters: a place that failed to open has no descriptor, so derr and serr are looked at
    // before either stat.
    const bool done = !derr && dst.stat(&st) && (serr || !src.stat(&st));
    // When the rename was done earlier, the error keeps its kind, so that a caller can still
    // recognise ErrNotExist. Otherwise notDone strips the kind and leaves only text.
    if (serr)
        return done ? localErr(serr) : notDone(serr);
    if (derr)
        return notDone(derr);
    for (const DrivePlace *p : {&src, &dst})
        if (hverr::error err = p->linkInTheWay())
            return localErr(err);
    if (hverr::error err =
            hvsys::HvRenameAt(src.dir, src.name, dst.dir, dst.name, src.path, dst.path)) {
        // Both entries are looked at again after the failure, because a source missing inside an
        // existing folder gets past the checks above and shows up only here.
        const bool nowDone = dst.stat(&st) && !src.stat(&st);
        return nowDone ? localErr(err) : notDone(err);
    }
    return localOk();
}

CFSResponse HVRecoverSvc::RenameFile(const HVRecoveryInfo &rec)
{
    // Without a guard, a 404 for the id leads straight to the move by path.
    return RenameFileGuarded(rec, nullptr);
}

CFSResponse
HVRecoverSvc::RenameFileGuarded(const HVRecoveryInfo &rec,
                                const std::function<bool(const std::string &)> &mayMoveByPath)
{
    if (rec.FallBack)
        return fallbackRename(rec);
    const CFSRequest req = createRequest(rec);
    std::string parentFid;
    CFSResponse resp = cfsapi::CFSMoveFile(req, rec.DstParentFid, rec.Gid, rec.DstPath, &parentFid);
    // Only a clean 404, meaning that the id is unknown, opens the way to the move by path.
    // Success, other refusals and failed calls are returned at once.
    if (resp.HvError || resp.HvStatus != 404)
        return resp;
    if (mayMoveByPath) {
        // Another file may by now sit at the source path, so the guard is asked about the id found
        // there. If it says no, the 404 stands. If no id is found, the guard is not asked and the
        // move by path is still tried.
        if (const std::string there = CloudFileId(rec, rec.SrcPath);
            !there.empty() && !mayMoveByPath(there))
            return resp;
    }
    return cfsapi::CFSMoveFileByPath(req, rec.SrcPath, rec.DstPath);
}

CFSResponse HVRecoverSvc::RenameFolder(const HVRecoveryInfo &rec)
{
    if (rec.FallBack)
        return fallbackRename(rec);
    std::string parentFid;
    // The folder's id and both paths go into a single call, and there is no second attempt by path
    // as there is for files.
    return cfsapi::CFSMoveFolder(createRequest(rec), rec.DstParentFid, rec.Fid, rec.SrcPath,
                                 rec.DstPath, &parentFid);
}

}  // namespace hvrecinfo

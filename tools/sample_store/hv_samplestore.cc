#include "hv_samplestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hv_datafs_common.h"
#include "hv_jimage.h"
#include "hv_storeimage.h"

namespace fs = std::filesystem;

namespace hvsamplestore {

namespace {

using hvjimage::id_from_text;

// The ids the store gave its objects; the cloud gives its own on replay.
const char *const kRoot = "3c1e9a52-7d04-4b6e-a1f2-0b9c8d7e6f50";
const char *const kReports = "8f2d4c61-95ab-4e37-b0c2-1d3e5f7a9b04";
struct UploadIds {
    const char *path;
    const char *gid;
    const char *eid;
    const char *bytes;
};
const UploadIds kWelcome = {"/welcome.txt", "1a2b3c4d-0001-4a00-8e00-00000000c0de",
                            "1a2b3c4d-0001-4a00-8e00-00000000e001", "Welcome!\n"};
const UploadIds kUploads[] = {
    {"/Reports/q1.txt", "5b7e0c12-3a4f-4d68-9e21-7c0b4a6d8e31",
     "0e4a6c8b-2d1f-4b3a-8c5e-7f9a1b3d5c01", "Q1 revenue: 1200\nQ1 costs: 800\n"},
    {"/Reports/draft.txt", "a9c3e5f7-1b2d-4f6a-8b0c-2e4d6f8a0c13",
     "b2d4f6a8-0c1e-4a3b-9d5f-6a8c0e2b4d02", "Plan for the second quarter: hire two people.\n"},
    {"/Reports/notes.txt", "d4f6a8c0-2e4b-4d6f-8a1c-3e5a7c9e1b25",
     "c3e5a7c9-1d3f-4b5a-8e7c-9a1b3d5f7e03", "Meeting notes, 3 March: budget approved.\n"},
};
const char *const kDrive = "6f1c2a7e-3b44-4d2a-9e51-0c8d7b2f9a10";
constexpr ov_s64 kT0 = 1765000000;  // the first operation's time

std::string data_file_of(const UploadIds &u)
{
    char path[HV_DATAPATH_BUFSZ];
    const cfs_id_t g = id_from_text(u.gid), e = id_from_text(u.eid);
    return std::string("mdfs/transient/") + hv_datapath(path, &g, &e);
}

// The file's attribute object: the engine keeps one per file it holds, and
// the upload's post-push step moves it to the cloud's group id.
std::string attr_object_of(const UploadIds &u)
{
    char path[HV_DATAPATH_BUFSZ];
    const cfs_id_t g = id_from_text(u.gid);
    return std::string("attrfs/") + hv_datapath(path, &g, nullptr);
}

hvjimage::Op op(ov_u32 type, const std::string &path, ov_s64 sec)
{
    hvjimage::Op o;
    o.type = type;
    o.appname = "TextEdit";
    o.drvid = id_from_text(kDrive);
    o.userid = 1001;
    o.username = "alice";
    o.optime = {sec, 0};
    o.path = path;
    o.state = 1;  // LOCAL
    o.ctyp = 3;   // FULL
    return o;
}

hvjimage::Op upload(const UploadIds &u, const char *parent, ov_s64 sec)
{
    hvjimage::Op o = op(HV_LOG_UPLOAD_FILE, u.path, sec);
    o.pfid = id_from_text(parent);
    o.gid = o.altgid = id_from_text(u.gid);
    o.eid = o.alteid = id_from_text(u.eid);
    o.size = o.altsize = strlen(u.bytes);
    o.lmodtime = {sec - 1, 0};
    return o;
}

int write_file(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        err = errno ? errno : EIO;
    if (close(fd) != 0 && !err)
        err = errno;
    return err;
}

// The two journals, laid down as the engine would have left them.
void make_journals(hvjimage::Journal &u, hvjimage::Journal &c)
{
    hvjimage::Op welcome = upload(kWelcome, kRoot, kT0);
    hvjimage::Op mk = op(HV_LOG_CREATE_DIR, "/Reports", kT0 + 60);
    mk.pfid = id_from_text(kRoot);
    mk.fid = id_from_text(kReports);
    hvjimage::Op q1 = upload(kUploads[0], kReports, kT0 + 120);
    hvjimage::Op draft = upload(kUploads[1], kReports, kT0 + 180);
    hvjimage::Op mv = op(HV_LOG_RENAME_FILE, kUploads[1].path, kT0 + 240);
    mv.pfid = mv.dpfid = id_from_text(kReports);
    mv.gid = draft.gid;
    mv.eid = draft.eid;
    mv.size = draft.size;
    mv.dpath = "/Reports/final.txt";
    hvjimage::Op notes = upload(kUploads[2], kReports, kT0 + 300);
    hvjimage::Op rmq1 = op(HV_LOG_DELETE_FILE, q1.path, kT0 + 360);
    rmq1.pfid = id_from_text(kReports);
    rmq1.gid = q1.gid;
    rmq1.eid = q1.eid;
    hvjimage::Op rmnotes = op(HV_LOG_DELETE_FILE, notes.path, kT0 + 420);
    rmnotes.pfid = id_from_text(kReports);
    rmnotes.gid = notes.gid;
    rmnotes.eid = notes.eid;

    // User log: every operation as it was committed; the engine moved the
    // first five into the cloud log (the DONE record releases them), the
    // rest were still waiting; the last delete failed locally and was undone.
    hvjimage::Placed u_welcome = u.add_op(welcome);
    hvjimage::Placed u_mk = u.add_op(mk);
    hvjimage::Placed u_q1 = u.add_op(q1);
    hvjimage::Placed u_draft = u.add_op(draft);
    hvjimage::Placed u_mv = u.add_op(mv);
    u.add_done(u_mv, {}, {kT0 + 241, 0});
    u.add_op(notes);
    u.add_op(rmq1);
    hvjimage::Placed u_rmnotes = u.add_op(rmnotes);
    hvjimage::Undo undo;
    undo.userid = 1001;
    undo.username = "alice";
    undo.time = {kT0 + 421, 0};
    undo.otxid = u_rmnotes.txid;
    undo.err = EACCES;
    undo.utyp = HV_LOG_DELETE_FILE;
    undo.reason = 1;
    u.add_undo(undo);

    // Cloud log: the moved operations under their user-log ids; only the
    // upload of /welcome.txt reached the cloud (pushed and released).
    auto copy = [&c](const hvjimage::Op &o, const hvjimage::Placed &from) {
        hvjimage::RecOpt ro;
        ro.otxid = from.txid;
        return c.add_op(o, ro);
    };
    hvjimage::Placed c_welcome = copy(welcome, u_welcome);
    c.add_pushdone_for(c_welcome, HV_LOG_UPLOAD_FILE, {kT0 + 1, 0});
    c.add_done(c_welcome, {}, {kT0 + 2, 0});
    copy(mk, u_mk);
    copy(q1, u_q1);
    copy(draft, u_draft);
    copy(mv, u_mv);
}

// The n-th pending upload's store ids: distinct for every n below 2^48.
cfs_id_t pending_id(ov_u64 n, ov_u8 kind)
{
    cfs_id_t id = id_from_text("7e3a0c55-0000-4000-8000-000000000000");
    id.id[6] = (ov_u8)(0x40 | kind);
    for (int k = 0; k < 6; k++)
        id.id[10 + k] = (ov_u8)(n >> (8 * (5 - k)));
    return id;
}

// Makes the store's areas under `root`, which must not exist or be empty.
int lay_out(const std::string &root, std::string *why)
{
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
        *why = root + ": " + strerror(ENOTEMPTY);
        return ENOTEMPTY;
    }
    if (ec) {
        *why = root + ": " + ec.message();
        return ec.value();
    }
    fs::create_directories(root);
    hvstoreimage::make_store(root);
    hvstoreimage::make_super(root);
    return 0;
}

// Writes the data file and the attribute object of one upload.
int write_upload(const std::string &root, const std::string &data_file,
                 const std::string &attr_object, const std::string &bytes, std::string *why)
{
    const std::string path = root + "/" + data_file;
    fs::create_directories(fs::path(path).parent_path());
    if (int err = write_file(path, bytes)) {
        *why = path + ": " + strerror(err);
        return err;
    }
    const std::string attrs = root + "/" + attr_object;
    fs::create_directories(fs::path(attrs).parent_path());
    if (int err = write_file(attrs, "")) {
        *why = attrs + ": " + strerror(err);
        return err;
    }
    return 0;
}

// The superblock links the journals: save() rewrites them in place.
int save_journals(const std::string &root, hvjimage::Journal &u, hvjimage::Journal &c,
                  std::string *why)
{
    for (auto [j, name] : {std::pair{&u, HV_ULOG_NAME}, std::pair{&c, HV_CLOG_NAME}}) {
        const std::string path = root + "/mdfs/" + name;
        if (int err = j->save(path)) {
            *why = path + ": " + strerror(err);
            return err;
        }
    }
    return 0;
}

// Runs `fn`, turning what the file-system calls throw into an errno.
template <typename Fn>
int guarded(std::string *why, Fn fn)
{
    try {
        return fn();
    } catch (const fs::filesystem_error &e) {
        *why = e.what();
        return e.code().value() ? e.code().value() : EIO;
    } catch (const std::exception &e) {
        *why = e.what();
        return EIO;
    }
}

}  // namespace

std::vector<Upload> uploads()
{
    std::vector<Upload> out;
    for (const UploadIds &u : kUploads)
        out.push_back({u.path, data_file_of(u), attr_object_of(u), u.bytes});
    return out;
}

std::string new_folder_meta() { return "mdfs/reports"; }

int write_store(const std::string &root, std::string *why)
{
    const int err = guarded(why, [&] {
        if (int e = lay_out(root, why))
            return e;
        fs::create_directories(root + "/" + new_folder_meta());
        for (const Upload &u : uploads())
            if (int e = write_upload(root, u.data_file, u.attr_object, u.bytes, why))
                return e;
        return 0;
    });
    if (err)
        return err;

    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 64);
    hvjimage::Journal c(HV_JOURNAL_TYPE_CLOG, 64);
    make_journals(u, c);
    return save_journals(root, u, c, why);
}

std::string pending_folder() { return "/Pending"; }

std::string pending_folder_meta() { return "mdfs/pending"; }

std::string pending_name(ov_u64 i) { return "file_" + std::to_string(i) + ".txt"; }

std::string pending_bytes(ov_u64 i) { return "pending upload " + std::to_string(i) + "\n"; }

int write_pending_store(const std::string &root, ov_u64 n, std::string *why)
{
    const std::string folder = pending_folder();
    hvjimage::Op mk = op(HV_LOG_CREATE_DIR, folder, kT0);
    mk.pfid = id_from_text(kRoot);
    mk.fid = pending_id(0, 0);
    auto upload_op = [&](ov_u64 i) {
        const std::string bytes = pending_bytes(i);
        hvjimage::Op o = op(HV_LOG_UPLOAD_FILE, folder + "/" + pending_name(i), kT0 + 1);
        o.pfid = mk.fid;
        o.gid = o.altgid = pending_id(i, 1);
        o.eid = o.alteid = pending_id(i, 2);
        o.size = o.altsize = bytes.size();
        o.lmodtime = {kT0, 0};
        return o;
    };

    const int err = guarded(why, [&] {
        if (int e = lay_out(root, why))
            return e;
        fs::create_directories(root + "/" + pending_folder_meta());
        for (ov_u64 i = 0; i < n; i++) {
            const hvjimage::Op o = upload_op(i);
            char path[HV_DATAPATH_BUFSZ];
            const std::string data =
                std::string("mdfs/transient/") + hv_datapath(path, &o.gid, &o.eid);
            const std::string attrs = std::string("attrfs/") + hv_datapath(path, &o.gid, nullptr);
            if (int e = write_upload(root, data, attrs, pending_bytes(i), why))
                return e;
        }
        return 0;
    });
    if (err)
        return err;

    // The cloud log holds every operation, none of them pushed or released;
    // the user log holds nothing left to move. The cloud log is sized to its
    // records, with a few sectors to spare.
    const ov_u64 per_upload = hvjimage::sector_count(hvjimage::op_payload(upload_op(n)));
    const ov_u64 sectors =
        1 + hvjimage::sector_count(hvjimage::op_payload(mk)) + n * per_upload + 16;
    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 64);
    hvjimage::Journal c(HV_JOURNAL_TYPE_CLOG, sectors);
    c.add_op(mk, {.otxid = 1});
    for (ov_u64 i = 0; i < n; i++)
        c.add_op(upload_op(i), {.otxid = i + 2});
    return save_journals(root, u, c, why);
}

}  // namespace hvsamplestore

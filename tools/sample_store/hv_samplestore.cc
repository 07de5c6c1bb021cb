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
    auto fail = [why](int err, const std::string &what) {
        *why = what + ": " + strerror(err);
        return err;
    };
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec))
        return fail(ENOTEMPTY, root);
    if (ec)
        return fail(ec.value(), root);
    try {
        fs::create_directories(root);
        hvstoreimage::make_store(root);
        hvstoreimage::make_super(root);
        fs::create_directories(root + "/" + new_folder_meta());
        for (const Upload &u : uploads()) {
            const std::string path = root + "/" + u.data_file;
            fs::create_directories(fs::path(path).parent_path());
            if (int err = write_file(path, u.bytes))
                return fail(err, path);
            const std::string attrs = root + "/" + u.attr_object;
            fs::create_directories(fs::path(attrs).parent_path());
            if (int err = write_file(attrs, ""))
                return fail(err, attrs);
        }
    } catch (const fs::filesystem_error &e) {
        *why = e.what();
        return e.code().value() ? e.code().value() : EIO;
    } catch (const std::exception &e) {
        *why = e.what();
        return EIO;
    }

    hvjimage::Journal u(HV_JOURNAL_TYPE_ULOG, 64);
    hvjimage::Journal c(HV_JOURNAL_TYPE_CLOG, 64);
    make_journals(u, c);
    // The superblock links the journals: save() rewrites them in place.
    for (auto [j, name] : {std::pair{&u, HV_ULOG_NAME}, std::pair{&c, HV_CLOG_NAME}}) {
        const std::string path = root + "/mdfs/" + name;
        if (int err = j->save(path))
            return fail(err, path);
    }
    return 0;
}

}  // namespace hvsamplestore

// The push handlers killed at each seam of their road, then started again
// through the engine's full start: the start-up replays both journals and
// completes the push whose result was recorded; a second run is killed in
// the middle of that completion and a third one finishes it. After every
// start no operation is lost, none is pushed twice and the store keeps its
// rules; the last two starts end in the same state.
#include "hv_pdcrash_env.h"

#include "hv_dupush.h"
#include "hv_replay.h"
#include "hv_ufplace.h"
#include "hv_nspush.h"
#include "hv_rfloc.h"

namespace {

using hvpdtest::Answer;
using hvpdtest::Op;
using hvpdtest::Row;

// The seams of the push frame and of the cloud log's completion.
constexpr const char *kAnswer = HV_CP_PUSH_ANSWER;      // the answer is in, no PUSHDONE
constexpr const char *kPushDone = HV_CP_PUSH_PUSHDONE;  // the PUSHDONE is durable
constexpr const char *kInPd = HV_CP_PUSH_INPD;          // inside the push-done
constexpr const char *kMarked = HV_CP_CLOG_PDMARKED;    // push-done through, marked processed
constexpr const char *kReleased = HV_CP_CLOG_RELEASED;  // the transaction released
// Inside the start-up's completion: the completion has run and the
// PUSHDONE is not yet marked, so the next start runs it again.
constexpr const char *kApplied = HV_CP_REPLAY_PDAPPLIED;

class PdCrash : public hvpdtest::PdCrashEnv {
protected:
    // Lays the cloud down as the operation of `op` finds it.
    void arrange(Op op)
    {
        auto &st = srv_->store();
        ASSERT_EQ(st.MakeFolder(base_).status, 201);
        switch (op) {
        case Op::DeleteFile:
        case Op::RenameFile:
        case Op::VainUpload:
        case Op::Delta:
        case Op::VainDelta:
        case Op::EmptyOverDelete: {
            cloudsrv::Change c = st.PutFile(base_ + "/f", cloud_bytes(op));
            ASSERT_EQ(c.status, 201);
            file_gid_ = c.node.id;
            file_eid_ = c.node.entry_id;
            break;
        }
        case Op::DeleteDir:
        case Op::RenameDir: ASSERT_EQ(st.MakeFolder(base_ + "/sub").status, 201); break;
        default: break;
        }
        model_["/Shared"] = std::nullopt;
        model_[base_] = std::nullopt;
        if (op == Op::DeleteFile || op == Op::RenameFile || op == Op::VainUpload ||
            op == Op::Delta || op == Op::VainDelta || op == Op::EmptyOverDelete)
            model_[base_ + "/f"] = cloud_bytes(op);
        if (op == Op::DeleteDir || op == Op::RenameDir)
            model_[base_ + "/sub"] = std::nullopt;
    }
    // The operation, in the first run's child.
    int make(Op op)
    {
        switch (op) {
        case Op::Upload: return upload(base_ + "/f", "new bytes", HV_LOG_UPLOAD_FILE);
        case Op::Mkdir: return mkdir(base_ + "/sub");
        case Op::DeleteFile: return remove(base_ + "/f");
        case Op::DeleteDir: return remove(base_ + "/sub");
        case Op::RenameFile: return rename(base_ + "/f", base_ + "/g");
        case Op::RenameDir: return rename(base_ + "/sub", base_ + "/sub2");
        case Op::VainUpload:
            return upload(base_ + "/f", "old bytes", HV_LOG_UPLOAD_FILE_VAIN, file_gid_, file_eid_);
        case Op::Delta:
            return delta_upload(base_ + "/f", delta_bytes(), {{kRegion, kRegion}},
                                HV_LOG_DUPLOAD_FILE, file_gid_, file_eid_);
        case Op::EmptyOverDelete:
            if (int rc = remove(base_ + "/f"))
                return rc;
            return upload(base_ + "/f", "", HV_LOG_UPLOAD_FILE);
        case Op::LostUpload:
            if (int rc = mkdir(base_ + "/sub"))
                return rc;
            return upload(base_ + "/sub/f", "lost bytes", HV_LOG_UPLOAD_FILE);
        case Op::TmpUpload:
            return upload(base_ + "/f.tmp", "tmp bytes", HV_LOG_UPLOAD_FILE, "", "", true);
        case Op::VainDelta:
            // Written with the bytes it held: the region is marked changed.
            return delta_upload(base_ + "/f", cloud_bytes(op), {{kRegion, kRegion}},
                                HV_LOG_DUPLOAD_FILE_VAIN, file_gid_, file_eid_);
        }
        return -1;
    }
    // The cloud once the operation is through with `answer`.
    void expect_done(Op op, Answer answer)
    {
        if (answer == Answer::Refusal)
            return;
        switch (op) {
        case Op::Upload:
            model_[base_ + "/f" + (answer == Answer::Clash ? hvpdtest::kClashSuffix : "")] =
                "new bytes";
            break;
        case Op::Mkdir:
            model_[base_ + "/sub" + (answer == Answer::Clash ? hvpdtest::kClashSuffix : "")] =
                std::nullopt;
            break;
        case Op::DeleteFile: model_.erase(base_ + "/f"); break;
        case Op::DeleteDir: model_.erase(base_ + "/sub"); break;
        case Op::RenameFile:
            model_.erase(base_ + "/f");
            model_[base_ + "/g"] = "old bytes";
            break;
        case Op::RenameDir:
            model_.erase(base_ + "/sub");
            model_[base_ + "/sub2"] = std::nullopt;
            break;
        case Op::Delta: model_[base_ + "/f"] = delta_bytes(); break;
        case Op::VainUpload:
        case Op::VainDelta:
        case Op::TmpUpload:
        case Op::LostUpload: break;
        case Op::EmptyOverDelete: model_[base_ + "/f"] = ""; break;
        }
    }
    // A delta upload's file spans three regions; the client rewrote the
    // middle one.
    static constexpr ov_u64 kRegion = 4096;
    static std::string cloud_bytes(Op op)
    {
        if (op != Op::Delta && op != Op::VainDelta)
            return "old bytes";
        std::string b(3 * kRegion, 'o');
        for (size_t i = 0; i < b.size(); i++)
            b[i] = (char)('a' + (i * 7 + i / 512) % 26);
        return b;
    }
    static std::string delta_bytes()
    {
        std::string b = cloud_bytes(Op::Delta);
        b.replace(kRegion, kRegion, std::string(kRegion, 'N'));
        return b;
    }
    // Where the operation's data ends, once, when the row's result leaves it
    // somewhere the cloud model does not show: a refused upload's bytes stay
    // reachable in lost+found, as do those of a file whose folder went there;
    // a temporary file stays in the local namespace; a delta upload's data
    // goes to a block store (lost+found's when refused).
    struct Kept {
        const char *area;
        std::string bytes;
    };
    static std::optional<Kept> kept_data(Op op, Answer answer)
    {
        const bool refused = answer == Answer::Refusal;
        switch (op) {
        case Op::Upload:
            if (refused)
                return Kept{HV_LOSTFOUND "/" HV_DCFS, "new bytes"};
            return std::nullopt;
        case Op::LostUpload: return Kept{HV_LOSTFOUND "/" HV_DCFS, "lost bytes"};
        case Op::TmpUpload: return Kept{HV_LNS, "tmp bytes"};
        case Op::Delta: return Kept{refused ? HV_LOSTFOUND "/" HV_BLKFS : HV_BLKFS, delta_bytes()};
        case Op::VainDelta: return Kept{HV_BLKFS, cloud_bytes(op)};
        default: return std::nullopt;
        }
    }
    // The requests that carried the operation to the cloud: not the lock
    // of a file an SMB client writes. A diff session counts once, by the
    // request that opens it: a delta upload sent again after a crash finds
    // its base version replaced by its own first sending and goes whole, in
    // one request.
    size_t pushes() const
    {
        size_t n = 0;
        for (const auto &r : srv_->Requests()) {
            if (r.method == "GET" || r.path.rfind("/api/v1/locks/", 0) == 0)
                continue;
            if (r.path.find("/diff-sync/") == std::string::npos ||
                r.path.find("/diff-sync/init") != std::string::npos)
                n++;
        }
        return n;
    }
    void check_store(const char *when)
    {
        SCOPED_TRACE(when);
        hvtest::StoreReport rep = hvtest::check_store(store_);
        EXPECT_TRUE(rep.ok()) << rep.text();
    }
    void check_cloud(const char *when)
    {
        SCOPED_TRACE(when);
        hvtest::StoreReport rep;
        hvtest::check_cloud(srv_->store(), model_, &rep);
        EXPECT_TRUE(rep.ok()) << rep.text();
    }

public:
    void run(const Row &row)
    {
        // PDCRASH_ONLY=<part of a row's description> runs the rows that match.
        if (const char *only = getenv("PDCRASH_ONLY");
            only != nullptr && describe(row).find(only) == std::string::npos)
            return;
        SCOPED_TRACE(describe(row));
        arrange(row.op);
        if (row.answer == Answer::Clash)
            srv_->KeepNewNamesApart(hvpdtest::kClashSuffix);
        if (row.answer == Answer::Refusal)
            for (const char *method : {"POST", "PUT", "DELETE", "PATCH"})
                srv_->AddFault(cloudsrv::Fault::Answer(method, "", 403, -1));
        // Only the folder's creation is refused.
        if (row.op == Op::LostUpload)
            srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/", 403, -1));
        // The first run: the operation, killed at the seam.
        hvtest::CrashRun first = run_child(
            row.seam, [&] { return engine_run([&] { return make(row.op); }); }, row.nth);
        ASSERT_TRUE(first.crashed)
            << "status " << first.exit_status << " signal " << first.signal << "\n"
            << take_notes() << log_tail();
        take_notes();
        check_store("after the kill");
        // What the kill left: a push cut off before its PUSHDONE is sent once
        // more; one whose PUSHDONE is durable never again.
        // (A push may take more than one request: a refused move by id is
        // tried again in the older form.)
        const size_t sent = pushes();
        // A vain upload and a file kept in the local namespace reach no cloud.
        const bool vain =
            row.op == Op::VainUpload || row.op == Op::VainDelta || row.op == Op::TmpUpload;
        if (vain)
            ASSERT_EQ(sent, 0u);
        else
            ASSERT_GE(sent, 1u);
        const size_t want = row.seam == kAnswer ? 2 * sent : sent;
        // The second run: started on what the kill left, killed inside the
        // start-up's completion when there is one to run.
        if (row.inpd != nullptr) {
            hvtest::CrashRun second = run_child(row.inpd, [&] { return engine_run(nullptr); });
            ASSERT_TRUE(second.crashed)
                << "status " << second.exit_status << " signal " << second.signal << "\n"
                << take_notes() << log_tail();
            take_notes();
            check_store("after the kill inside the completion");
        }
        expect_done(row.op, row.answer);
        // The third run completes everything; a fourth finds nothing to do.
        std::string state;
        for (int start : {3, 4}) {
            SCOPED_TRACE("start " + std::to_string(start));
            hvtest::CrashRun r = run_child("pdcrash.none", [&] { return engine_run(nullptr); });
            ASSERT_EQ(r.exit_status, hvpdtest::kRunOk) << r.signal << "\n"
                                                       << take_notes() << log_tail();
            take_notes();
            check_store("after a completing start");
            check_cloud("after a completing start");
            // The folded delete never reaches the cloud.
            if (row.op == Op::EmptyOverDelete) {
                for (const auto &r : srv_->Requests())
                    EXPECT_NE(r.method, "DELETE") << r.path;
            }
            if (const auto kept = kept_data(row.op, row.answer)) {
                const std::string area = store_ + "/" + kept->area;
                EXPECT_EQ(files_holding(area, kept->bytes), 1) << area;
            }
            EXPECT_EQ(pushes(), want);
            if (start == 3)
                state = snapshot();
            else
                EXPECT_EQ(snapshot(), state);
        }
    }
    static std::string describe(const Row &row)
    {
        return std::string(hvpdtest::op_name(row.op)) + " " + hvpdtest::answer_name(row.answer) +
               ", killed at " + row.seam +
               (row.inpd ? std::string(" then at ") + row.inpd : std::string());
    }
    // The next row starts on an empty store, in a folder of its own.
    void reset()
    {
        srv_->ClearFaults();
        srv_->KeepNewNamesApart("");
        srv_->ClearRequests();
        std::filesystem::remove_all(store_);
        base_ = "/Shared/r" + std::to_string(++rows_);
    }

protected:
    // The end of the log the runs share (a child's lines reach the same file).
    std::string log_tail() const
    {
        std::string t = log_.text();
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }

    // How many files under `dir` hold exactly `bytes`.
    static int files_holding(const std::string &dir, const std::string &bytes)
    {
        int n = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file() && hvtest::read_file(e.path().string()) == bytes)
                n++;
        return n;
    }
    // Files every start writes anew: the journals, the superblock, the pid
    // file and the folder lists (their refresh times).
    static bool rewritten(const std::string &rel)
    {
        const std::string name = rel.substr(rel.rfind('/') + 1);
        return rel == "/mdfs/ulog" || rel == "/mdfs/clog" || rel.find("/.super") == 0 ||
               rel == "/" HV_PID_FILE || name.find("cffl") == 0;
    }
    // What a start leaves that the next must leave alike: the folders of
    // the metadata area and every data file of the data areas, with sizes.
    std::string snapshot() const
    {
        namespace fs = std::filesystem;
        std::vector<std::string> lines;
        for (const auto &e : fs::recursive_directory_iterator(store_)) {
            const std::string rel = e.path().string().substr(store_.size());
            if (e.is_directory()) {
                lines.push_back(rel + "/");
            } else if (e.is_regular_file() && !rewritten(rel)) {
                lines.push_back(rel + " " + std::to_string(e.file_size()));
            }
        }
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string &l : lines)
            out += l + "\n";
        return out;
    }

    hvtest::CloudModel model_;
    int rows_ = 0;
    std::string file_gid_, file_eid_;  // the cloud's file a vain upload writes again
};

void run_rows(PdCrash *t, const std::vector<Row> &rows)
{
    // A row that fails leaves the next one its own store and folder.
    for (const Row &r : rows) {
        t->run(r);
        t->reset();
    }
}

// The seams every push passes: the answer, the PUSHDONE, the mark and the
// release; `placement` are those of its push-done's own steps. Each row
// whose kill leaves a PUSHDONE to complete is killed again in the
// start-up's completion.
std::vector<Row> frame_rows(Op op, Answer a, std::initializer_list<const char *> placement = {})
{
    std::vector<Row> rows = {{op, a, kAnswer}, {op, a, kPushDone, 1, kApplied}};
    for (const char *seam : placement)
        rows.push_back({op, a, seam, 1, kApplied});
    rows.push_back({op, a, kMarked, 1, kApplied});
    rows.push_back({op, a, kReleased});
    return rows;
}

TEST_F(PdCrash, UploadAccepted)
{
    std::vector<Row> rows = frame_rows(Op::Upload, Answer::Success,
                                       {"datamv.before_rename", kInPd, HV_RFLOC_CRASH_UPDT_KEY});
    // A second kill inside the start-up's own data move and its re-key.
    rows.push_back({Op::Upload, Answer::Success, kPushDone, 1, "datamv.before_rename"});
    rows.push_back({Op::Upload, Answer::Success, kPushDone, 1, HV_RFLOC_CRASH_UPDT_KEY});
    run_rows(this, rows);
}

// The cloud keeps the new file under another name (4098).
TEST_F(PdCrash, UploadUnderAnotherName)
{
    run_rows(this, frame_rows(Op::Upload, Answer::Clash, {"datamv.before_rename", kInPd}));
}

// A refused upload is placed in lost+found.
TEST_F(PdCrash, UploadRefused)
{
    run_rows(this, frame_rows(Op::Upload, Answer::Refusal, {HV_CP_UF_LF_LISTED}));
}

TEST_F(PdCrash, CreateFolderAccepted) { run_rows(this, frame_rows(Op::Mkdir, Answer::Success)); }

// A refused creation is placed in lost+found: its two steps.
TEST_F(PdCrash, CreateFolderRefused)
{
    run_rows(this, frame_rows(Op::Mkdir, Answer::Refusal,
                              {HV_CP_CD_LFROOT_LISTED, HV_CP_CD_LFROOT_MOVED}));
}

// The cloud keeps the new folder under another name (4098).
TEST_F(PdCrash, CreateFolderUnderAnotherName)
{
    run_rows(this, frame_rows(Op::Mkdir, Answer::Clash));
}

TEST_F(PdCrash, DeleteFileAccepted) { run_rows(this, frame_rows(Op::DeleteFile, Answer::Success)); }
TEST_F(PdCrash, DeleteFileRefused) { run_rows(this, frame_rows(Op::DeleteFile, Answer::Refusal)); }
TEST_F(PdCrash, DeleteFolderAccepted)
{
    run_rows(this, frame_rows(Op::DeleteDir, Answer::Success));
}
TEST_F(PdCrash, DeleteFolderRefused) { run_rows(this, frame_rows(Op::DeleteDir, Answer::Refusal)); }

TEST_F(PdCrash, RenameFileAccepted)
{
    run_rows(this, frame_rows(Op::RenameFile, Answer::Success, {kInPd}));
}
// A refused rename drops its records before any placement.
TEST_F(PdCrash, RenameFileRefused) { run_rows(this, frame_rows(Op::RenameFile, Answer::Refusal)); }
TEST_F(PdCrash, RenameFolderAccepted)
{
    run_rows(this, frame_rows(Op::RenameDir, Answer::Success, {kInPd}));
}
TEST_F(PdCrash, RenameFolderRefused) { run_rows(this, frame_rows(Op::RenameDir, Answer::Refusal)); }

// A vain upload makes no cloud call: it completes as accepted under the
// file's own ids, so only the success rows exist.
TEST_F(PdCrash, VainUpload) { run_rows(this, frame_rows(Op::VainUpload, Answer::Success)); }

// A temporary file of an application stays in the local namespace (4101):
// its push completes without the cloud.
TEST_F(PdCrash, TemporaryUploadKeptLocal)
{
    std::vector<Row> rows = frame_rows(Op::TmpUpload, Answer::Success);
    rows.erase(rows.begin());  // decided here: there is no answer to wait for
    run_rows(this, rows);
}

// A file made in a folder the cloud refused is placed in lost+found with
// it, decided here (4097): the seams of the file's own push, the folder's
// being the first of each.
TEST_F(PdCrash, UploadIntoRefusedFolder)
{
    const Op op = Op::LostUpload;
    run_rows(this, {{op, Answer::Success, kAnswer},
                    {op, Answer::Success, kPushDone, 2, kApplied},
                    {op, Answer::Success, HV_CP_UF_LF_LISTED, 1, kApplied},
                    {op, Answer::Success, kMarked, 2, kApplied},
                    {op, Answer::Success, kReleased, 2}});
}

// A cloud file deleted and made again empty: the delete is folded into the
// upload, which goes by the file's state and gives the cloud's file an empty
// version. (The folded delete is released first, with nothing sent: the
// release seam of the matrix would end the run before any push.)
TEST_F(PdCrash, DeleteFoldedIntoEmptyUpload)
{
    std::vector<Row> rows = frame_rows(Op::EmptyOverDelete, Answer::Success);
    rows.pop_back();
    run_rows(this, rows);
}

// A delta upload of a partly cached file: the cloud patches its version
// with the changed region; the data goes to the block store.
TEST_F(PdCrash, DeltaUploadAccepted)
{
    std::vector<Row> rows = frame_rows(Op::Delta, Answer::Success,
                                       {"datamv.before_rename", kInPd, HV_RFLOC_CRASH_UPDT_KEY});
    rows.push_back({Op::Delta, Answer::Success, kPushDone, 1, "datamv.before_rename"});
    run_rows(this, rows);
}
// A refused delta upload is placed in lost+found with its bitmaps.
TEST_F(PdCrash, DeltaUploadRefused)
{
    run_rows(this, frame_rows(Op::Delta, Answer::Refusal, {HV_CP_DUF_LF_LIST}));
}
// A vain delta upload makes no cloud call, as the whole-file one.
TEST_F(PdCrash, VainDeltaUpload)
{
    run_rows(this, frame_rows(Op::VainDelta, Answer::Success, {"datamv.before_rename"}));
}

}  // namespace

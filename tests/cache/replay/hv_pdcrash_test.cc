// The push handlers killed at each seam of their road, then started again
// through the engine's full start: the start-up replays both journals and
// completes the push whose result was recorded; a second run is killed in
// the middle of that completion and a third one finishes it. After every
// start no operation is lost, none is pushed twice and the store keeps its
// rules; the last two starts end in the same state.
#include "hv_pdcrash_env.h"

namespace {

using hvpdtest::Answer;
using hvpdtest::Op;
using hvpdtest::Row;

class PdCrash : public hvpdtest::PdCrashEnv {
protected:
    // Lays the cloud down as the operation of `op` finds it.
    void arrange(Op op)
    {
        auto &st = srv_->store();
        switch (op) {
        case Op::DeleteFile:
        case Op::RenameFile:
        case Op::VainUpload: ASSERT_EQ(st.PutFile("/Shared/d/f", "old bytes").status, 201); break;
        case Op::DeleteDir:
        case Op::RenameDir: ASSERT_EQ(st.MakeFolder("/Shared/d/sub").status, 201); break;
        default: break;
        }
        model_ = {{"/Shared", std::nullopt}, {"/Shared/d", std::nullopt}};
        if (op == Op::DeleteFile || op == Op::RenameFile || op == Op::VainUpload)
            model_["/Shared/d/f"] = "old bytes";
        if (op == Op::DeleteDir || op == Op::RenameDir)
            model_["/Shared/d/sub"] = std::nullopt;
    }
    // The operation, in the first run's child.
    int make(Op op)
    {
        switch (op) {
        case Op::Upload: return upload("/Shared/d/f", "new bytes", HV_LOG_UPLOAD_FILE);
        case Op::Mkdir: return mkdir("/Shared/d/sub");
        case Op::DeleteFile: return remove("/Shared/d/f");
        case Op::DeleteDir: return remove("/Shared/d/sub");
        case Op::RenameFile: return rename("/Shared/d/f", "/Shared/d/g");
        case Op::RenameDir: return rename("/Shared/d/sub", "/Shared/d/sub2");
        case Op::VainUpload: return upload("/Shared/d/f", "old bytes", HV_LOG_UPLOAD_FILE_VAIN);
        }
        return -1;
    }
    // The cloud once the operation is through with `answer`.
    void expect_done(Op op, Answer answer)
    {
        if (answer == Answer::Refusal)
            return;
        switch (op) {
        case Op::Upload: model_["/Shared/d/f"] = "new bytes"; break;
        case Op::Mkdir: model_["/Shared/d/sub"] = std::nullopt; break;
        case Op::DeleteFile: model_.erase("/Shared/d/f"); break;
        case Op::DeleteDir: model_.erase("/Shared/d/sub"); break;
        case Op::RenameFile:
            model_.erase("/Shared/d/f");
            model_["/Shared/d/g"] = "old bytes";
            break;
        case Op::RenameDir:
            model_.erase("/Shared/d/sub");
            model_["/Shared/d/sub2"] = std::nullopt;
            break;
        case Op::VainUpload: break;
        }
    }
    // The requests that carried the operation to the cloud.
    size_t pushes() const
    {
        size_t n = 0;
        for (const auto &r : srv_->Requests())
            if (r.method != "GET")
                n++;
        return n;
    }
    void check_after(const char *when)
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

    void run(const Row &row)
    {
        SCOPED_TRACE(std::string(hvpdtest::op_name(row.op)) + " " +
                     hvpdtest::answer_name(row.answer) + " killed at " + row.seam);
        arrange(row.op);
        // The first run: the operation, killed at the seam.
        quiesce();
        hvtest::CrashRun first = hvtest::run_to_crash(
            row.seam, [&] { return engine_run([&] { return make(row.op); }); }, row.nth);
        ASSERT_TRUE(first.crashed)
            << "status " << first.exit_status << " signal " << first.signal << "\n"
            << take_notes();
        take_notes();
        if (getenv("PDCRASH_DEBUG"))
            system(("find " + store_ + " -not -path '*/.super*' | sort").c_str());
        check_after("after the kill");
        const size_t sent = pushes();
        ASSERT_GE(sent, 1u);
        // The second run: started on what the kill left, killed inside the
        // completion when it has one to run.
        if (row.inpd != nullptr) {
            hvtest::CrashRun second = run_child(row.inpd, [&] { return engine_run(nullptr); });
            ASSERT_TRUE(second.crashed)
                << "status " << second.exit_status << " signal " << second.signal << "\n"
                << take_notes();
            take_notes();
            check_after("after the kill inside the completion");
        }
        expect_done(row.op, row.answer);
        // The third run completes everything.
        hvtest::CrashRun third = run_child("pdcrash.none", [&] { return engine_run(nullptr); });
        ASSERT_EQ(third.exit_status, hvpdtest::kRunOk) << third.signal << "\n"
                                                       << take_notes() << log_tail();
        take_notes();
        check_after("after the completing start");
        check_cloud("after the completing start");
        EXPECT_EQ(pushes(), sent);
    }

    // The end of the log the runs share (a child's lines reach the same file).
    std::string log_tail() const
    {
        std::string t = log_.text();
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }

    hvtest::CloudModel model_;
};

TEST_F(PdCrash, UploadKilledAfterItsPushDone)
{
    run(Row{Op::Upload, Answer::Success, HV_CP_PUSH_PUSHDONE});
}

}  // namespace

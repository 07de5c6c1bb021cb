// Folders made, files uploaded, and both renamed, moved and deleted from
// several threads at once, in a few folders, while another thread keeps
// looking their entries up and listing the folders. A watchdog ends the
// test on a hang, naming what each thread was doing. Afterwards the tables,
// the metadata directories and the folders' pending records agree with what
// was done, and the user log holds one record per operation and one UNDO
// per undone one.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_nsop_env.h"

namespace {

using hvcfflimage::cloud_id;

constexpr int kWorkers = 4;
// Must stay at 4 or more: the later steps rename the file of step 1 and delete the file of step 3.
// With 4 workers and 8 steps, 16 folders and 16 files are made.
constexpr int kOps = 8;  // per worker, alternating folder and upload
// Then, per worker: a folder made, renamed, moved to /Private; another made
// and deleted; an uploaded file renamed and another deleted.
constexpr int kLater = 7;
constexpr auto kHang = std::chrono::seconds(300);

// The id is formatted into a local buffer, and the returned std::string takes its copy before that
// buffer goes.
std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

// A failing stat, as for a path that does not exist, counts as "no directory", so the checks for
// removed folders can use it too.
bool is_dir(const std::string &p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What one thread is doing, for the watchdog's report.
struct Doing {
    // Read by the watchdog while its thread may be stuck, hence atomic and without a lock. Store
    // string literals here, since the pointer is kept and not the text.
    std::atomic<const char *> what{"starting"};
    std::atomic<int> step{0};
};

class NsopStress : public hvnstest::NsEnv {
protected:
    void SetUp() override
    {
        // Has to come before NsEnv::SetUp, which sizes the journals from it. The default of 64
        // sectors is raised because no record is released while the test runs.
        ulog_sectors_ = 512;
        NsEnv::SetUp();
    }

    // The folder a worker's k-th create goes to: /Private or /Shared/d.
    static std::string folder_path(int w, int k)
    {
        // Called for even k, so (w + k) % 4 is 0 just for workers 0 and 2: w=2, k=2 gives
        // /Shared/d/T2_2, while w=1, k=0 gives /Private/T1_0. That makes 4 folders in /Shared/d
        // and 12 in /Private.
        return std::string((w + k) % 4 == 0 ? "/Shared/d/" : "/Private/") + "T" +
               std::to_string(w) + "_" + std::to_string(k);
    }
    static std::string file_path(int w, int k)
    {
        return "/Shared/d/F" + std::to_string(w) + "_" + std::to_string(k) + ".bin";
    }

    // Return codes are stored instead of asserted here, and the test body judges them once the
    // threads have ended. Each worker writes to its own vector, sized beforehand, so no lock is
    // needed.
    void worker(int w, Doing *doing, std::vector<int> *rcs)
    {
        hv_api_ctx_t ctx = ctx_;
        for (int k = 0; k <= kOps; k++) {
            doing->step = k;
            int rc;
            // Tested before the parity of k: kOps is even, and the step would otherwise run as a
            // plain mkdir.
            if (k == kOps) {
                // Its directory is taken by a file: journalled, then undone.
                doing->what = "mkdir (blocked)";
                const std::string name = "Blocked" + std::to_string(w);
                const std::string tmp = "sb" + std::to_string(w);
                hv_paths_t p = paths("/Private/" + name);
                rc = hv_api_create_folder(&ctx, &p, tmp.c_str(), stage(tmp), nullptr, nullptr,
                                          "stress");
            } else if (k % 2 == 0) {
                doing->what = "mkdir";
                // Stage names must differ across workers and steps, because stage() expects its
                // mkdir to succeed: "s1_2" here, "sb1" for the blocked folder, "sl1_3" for the
                // later ones.
                const std::string tmp = "s" + std::to_string(w) + "_" + std::to_string(k);
                hv_paths_t p = paths(folder_path(w, k));
                rc = hv_api_create_folder(&ctx, &p, tmp.c_str(), stage(tmp), nullptr, nullptr,
                                          "stress");
            } else {
                doing->what = "upload";
                // One id per upload as long as k stays below 100: worker 3 at step 7 gets 1307.
                // The range also keeps clear of the ids the fixture gives its own entries.
                const cfs_id_t g = cloud_id(1000 + (ov_u64)(w * 100 + k));
                // The stage name carries the group id between its dots, in the form
                // upload.<id>.<number>.
                std::string sname = "upload." + text(g) + ".1";
                const std::string bytes = "data " + std::to_string(w) + "/" + std::to_string(k);
                const ov_u64 ino = stage(sname, &bytes);
                hv_paths_t p = paths(file_path(w, k));
                hv_sha512_t sha{};
                cfs_id_t gid{}, eid{}, pveid{}, lk{};
                bool conflict = false;
                rc = hv_api_upload_file(&ctx, &p, nullptr, sname.data(), &sha, bytes.size(), ino,
                                        &gid, &eid, &pveid, &conflict, nullptr, &lk, nullptr,
                                        "stress");
                hv_free_canon(&p);
            }
            (*rcs)[k] = rc;
        }
        const std::string W = std::to_string(w);
        // The order matters, as steps build on earlier ones: M is made, renamed to N and then
        // moved, and X is made before it is deleted. Their results follow the blocked create, in
        // slots 9 to 15 of rcs.
        for (int j = 0; j < kLater; j++) {
            const int k = kOps + 1 + j;
            doing->step = k;
            int rc = 0;
            bool isfile = true, sfound = true;
            switch (j) {
            case 0:
            case 3: {
                doing->what = "mkdir";
                const std::string tmp = "sl" + W + "_" + std::to_string(j);
                hv_paths_t p = paths((j == 0 ? "/Shared/d/M" : "/Shared/d/X") + W);
                rc = hv_api_create_folder(&ctx, &p, tmp.c_str(), stage(tmp), nullptr, nullptr,
                                          "stress");
                break;
            }
            case 1:
            case 2:
            // Three renames share this code: step 1 stays within /Shared/d, step 2 changes the
            // parent to /Private, and step 5 renames a file. Only step 2 touches the pending
            // records of two folders.
            case 5: {
                doing->what = j == 5 ? "rename file" : "rename folder";
                hv_paths_t s = paths(j == 1   ? "/Shared/d/M" + W
                                     : j == 2 ? "/Shared/d/N" + W
                                              : file_path(w, 1));
                hv_paths_t d = paths(j == 1   ? "/Shared/d/N" + W
                                     : j == 2 ? "/Private/N" + W
                                              : renamed_path(w));
                rc = hv_api_rename(&ctx, &s, &d, &isfile, &sfound, nullptr, nullptr, "stress");
                break;
            }
            case 4:
            case 6: {
                doing->what = j == 4 ? "delete folder" : "delete file";
                hv_paths_t p = paths(j == 4 ? "/Shared/d/X" + W : file_path(w, 3));
                rc = hv_api_delete(&ctx, &p, nullptr, nullptr, "stress");
                break;
            }
            }
            (*rcs)[k] = rc;
        }
        doing->what = "done";
    }
    static std::string renamed_path(int w) { return "/Shared/d/G" + std::to_string(w) + ".bin"; }

    // The stop flag is read between rounds, so a round that has begun is finished before the
    // thread ends. Failures are reported with ADD_FAILURE, which lets the loop go on and the
    // thread be joined.
    void lister(std::atomic<bool> *stop, Doing *doing)
    {
        hv_api_ctx_t ctx = ctx_;
        doing->what = "listing";
        for (int round = 0; !stop->load(); round++) {
            doing->step = round;
            for (int w = 0; w < kWorkers; w++) {
                for (int k = 0; k < kOps; k++) {
                    cfs_path_t cfp;
                    hv_mimo_t rec;
                    const std::string p = k % 2 == 0 ? folder_path(w, k) : file_path(w, k);
                    int rc = lookup(hvnstest::lower(p), &cfp, &rec);
                    // ENOENT is a right answer at this point, because the entry may not be made
                    // yet or may be renamed or deleted already. Any other error is a failure.
                    if (rc != 0 && rc != ENOENT)
                        ADD_FAILURE() << "lookup of " << p << ": " << rc;
                }
            }
            for (int w = 0; w < kWorkers; w++) {
                const std::string W = std::to_string(w);
                for (const std::string &p : {"/shared/d/m" + W, "/shared/d/n" + W, "/private/n" + W,
                                             "/shared/d/x" + W, hvnstest::lower(renamed_path(w))}) {
                    cfs_path_t cfp;
                    hv_mimo_t rec;
                    int rc = lookup(p, &cfp, &rec);
                    if (rc != 0 && rc != ENOENT)
                        ADD_FAILURE() << "lookup of " << p << ": " << rc;
                }
            }
            cfs_path_t cfp;
            hv_mimo_t rec;
            // E.doc is on the stored list of /Shared/d and no worker changes it, so here even
            // ENOENT is a failure: a change beside it must not hide it for a moment.
            if (lookup("/shared/d/e.doc", &cfp, &rec) != 0)
                ADD_FAILURE() << "the listed file vanished";
            // Whole listings of the folders the workers change.
            if (listed(&ctx, "/Shared/d", "E.doc", nullptr) != 0)
                ADD_FAILURE() << "the listing of /Shared/d lost E.doc";
            // D has the same part in /Private: listed from the start and left alone by the
            // workers.
            if (listed(&ctx, "/Private", "D", nullptr) != 0)
                ADD_FAILURE() << "the listing of /Private lost D";
        }
        doing->what = "done";
    }
};

TEST_F(NsopStress, ChangesBesideListings)
{
    // Put in place before the workers start. A directory cannot be renamed onto a file, so the
    // create fails with ENOTDIR after its record is written, which is what calls for the UNDO. The
    // name is in lower case because the metadata paths are canonical.
    for (int w = 0; w < kWorkers; w++)
        hvnstest::put(md("/private/blocked" + std::to_string(w)), {1});
    // Sized once and never grown: the atomics in Doing can be neither copied nor moved, and the
    // threads hold pointers to the elements. The last slot is the lister's.
    std::vector<Doing> doing(kWorkers + 1);
    // The -1 marks a step without a result, so a skipped step cannot pass for a success.
    std::vector<std::vector<int>> rcs(kWorkers, std::vector<int>(kOps + 1 + kLater, -1));
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(mu);
        // The predicate is checked before waiting as well, so a test that finishes before this
        // thread gets here does not wait out the limit.
        if (cv.wait_for(g, kHang, [&] { return finished; }))
            return;
        // A hung thread cannot be joined, so the process is aborted after the report instead of
        // failing the test in the usual way.
        fprintf(stderr, "hang: the operations did not finish\n");
        for (int t = 0; t <= kWorkers; t++)
            fprintf(stderr, "  %s %d: %s, step %d\n", t < kWorkers ? "worker" : "lister", t,
                    doing[t].what.load(), doing[t].step.load());
        fflush(stderr);
        std::abort();
    });
    {
        hvtest::LogCapture cap;  // the engine's lines stay out of the test's output
        std::thread list([&] { lister(&stop, &doing[kWorkers]); });
        std::vector<std::thread> workers;
        // w is captured by value since the loop goes on changing it; doing and rcs are captured by
        // reference and outlive the threads, which are joined in this block.
        for (int w = 0; w < kWorkers; w++)
            workers.emplace_back([&, w] { worker(w, &doing[w], &rcs[w]); });
        for (std::thread &t : workers)
            t.join();
        // Set after the last worker has ended, so the listings run beside the changes up to the
        // end.
        stop = true;
        list.join();
    }
    {
        // Changed under the mutex, or the watchdog could test the flag, miss the notification and
        // sleep on.
        std::lock_guard<std::mutex> g(mu);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();

    int private_dirs = 0, d_dirs = 0, uploads = 0;
    for (int w = 0; w < kWorkers; w++) {
        for (int k = 0; k < kOps; k++) {
            // ASSERT may return from the test, which is fine from here on: no thread is left to
            // join.
            ASSERT_EQ(rcs[w][k], 0) << "worker " << w << " op " << k;
            if (k % 2 == 1) {
                uploads++;
                cfs_path_t cfp;
                hv_mimo_t rec;
                // The first upload was renamed, the second deleted.
                EXPECT_EQ(lookup(hvnstest::lower(file_path(w, k)), &cfp, &rec),
                          k == 1 || k == 3 ? ENOENT : 0);
                continue;
            }
            // The folders are counted by their parent as they are checked, and the totals below
            // build on these counts: 12 in /Private and 4 in /Shared/d.
            const std::string canon = hvnstest::lower(folder_path(w, k));
            (canon.rfind("/private/", 0) == 0 ? private_dirs : d_dirs)++;
            EXPECT_TRUE(cached(canon.c_str())) << canon;
            EXPECT_TRUE(is_dir(md(canon))) << canon;
            std::vector<ov_u8> b = hvjtest::read_bytes(md(canon + "/cffl"));
            EXPECT_GE(b.size(), 1024u) << canon;
        }
        // The undone create reports the cause of its failure to the caller and leaves no folder in
        // the cache.
        EXPECT_EQ(rcs[w][kOps], ENOTDIR) << "worker " << w;
        EXPECT_FALSE(cached(("/private/blocked" + std::to_string(w)).c_str()));
        for (int j = 0; j < kLater; j++)
            EXPECT_EQ(rcs[w][kOps + 1 + j], 0) << "worker " << w << " later op " << j;
        const std::string W = std::to_string(w);
        // After both renames the folder is found under its last name alone, in the cache as well
        // as on disk.
        EXPECT_TRUE(cached(("/private/n" + W).c_str()));
        EXPECT_TRUE(is_dir(md("/private/n" + W)));
        for (const std::string &gone : {"/shared/d/m" + W, "/shared/d/n" + W, "/shared/d/x" + W}) {
            EXPECT_FALSE(cached(gone.c_str())) << gone;
            EXPECT_FALSE(is_dir(md(gone))) << gone;
        }
    }
    hv_fbuf_t *purg = hv_gctx->hvt_purge_fb;
    int purged = 0;
    // Counts directories, without the dot entries; plain files there do not count. If the
    // purgatory cannot be opened, purged stays 0 and the check below fails.
    if (DIR *dir = opendir(md("/purgatory").c_str())) {
        while (struct dirent *e = readdir(dir))
            purged += e->d_name[0] != '.' && is_dir(md(std::string("/purgatory/") + e->d_name));
        closedir(dir);
    }
    EXPECT_EQ(purged, kWorkers);
    {
        ov::LockGuard g(&purg->fb_lock);
        EXPECT_EQ(purg->fb_nlink, (ov_u32)kWorkers);
    }
    {
        ov::LockGuard g(&private_->fb_lock);
        // The folders made there and those moved in.
        EXPECT_EQ(private_->fb_mvin.m_count, (ov_u32)(private_dirs + kWorkers));
        EXPECT_EQ(private_->fb_mvout.m_count, 0u);
        EXPECT_EQ(private_->fb_nlink, (ov_u32)(private_dirs + kWorkers));
    }
    {
        ov::LockGuard g(&d_->fb_lock);
        // In: folders made, uploads, M and X made, M renamed to N, the file
        // renamed. Out: M, N, X, and the renamed and the deleted file.
        EXPECT_EQ(d_->fb_mvin.m_count, (ov_u32)(d_dirs + uploads + 4 * kWorkers));
        EXPECT_EQ(d_->fb_mvout.m_count, (ov_u32)(5 * kWorkers));
        // Files do not count as links, and M, N and X have left again, which leaves the 4 folders
        // made by folder_path.
        EXPECT_EQ(d_->fb_nlink, (ov_u32)d_dirs);
    }
    hvtest::LogCapture quiet;
    const std::string out = ulog_dump();
    // 12 + 4 + 12 = 28: besides the regular folders, each worker logs M, X and the blocked folder,
    // whose record stays in the log beside its UNDO.
    EXPECT_EQ(hvtest::count_of(out, " type CREATE_FOLDER"),
              (size_t)(private_dirs + d_dirs + 3 * kWorkers));
    EXPECT_EQ(hvtest::count_of(out, " type UPLOAD_FILE"), (size_t)uploads);
    EXPECT_EQ(hvtest::count_of(out, " type RENAME_FOLDER"), (size_t)(2 * kWorkers));
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FOLDER"), (size_t)kWorkers);
    EXPECT_EQ(hvtest::count_of(out, " type RENAME_FILE"), (size_t)kWorkers);
    EXPECT_EQ(hvtest::count_of(out, " type DELETE_FILE"), (size_t)kWorkers);
    EXPECT_EQ(hvtest::count_of(out, " type UNDO"), (size_t)kWorkers);
    EXPECT_EQ(hvtest::count_of(out, "reason RENAME_FAIL"), (size_t)kWorkers);
    // And the listings show every change.
    for (int w = 0; w < kWorkers; w++) {
        for (int k = 0; k < kOps; k++) {
            const std::string p = k % 2 == 0 ? folder_path(w, k) : file_path(w, k);
            // Splits the path into parent and entry name: "/Shared/d/F1_3.bin" becomes "/Shared/d"
            // and "F1_3.bin".
            const size_t slash = p.rfind('/');
            const bool gone = k == 1 || k == 3;  // renamed, deleted
            EXPECT_EQ(listed(&ctx_, p.substr(0, slash), p.substr(slash + 1), nullptr),
                      gone ? ENOENT : 0)
                << p;
        }
        const std::string W = std::to_string(w);
        EXPECT_EQ(listed(&ctx_, "/Shared/d", "G" + W + ".bin", nullptr), 0);
        EXPECT_EQ(listed(&ctx_, "/Private", "N" + W, nullptr), 0);
        for (const std::string &name : {"M" + W, "N" + W, "X" + W})
            EXPECT_EQ(listed(&ctx_, "/Shared/d", name, nullptr), ENOENT) << name;
    }
}

}  // namespace

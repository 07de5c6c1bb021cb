// What SMB clients were writing when the engine died, through the engine's
// full start. A file is either written live in a child through the POSIX
// open (and close), or its clone is laid down with the clone-image writer as
// a write open leaves it (clones of cached versions with their bitmaps, and
// folders another client changed while the engine was down, which a live
// open in these tests does not reach); a child starts the engine on them and
// ends at a crash point, then two starts follow in this process. Both starts must leave the same
// store, the checker must find nothing wrong, every clone must have ended in the transient area or
// its home area (its upload done), in lost+found, or been deleted by a rule of the rebuild, and the
// cloud must hold what the client wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudsrv/client_session.h"
#include "hv_cffl_sync.h"
#include "hv_cloneimage.h"
#include "hv_crashdriver.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_engine_env.h"
#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_pushcb.h"
#include "hv_push.h"
#include "hv_posix.h"
#include "hv_posix_close.h"
#include "hv_smbgen.h"
#include "hv_tunables.h"
#include "hv_storecheck.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_ns.h"
#include "hv_testhost_posix.h"
#include "hv_testhost_push.h"
#include "hv_bmap_region.h"
#include "hvtype/hvtype.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

namespace fs = std::filesystem;

// Where a clone's data may end.
enum class End {
    Uploaded,   // its bytes in the cloud; the data in transient or its home area
    Home,       // back in its home area, nothing uploaded
    LostFound,  // in a lost+found data area and listed there
    Deleted,    // nowhere
};

enum class Parent { Docs, Gone, Renamed, Missing };

struct CloneSpec {
    const char *name;  // in its parent folder
    Parent parent;
    hvcloneimage::Kind kind;
    bool writable;
    std::string bytes;
    End end;
    std::string cloud_path = "";  // Uploaded: where the cloud shows it
    mode_t mode = 0644;
    bool lns = false;  // a file of the local namespace (its record's state 5)
    // A clone of a file the cloud already holds at cloud_path with these
    // bytes ("" for a file new to its folder), and what the cloud holds in
    // the end ("" for the clone's bytes).
    std::string cloud_before = "", cloud_after = "";
};

struct Row {
    const char *what;
    std::vector<CloneSpec> clones;
    const char *point;  // the child ends there
    ov_u64 nth;
    // What another client did to the cloud while the engine was down, and
    // the folders the cloud has in the end (besides /Shared and /Shared/Docs).
    void (*while_down)(cloudsrv::Store &) = nullptr;
    std::vector<std::string> folders = {"/Shared/Gone", "/Shared/Ren"};
};

cfs_id_t random_id()
{
    cfs_id_t id;
    ov_uuid_generate(id.id);
    return id;
}

std::string id_text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

cloudsrv::CloudServer *g_srv = nullptr;

// HvPushDeltaUploadFileCFS_C: the cloud's version the clone started from,
// with the changed ranges of the local data file written over it, becomes
// the file's new version (in this process's server: the child never pushes
// a delta upload).
void delta_upload(hv_api_ctx *ctx, hv_opinfo *, hv_ufop *op)
{
    const hv_ufin_t &in = op->ufop_in;
    hvtype::CFSResponse r;
    r.HvCFSReqId = "delta-upload";
    r.HvStatus = 404;
    std::optional<std::string> old = g_srv->store().Version(in.ufi_gid, in.ufi_pveid);
    const std::string local = hvtest::read_file(in.ufi_lpath);
    if (old) {
        std::string bytes = *old;
        bytes.resize(in.ufi_size);
        const auto *rg = static_cast<const hv_bmrange_t *>(in.ufi_regions);
        for (ov_u32 i = 0; i < in.ufi_nregions; i++)
            bytes.replace((size_t)rg[i].bmr_off, rg[i].bmr_len,
                          local.substr((size_t)rg[i].bmr_off, rg[i].bmr_len));
        const cloudsrv::Change ch = g_srv->store().PutVersion(in.ufi_gid, bytes);
        r.HvStatus = ch.status;
        if (ch.status == 200) {
            hv_ufout_t &out = op->ufop_out;
            if (out.ufo_newgid)
                ov_uuid_parse(ch.node.id.c_str(), out.ufo_newgid->id);
            if (out.ufo_neweid)
                ov_uuid_parse(ch.node.entry_id.c_str(), out.ufo_neweid->id);
            if (out.ufo_newpfid)
                *out.ufo_newpfid = in.ufi_pfid;
        }
    }
    hvtest::record_request(ctx, r, hvtest::push_rcode(r));
}

class SmbRestart : public hvtest::EngineEnv {
protected:
    void SetUp() override
    {
        EngineEnv::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        hvtest::use_posix_host(host_);
        hvtest::UseCloudLocks(host_, srv_->BaseURL());
        host_->HvPosixProcessUpdateFile_C = hvtest::posix_update_file;
        // No folder of these tests keeps its files in the local namespace.
        host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };
        hvtest::use_ns_answers(host_);
        host_->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        g_srv = srv_.get();
        host_->HvPushDeltaUploadFileCFS_C = delta_upload;
        hvtest::use_cloud_push(srv_->BaseURL());
        upload_ = std::make_unique<hvtest::CloudUpload>(srv_->BaseURL());
        cloudsrv::Store &s = srv_->store();
        for (const char *f : {"/Shared", "/Shared/Docs", "/Shared/Gone", "/Shared/Ren"})
            ASSERT_EQ(s.MakeFolder(f).status, 201) << f;
    }
    void TearDown() override
    {
        ov_fault_reset();
        EngineEnv::TearDown();
        upload_.reset();
    }

    static std::string tail(const std::string &t)
    {
        return t.size() > 6000 ? t.substr(t.size() - 6000) : t;
    }
    std::string area(const char *rel) const { return store_ + "/" + rel; }
    std::string smbtransient() const { return area(HV_MDFS "/" HV_SMBTRANSIENT); }

    // The engine's first start: the folders cached, their ids noted.
    void cache_folders()
    {
        ASSERT_NE(start_ok(), nullptr);
        for (const auto &[p, canon] :
             std::map<Parent, const char *>{{Parent::Docs, "/shared/docs"},
                                            {Parent::Gone, "/shared/gone"},
                                            {Parent::Renamed, "/shared/ren"}}) {
            ASSERT_EQ(hv_create_cffl_bypath(canon), 0) << canon << "\n" << log_.text();
            hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__);
            ASSERT_NE(fb, nullptr) << canon;
            fids_[p] = fb->fb_fid;
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        }
        fids_[Parent::Missing] = random_id();
        stop();
    }

    static const char *folder_name(Parent p)
    {
        switch (p) {
        case Parent::Docs: return "/Shared/Docs";
        case Parent::Gone: return "/Shared/Gone";
        case Parent::Renamed: return "/Shared/Ren";
        case Parent::Missing: return "/Shared/Missing";
        }
        return "";
    }

    struct Laid {
        cfs_id_t gid, eid, pveid;
        std::string path;  // the record's path, kept alive for the record
    };

    // One clone in the SMB-transient area, as an open left it.
    Laid lay(const CloneSpec &k)
    {
        Laid l{random_id(), random_id(), random_id(),
               std::string(folder_name(k.parent)) + "/" + k.name};
        if (!k.cloud_before.empty()) {
            const auto node = srv_->store().Find(k.cloud_path);
            EXPECT_TRUE(node.has_value()) << k.cloud_path;
            if (node) {
                EXPECT_EQ(ov_uuid_parse(node->id.c_str(), l.gid.id), 0);
                EXPECT_EQ(ov_uuid_parse(node->entry_id.c_str(), l.pveid.id), 0);
            }
        }
        if (!k.writable)
            l.pveid = l.eid;
        hvcloneimage::Clone cl;
        cl.gid = l.gid;
        cl.eid = l.eid;
        cl.bytes = k.bytes;
        cl.mode = k.mode;
        cl.kind = k.kind;
        cl.cgid = l.gid;
        cl.ceid = l.pveid;
        if (k.kind != hvcloneimage::Kind::Full)
            cl.dirty = {{0, 4096}};
        cl.with_record = true;
        hv_rcvry_xattr_t &x = cl.record;
        x.rcvry_pfid = fids_[k.parent];
        x.rcvry_gid = l.gid;
        x.rcvry_eid = l.eid;
        x.rcvry_pveid = l.pveid;
        x.rcvry_gstate = k.lns ? HV_GB_LNS : HV_GB_DCFS;
        x.rcvry_uid = 78;
        strcpy(x.rcvry_usernm, "bob");
        x.rcvry_path = l.path.data();
        x.rcvry_lktoken = random_id();
        EXPECT_FALSE(hvcloneimage::put(smbtransient(), cl).empty()) << strerror(errno);
        return l;
    }

    static constexpr const char *kAreas[] = {
        HV_MDFS "/" HV_SMBTRANSIENT, HV_MDFS "/" HV_TRANSIENT,  HV_DCFS, HV_BLKFS, HV_LNS,
        HV_LOSTFOUND "/" HV_DCFS,    HV_LOSTFOUND "/" HV_BLKFS,
    };

    // Every regular file of the data areas whose name starts with `prefix`:
    // area, path inside it and size.
    std::vector<std::pair<std::string, std::string>> files(const std::string &prefix = "") const
    {
        std::vector<std::pair<std::string, std::string>> all;
        for (const char *a : kAreas) {
            const std::string root = area(a);
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(root, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (ec)
                    break;
                if (!it->is_regular_file() ||
                    it->path().filename().string().compare(0, prefix.size(), prefix) != 0)
                    continue;
                all.emplace_back(a, it->path().string().substr(root.size()) + ":" +
                                        std::to_string(it->file_size()));
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    std::vector<std::string> snapshot() const
    {
        std::vector<std::string> v;
        for (const auto &[a, f] : files())
            v.push_back(a + f);
        return v;
    }
    // The areas that hold a version of gid.
    std::set<std::string> where(const cfs_id_t &gid) const
    {
        std::set<std::string> in;
        for (const auto &[a, f] : files(id_text(gid) + "."))
            in.insert(a);
        return in;
    }

    // Runs the row: lays its clones, lets a child start the engine on them
    // and end at the row's point, then starts twice here.
    void run(const Row &r)
    {
        SCOPED_TRACE(r.what);
        for (const CloneSpec &k : r.clones) {
            if (!k.cloud_before.empty()) {
                ASSERT_EQ(srv_->store().PutFile(k.cloud_path, k.cloud_before).status / 100, 2);
            }
        }
        cache_folders();
        ASSERT_FALSE(HasFatalFailure());
        if (r.while_down)
            r.while_down(srv_->store());
        std::vector<Laid> laid;
        for (const CloneSpec &k : r.clones)
            laid.push_back(lay(k));

        if (*r.point != '\0')
            crash_at(r.point, r.nth);
        ASSERT_FALSE(HasFatalFailure());
        restart_twice(r, laid);
    }

    // A child starts the engine and ends at the point.
    void crash_at(const char *point, ov_u64 nth)
    {
        const hvtest::CrashRun cr = hvtest::run_to_crash(
            point,
            [this]() {
                // The child logs into the parent's capture.
                int code = -1;
                hv_ctx_t *c = start(args(), &code);
                // The point is on a worker: wait for it (bounded, against a
                // hang only).
                for (int i = 0; c && i < 60000; i++)
                    usleep(1000);
                ov_log_flush();
                return c ? 4 : 3;
            },
            nth);
        ASSERT_TRUE(cr.crashed) << "exit " << cr.exit_status << " signal " << cr.signal << "\n"
                                << tail(log_.text());
    }

    // Two starts after the crash: the same store after each, the checker's
    // rules kept, each clone where its row says and the cloud as the client
    // left it.
    void restart_twice(const Row &r, const std::vector<Laid> &laid)
    {
        std::vector<std::string> snaps[2];
        for (auto &snap : snaps) {
            ASSERT_NE(start_ok(), nullptr);
            ASSERT_TRUE(hvtest::journals_idle()) << log_.text();
            // A local-namespace file shows in its folder through the move-in
            // the regeneration made again at this start.
            for (const CloneSpec &k : r.clones) {
                if (!k.lns || k.end != End::Home)
                    continue;
                hv_fbuf_t *fb =
                    hv_getfb_byfid(&fids_[k.parent], 1, nullptr, 0, __FILE_NAME__, __LINE__);
                ASSERT_NE(fb, nullptr) << k.name;
                const hv_mimo_t *m = hv_mimo_find_mvin_byname(fb, k.name, 0);
                EXPECT_TRUE(m && m->m_state == HV_MSTATE_LNS) << k.name << "\n"
                                                              << tail(log_.text());
                hv_putfb(fb, __FILE_NAME__, __LINE__);
            }
            stop();
            snap = snapshot();
            const hvtest::StoreReport rep = hvtest::check_store(store_);
            EXPECT_TRUE(rep.ok()) << rep.text();
        }
        EXPECT_EQ(snaps[0], snaps[1]);

        hvtest::CloudModel model{{"/Shared", std::nullopt}, {"/Shared/Docs", std::nullopt}};
        for (const std::string &f : r.folders)
            model[f] = std::nullopt;
        for (size_t i = 0; i < r.clones.size(); i++) {
            const CloneSpec &k = r.clones[i];
            SCOPED_TRACE(k.name);
            const std::set<std::string> in = where(laid[i].gid);
            std::string text;
            for (const auto &a : in)
                text += a + " ";
            switch (k.end) {
            case End::Uploaded: {
                model[k.cloud_path] = k.cloud_after.empty() ? k.bytes : k.cloud_after;
                // The clone is gone from the SMB-transient area; the upload
                // left its data cached under the ids the cloud gave it.
                const auto node = srv_->store().Find(k.cloud_path);
                ASSERT_TRUE(node.has_value()) << k.cloud_path;
                cfs_id_t cg{};
                ASSERT_EQ(ov_uuid_parse(node->id.c_str(), cg.id), 0) << node->id;
                if (hv_cfs_id_compare(&cg, &laid[i].gid) != 0) {
                    EXPECT_TRUE(in.empty()) << text;
                }
                EXPECT_EQ(where(cg),
                          (std::set<std::string>{k.kind == hvcloneimage::Kind::Partial ? HV_BLKFS
                                                                                       : HV_DCFS}))
                    << node->id << "\n"
                    << tail(log_.text());
                break;
            }
            case End::Home:
                EXPECT_EQ(
                    in, (std::set<std::string>{k.lns                                   ? HV_LNS
                                               : k.kind == hvcloneimage::Kind::Partial ? HV_BLKFS
                                                                                       : HV_DCFS}))
                    << text;
                break;
            case End::LostFound:
                EXPECT_EQ(in, (std::set<std::string>{k.kind == hvcloneimage::Kind::Partial
                                                         ? HV_LOSTFOUND "/" HV_BLKFS
                                                         : HV_LOSTFOUND "/" HV_DCFS}))
                    << text;
                break;
            case End::Deleted: EXPECT_TRUE(in.empty()) << text; break;
            }
        }
        hvtest::StoreReport cloud;
        hvtest::check_cloud(srv_->store(), model, &cloud);
        EXPECT_TRUE(cloud.ok()) << cloud.text();
    }

    std::map<Parent, cfs_id_t> fids_;
    std::unique_ptr<hvtest::CloudUpload> upload_;
};

using hvcloneimage::Kind;

const CloneSpec kWritten{
    "W.txt",       Parent::Docs,        Kind::Full, true, "written by a client",
    End::Uploaded, "/Shared/Docs/W.txt"};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

// Every test that kills a child is a death test: it forks a process that
// starts threads, which the ThreadSanitizer run leaves to the other builds.
class SmbRestartAtDeathTest : public SmbRestart, public ::testing::WithParamInterface<Row> {};

// Where the child ends, one row each; every row a written clone of a file
// new to its folder.
TEST_P(SmbRestartAtDeathTest, WrittenCloneEndsUploaded) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Points, SmbRestartAtDeathTest,
    ::testing::Values(
        Row{"InTheRebuildAfterTheClonesBuffer", {kWritten}, HV_CP_GENGB_CLONE, 1},
        Row{"BeforeTheUpdateTransactionsRecord", {kWritten}, HV_CP_GENTX_BEFORE_TXN, 1},
        Row{"AfterTheRecordBeforeItsFlush", {kWritten}, HV_CP_ULOG_ADDED, 1},
        Row{"AfterTheRecordBeforeThePush", {kWritten}, HV_CP_ULOG_PHASE1, 1},
        Row{"AfterThePushBeforeItsPushdone", {kWritten}, HV_CP_PUSH_ANSWER, 1}),
    [](const auto &info) { return std::string(info.param.what); });

// The live forms: a child opens a new file for writing through the POSIX
// open, writes it, and dies before the close or, closing, at a point of the
// close's upload; the cloud refuses every upload of the child, so nothing of
// the file left it.
struct LiveRow {
    const char *what;
    bool close;         // the child closes the file
    const char *point;  // where the close ends the child
    ov_u64 nth;         // the create's own record passes the journal's points first
};

void PrintTo(const LiveRow &r, std::ostream *os) { *os << r.what; }

class SmbRestartLiveDeathTest : public SmbRestart, public ::testing::WithParamInterface<LiveRow> {};

TEST_P(SmbRestartLiveDeathTest, WrittenFileReachesTheCloudOnce)
{
    const LiveRow &lr = GetParam();
    const std::string bytes = "what a client wrote before the engine died";
    const Row r{lr.what,
                {{"Live.txt", Parent::Docs, Kind::Full, true, bytes, End::Uploaded,
                  "/Shared/Docs/Live.txt"}},
                "",
                0};
    cache_folders();
    ASSERT_FALSE(HasFatalFailure());
    srv_->AddFault(cloudsrv::Fault::Answer("POST", "", 503, -1));
    const hvtest::CrashRun cr = hvtest::run_to_crash(
        lr.point,
        [this, &bytes, &lr]() {
            int code = -1;
            if (!start(args(), &code))
                return 3;
            hv_smb_gflp_timeout = 0;
            hv_api_ctx_t ctx{};
            ctx.ctx_type = HV_CTX_VFS;
            ctx.ctx_vfs.vfsct_uid = 78;
            ctx.ctx_vfs.vfsct_user = "bob";
            hv_api_gctx = &ctx;
            vfs_handle_t vh{};
            snprintf(vh.vfs_user, sizeof(vh.vfs_user), "%s", "bob");
            vh.vfs_share_fid = hv_gctx->hvt_root_fb->fb_fid;
            hvvfso_t f{};
            ov_statx_t st{};
            int fd = -1;
            bool psdo = false;
            const int rc = hv_posix_openat(&vh, &f, "/Shared/Docs/Live.txt", &st, &fd, nullptr, 3,
                                           O_RDWR | O_CREAT, nullptr, &psdo, nullptr, "smbd");
            if (rc != 0 || fd < 0)
                return 10 + (rc & 63);
            if (pwrite(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
                return 5;
            if (!lr.close)
                return 0;  // killed with the writer open: no close, no shut-down
            hv_posix_close(&vh, &f.fso_handle, &f.fso_version, &f.fso_pversion, &f.fso_phandle,
                           f.fso_isdir, (ov_s32)f.fso_state, (ov_s32)f.fso_pstate, f.fso_seqno,
                           O_RDWR, 0x8 /* wrote */, nullptr, "smbd", "omsg");
            return 6;
        },
        lr.nth);
    srv_->ClearFaults();
    if (lr.close) {
        ASSERT_TRUE(cr.crashed) << "exit " << cr.exit_status << "\n" << tail(log_.text());
    } else {
        ASSERT_EQ(cr.exit_status, 0) << tail(log_.text());
    }
    ASSERT_EQ(srv_->store().Find("/Shared/Docs/Live.txt"), std::nullopt);
    restart_twice(r, {Laid{}});
}

INSTANTIATE_TEST_SUITE_P(Live, SmbRestartLiveDeathTest,
                         ::testing::Values(
                             // The rebuild finds the writer's clone and uploads it.
                             LiveRow{"KilledBeforeTheClose", false,
                                     HV_CP_GENGB_CLONE /* not reached */, 1},
                             // The close's upload record is in the journal, not yet flushed.
                             LiveRow{"ClosedKilledAfterItsRecord", true, HV_CP_ULOG_ADDED, 2},
                             // The close's upload is journalled and its data in transient.
                             LiveRow{"ClosedKilledBeforeThePush", true, HV_CP_ULOG_PHASE1, 2}),
                         [](const auto &info) { return std::string(info.param.what); });

const CloneSpec kReadable{"R.txt", Parent::Docs, Kind::Full, false, "a cached version", End::Home};
const CloneSpec kReadOnly{"O.txt",     Parent::Docs, Kind::Full, false,
                          "read only", End::Deleted, "",         0444};
const CloneSpec kEmpty{"E.txt", Parent::Docs, Kind::Full, true, "", End::Deleted};

// The scenarios of clones of every kind a crash leaves, one a row; where
// the child ends.
std::vector<Row> scenarios()
{
    return {
        // The child ends after the rebuild decided two of them.
        Row{"MixedClones", {kReadable, kReadOnly, kWritten, kEmpty}, HV_CP_GENGB_CLONE, 2},
        Row{"BitmapFullClone",
            {{"B.txt", Parent::Docs, Kind::BitmapFull, true, std::string(8192, 'b'), End::Uploaded,
              "/Shared/Docs/B.txt"}},
            HV_CP_GENTX_BEFORE_TXN,
            1},
        Row{"PartialCloneWithBitmaps",
            {{"P.bin", Parent::Docs, Kind::Partial, true,
              std::string(4096, 'n') + std::string(4096, 'x'), End::Uploaded, "/Shared/Docs/P.bin",
              0644, false, std::string(8192, 'o'),
              std::string(4096, 'n') + std::string(4096, 'o')}},
            HV_CP_GENTX_BEFORE_TXN,
            1},
        Row{"ParentRenamedWhileDown",
            {{"W.txt", Parent::Renamed, Kind::Full, true, "written into a renamed folder",
              End::Uploaded, "/Shared/Ren2/W.txt"}},
            HV_CP_GENTX_BEFORE_TXN,
            1,
            [](cloudsrv::Store &s) {
                ASSERT_EQ(s.MoveTo(s.Find("/Shared/Ren")->id, true, "/Shared/Ren2").status, 200);
            },
            {"/Shared/Gone", "/Shared/Ren2"}},
        Row{"ParentDeletedWhileDown",
            {{"W.txt", Parent::Gone, Kind::Full, true, "written into a deleted folder",
              End::LostFound}},
            HV_CP_GENTX_BEFORE_TXN,
            1,
            [](cloudsrv::Store &s) { ASSERT_EQ(s.Remove(s.Find("/Shared/Gone")->id, true), 200); },
            {"/Shared/Ren"}},
        Row{"ParentNotCached",
            {{"W.txt", Parent::Missing, Kind::Full, true, "its folder unknown", End::LostFound}},
            HV_CP_GENGB_CLONE,
            1},
        Row{"LocalNamespaceFile",
            {{"L.txt", Parent::Docs, Kind::Full, false, "kept locally", End::Home, "", 0644, true}},
            HV_CP_GENGB_CLONE,
            1},
    };
}

// The same clones left by a crash before the start, no child: both starts
// in this process (and under the ThreadSanitizer).
std::vector<Row> leftovers()
{
    std::vector<Row> rows = scenarios();
    for (Row &r : rows)
        r.point = "";
    return rows;
}

class SmbRestartClones : public SmbRestart, public ::testing::WithParamInterface<Row> {};
using SmbRestartClonesDeathTest = SmbRestartClones;

TEST_P(SmbRestartClonesDeathTest, EachCloneEndsWhereItsRuleSays) { run(GetParam()); }
TEST_P(SmbRestartClones, LeftoversEndWhereTheirRulesSay) { run(GetParam()); }

auto row_name = [](const auto &info) { return std::string(info.param.what); };
INSTANTIATE_TEST_SUITE_P(Scenarios, SmbRestartClonesDeathTest, ::testing::ValuesIn(scenarios()),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Leftovers, SmbRestartClones, ::testing::ValuesIn(leftovers()), row_name);

}  // namespace

// The start-up replay after a stop at each of its seams, through the whole
// engine: a child process starts the engine, makes a folder and uploads a
// file through the engine's calls, and is stopped at the seam; the store is
// then started twice more, in this process, each start drained until both
// journals hold nothing. Each operation must sit once in the cloud log, the
// cloud must hold each object once, and the second start must find nothing
// left to do. A cloud log too small for the user log's records, and user-log
// records of older versions, are laid down with the journal image writer
// from records the engine wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudsrv/store.h"
#include "hv_crashdriver.h"
#include "hv_ctx.h"
#include "hv_engine_env.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_journal.h"
#include "hv_nscreate.h"
#include "hv_pools.h"
#include "hv_storecheck.h"
#include "hv_testhost_file.h"
#include "hv_testhost_ns.h"
#include "hv_testhost_push.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "ov_tpool.h"

namespace {

namespace fs = std::filesystem;

enum class Op { Mkdir, Upload };

const char *const kDir = "/Shared/p/d";
const char *const kFile = "/Shared/p/f.txt";
const char *const kBytes = "hello";
// Set in the environment of a crash child: the seam it is to stop at.
const char *const kRoleEnv = "HV_REPLAY_CRASH_POINT";

// Unpushed one-sector records that leave a cloud log of 768 sectors too
// small for two more (one fewer would leave just enough).
constexpr int kUnpushed = 382;

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// What the cloud log holds, counted over every sector ever written (the
// raw walk also sees records of earlier generations): the operation records
// of each user-log id, and the PUSHDONE records of each pushed transaction.
struct ClogCount {
    std::map<ov_u64, int> ops;                         // user-log id -> operation records
    std::map<ov_u64, ov_u64> txid;                     // user-log id -> its cloud-log id
    std::map<ov_u64, std::pair<ov_u32, ov_u32>> kind;  // user-log id -> type, version
    std::map<ov_u64, int> pushdones;                   // pushed cloud-log id -> PUSHDONE records
    std::string text() const
    {
        std::string out;
        for (auto [o, n] : ops)
            out += "op " + std::to_string(o) + " x" + std::to_string(n) + "\n";
        for (auto [t, n] : pushdones)
            out += "pushdone " + std::to_string(t) + " x" + std::to_string(n) + "\n";
        return out;
    }
};

ClogCount count_clog(const std::string &file)
{
    ClogCount c;
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_CLOG);
    EXPECT_NE(r, nullptr) << file;
    if (r == nullptr)
        return c;
    const ov_u64 magic = r->jlr_jhdr.hdr_rmagic;
    if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_REC_RAW, 0)) {
        while (hv_jrechdr_t *h = hvj_iter_next(it)) {
            if (h->rhdr_magic != magic || h->rhdr_seq != 0)
                continue;
            ov_u32 typ;
            memcpy(&typ, h->rhdr_data, sizeof(typ));
            if (typ == HV_LOG_PUSHDONE) {
                ov_u64 ptx;
                memcpy(&ptx, h->rhdr_data + offsetof(hv_log_phdr_t, ph_txid), sizeof(ptx));
                c.pushdones[ptx]++;
            } else if (typ != HV_LOG_DONE && typ != HV_LOG_UNDO && typ >= 1 &&
                       typ <= HV_LOG_TYPE_MAX) {
                c.ops[h->rhdr_otxid]++;
                c.txid[h->rhdr_otxid] = h->rhdr_txid;
                ov_u32 ver;
                memcpy(&ver, h->rhdr_data + sizeof(typ), sizeof(ver));
                c.kind[h->rhdr_otxid] = {typ, ver};
            }
        }
        hvj_iter_close(it);
    }
    hvj_close(r);
    return c;
}

std::vector<ov_u8> read_bytes(const std::string &path)
{
    const std::string b = hvtest::read_file(path);
    return std::vector<ov_u8>(b.begin(), b.end());
}

// The first `n` bytes of a file (fewer when it is shorter): the header of
// the engine's 128 MiB cloud log without copying the whole log.
std::vector<ov_u8> read_head(const std::string &path, size_t n)
{
    std::vector<ov_u8> out(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(out.data()), (std::streamsize)n);
    out.resize((size_t)std::max<std::streamsize>(in.gcount(), 0));
    return out;
}

class ReplayCrashEnv : public hvtest::EngineEnv {
public:
    void SetUp() override
    {
        EngineEnv::SetUp();
        install(host_, srv_->BaseURL());
        // Files and folders are made in a folder below the top ones.
        ASSERT_EQ(srv_->store().MakeFolder("/Shared").status, 201);
        ASSERT_EQ(srv_->store().MakeFolder("/Shared/p").status, 201);
    }
    // The host callbacks the operations and their pushes reach, besides
    // those of the fixture.
    static void install(hvtest::TestHost &host, const std::string &url)
    {
        hvtest::use_ns_answers(host);
        hvtest::use_rcvry_xattrs(host);
        // An upload looks for its file's cloud lock by the file's path.
        hvtest::use_smb_canon_paths(host);
        hvtest::use_cloud_push(url);
        host->HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
        // No name of these tests is an application's temporary name.
        host->HvIsAllowedTmpFile_C = [](const char *) { return false; };
    }
    std::string journal(const char *name) const { return store_ + "/" HV_MDFS "/" + name; }

    static hv_api_ctx_t client()
    {
        hv_api_ctx_t ctx{};
        ctx.ctx_type = HV_CTX_API;
        ctx.ctx_client.cl_userid = 77;
        strcpy(ctx.ctx_client.cl_username, "alice");
        return ctx;
    }
    static hv_paths_t paths(const std::string &orig)
    {
        std::string c = orig;
        for (char &ch : c)
            ch = (char)tolower((unsigned char)ch);
        return hv_paths_t{strdup(orig.c_str()), strdup(c.c_str()), false};
    }
    // A staged folder (no bytes) or file in the engine's stage area, and its
    // inode; 0 when it cannot be made.
    static ov_u64 stage(const std::string &name, const char *bytes)
    {
        const std::string p = std::string(hv_gctx->hvt_stage) + "/" + name;
        if (bytes == nullptr) {
            if (::mkdir(p.c_str(), 0700) != 0)
                return 0;
        } else {
            hvtest::write_file(p, bytes);
        }
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The operation through the engine's own call, as a client makes it.
    static int make(Op op)
    {
        hv_api_ctx_t ctx = client();
        cfs_id_t drv{};
        if (op == Op::Mkdir) {
            const ov_u64 ino = stage("mk.d", nullptr);
            hv_paths_t p = paths(kDir);
            return ino == 0
                       ? ENOENT
                       : hv_api_create_folder(&ctx, &p, "mk.d", ino, nullptr, &drv, "explorer");
        }
        cfs_id_t g = hvjimage::test_id(500);
        char b[HV_UUID_STRLEN + 1];
        std::string sname = "upload." + std::string(hv_cfs_id_tostr(&g, b)) + ".1";
        const ov_u64 ino = stage(sname, kBytes);
        if (ino == 0)
            return ENOENT;
        hv_paths_t p = paths(kFile);
        hv_sha512_t sha{};
        cfs_id_t gid{}, eid{}, pveid{}, lk{};
        bool conflict = false;
        return hv_api_upload_file(&ctx, &p, nullptr, sname.data(), &sha, strlen(kBytes), ino, &gid,
                                  &eid, &pveid, &conflict, nullptr, &lk, &drv, "explorer");
    }
    // Until both journals hold nothing, waking their workers so that none
    // sleeps out its idle wait first; false when that does not come within
    // the bound (against a hang).
    static bool drain() { return hvtest::journals_idle_waking(24000, 5); }
    // Runs the operations in a child process stopped at `point` (the
    // ReplayCrashChild test below); `ops` empty: the child only starts the
    // engine. Its output is kept in child_log_.
    hvtest::CrashRun run_child(const char *point, const std::vector<Op> &ops)
    {
        std::string opstext;
        for (Op op : ops)
            opstext += op == Op::Mkdir ? "d" : "f";
        const std::string logname = dir_->path() + "/child.log";
        ::unlink(logname.c_str());
        // The child arms `point` itself once it runs; its output, the
        // engine's log among it, goes to its own file.
        hvtest::CrashRun r =
            hvtest::run_test_child("ReplayCrashChild.*",
                                   {std::string(kRoleEnv) + "=" + point, "HV_RCT_STORE=" + store_,
                                    "HV_RCT_DIR=" + dir_->path(), "HV_RCT_URL=" + srv_->BaseURL(),
                                    "HV_RCT_CA=" + srv_->CAFile(), "HV_RCT_OPS=" + opstext},
                                   logname);
        child_log_ = hvtest::read_file(logname);
        return r;
    }
    std::string child_log_;
    // The cloud as the operations leave it.
    static hvtest::CloudModel model(const std::vector<Op> &ops)
    {
        hvtest::CloudModel m{{"/Shared", std::nullopt}, {"/Shared/p", std::nullopt}};
        for (Op op : ops) {
            if (op == Op::Mkdir)
                m[kDir] = std::nullopt;
            else
                m[kFile] = std::string(kBytes);
        }
        return m;
    }
    // Pushes of each operation the cloud received since the last clear.
    std::map<Op, int> pushes() const
    {
        std::map<Op, int> n{{Op::Mkdir, 0}, {Op::Upload, 0}};
        for (const auto &r : srv_->Requests()) {
            if (r.method != "POST")
                continue;
            if (r.path == "/api/v1/fs/Shared/p/d")
                n[Op::Mkdir]++;
            else if (r.path.rfind("/api/v1/fs-content/", 0) == 0)
                n[Op::Upload]++;
        }
        return n;
    }
    // One start in this process, drained and stopped; what it left: the
    // cloud log's counts, the cloud's objects and the cached folders.
    std::string start_and_drain()
    {
        hvtest::CloudUpload up(srv_->BaseURL());
        if (start_ok() == nullptr)
            return "";
        EXPECT_TRUE(drain()) << log_.text();
        stop();
        std::string out = count_clog(journal(HV_CLOG_NAME)).text();
        // A push made again shows as a new entry id.
        out += hvtest::cloud_ids(srv_->store());
        std::vector<std::string> dirs;
        for (const auto &e : fs::recursive_directory_iterator(store_ + "/" HV_MDFS))
            if (e.is_directory() && e.path().string().find("/stage") == std::string::npos)
                dirs.push_back(e.path().string().substr(store_.size()));
        std::sort(dirs.begin(), dirs.end());
        for (const std::string &d : dirs)
            out += d + "\n";
        return out;
    }
    // The checks every case ends with, after each start: each operation
    // once in the cloud log with one PUSHDONE, the cloud as the model says,
    // and the store's own rules.
    void check_end(const std::vector<Op> &ops)
    {
        ClogCount c = count_clog(journal(HV_CLOG_NAME));
        EXPECT_EQ(c.ops.size(), ops.size()) << c.text();
        for (auto [otxid, n] : c.ops) {
            EXPECT_EQ(n, 1) << "user-log txn " << otxid << "\n" << c.text();
            EXPECT_EQ(c.pushdones[c.txid[otxid]], 1) << "user-log txn " << otxid << "\n"
                                                     << c.text();
        }
        hvtest::StoreReport r = hvtest::check_store(store_);
        hvtest::check_cloud(srv_->store(), model(ops), &r);
        EXPECT_TRUE(r.ok()) << r.text();
    }
};

// ---- stops at the seams of the live engine ----

// One child of a case: the seam it is stopped at, whether it makes the
// operations (else it only starts the engine on the store), and whether the
// cloud refuses every push while it runs (so that nothing is pushed before
// the stop).
struct Stage {
    const char *point;
    bool make_ops;
    bool refuse_pushes;
};

struct SeamCase {
    const char *name;
    std::vector<Op> ops;
    std::vector<Stage> stages;
    // Pushes of each operation the cloud took before the stop (-1: not
    // looked at, a refused push may or may not have been tried).
    int pushed_before;
};

void PrintTo(const SeamCase &c, std::ostream *os) { *os << c.name; }

class SeamCrash : public ReplayCrashEnv, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(SeamCrash, StartedTwiceEachOperationIsInTheCloudLogAndTheCloudOnce)
{
    const SeamCase &k = GetParam();
    for (const Stage &s : k.stages) {
        SCOPED_TRACE(s.point);
        if (s.refuse_pushes)
            srv_->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs", 503, -1));
        const std::vector<Op> ops = s.make_ops ? k.ops : std::vector<Op>{};
        hvtest::CrashRun run = run_child(s.point, ops);
        srv_->ClearFaults();
        ASSERT_TRUE(run.crashed) << "exit " << run.exit_status << " signal " << run.signal << "\n"
                                 << child_log_;
    }
    // As the stop left it: each operation once in the cloud log, none
    // confirmed by a PUSHDONE.
    ClogCount at_stop = count_clog(journal(HV_CLOG_NAME));
    EXPECT_EQ(at_stop.ops.size(), k.ops.size()) << at_stop.text() << child_log_;
    for (auto [otxid, n] : at_stop.ops)
        EXPECT_EQ(n, 1) << otxid;
    EXPECT_TRUE(at_stop.pushdones.empty()) << at_stop.text();
    if (k.pushed_before >= 0) {
        for (Op op : k.ops)
            EXPECT_EQ(pushes()[op], k.pushed_before) << (int)op;
    }
    srv_->ClearRequests();

    const std::string first = start_and_drain();
    // Each operation not yet confirmed by a PUSHDONE is sent once more.
    for (Op op : k.ops)
        EXPECT_EQ(pushes()[op], 1) << (int)op << "\n" << log_.text();
    check_end(k.ops);
    srv_->ClearRequests();

    const std::string second = start_and_drain();
    for (Op op : k.ops)
        EXPECT_EQ(pushes()[op], 0) << (int)op;
    check_end(k.ops);
    EXPECT_EQ(second, first);
}

INSTANTIATE_TEST_SUITE_P(
    Seams, SeamCrash,
    ::testing::Values(
        // Copied into the cloud log and durable there, the user log not yet
        // released: the next start finds both copies and moves nothing.
        SeamCase{"CopiedNotReleased",
                 {Op::Mkdir, Op::Upload},
                 {{"ulog.process.copied", true, true}},
                 -1},
        // The user log's records moved into the cloud log by a start that
        // was stopped right after the append, before either journal ran.
        SeamCase{"AppendedBeforeTheJournalsStart",
                 {Op::Mkdir, Op::Upload},
                 {{"ulog.process.reserve", true, false}, {"replay.appended.clog", false, false}},
                 0},
        // The cloud answered, the PUSHDONE was not written.
        SeamCase{
            "FolderAnsweredWithoutPushDone", {Op::Mkdir}, {{"push.after_answer", true, false}}, 1},
        SeamCase{"UploadAnsweredWithoutPushDone",
                 {Op::Upload},
                 {{"push.after_answer", true, false}},
                 1}),
    [](const ::testing::TestParamInfo<SeamCase> &i) { return std::string(i.param.name); });

// ---- a cloud log too small for the user log's records ----

// The user log holds two operations never copied (the child stopped before
// its worker reserved room in the cloud log); the cloud log is then replaced
// by one of the smallest length allowed (three times the user log's) whose
// room is taken by unpushed operations, written with the image writer: the
// live engine would have pushed them, and no start gets this far while the
// cloud is unreachable for that long in a test. Each start says so, posts
// the alert, stops with a FATAL before writing either journal, and a second
// start meets the same.
TEST_F(ReplayCrashEnv, ACloudLogTooSmallForTheMovedRecordsStopsEveryStartUnchanged)
{
    const std::vector<Op> ops = {Op::Mkdir, Op::Upload};
    hvtest::CrashRun run = run_child("ulog.process.reserve", ops);
    ASSERT_TRUE(run.crashed) << run.exit_status << " " << run.signal << "\n" << child_log_;

    const std::vector<ov_u8> live = read_head(journal(HV_CLOG_NAME), sizeof(hv_jhdr_t));
    const ov_u64 ulog_len = std::filesystem::file_size(journal(HV_ULOG_NAME));
    ASSERT_GE(live.size(), sizeof(hv_jhdr_t));
    hvjimage::Journal full(HV_JOURNAL_TYPE_CLOG, 3 * ulog_len / hvjimage::kSector);
    memcpy(&full.header(), live.data(), sizeof(hv_jhdr_t));
    full.header().hdr_len = full.length();
    // Older than every user-log record: they cover none of them.
    for (int i = 0; i < kUnpushed; i++) {
        hvjimage::Op o;
        o.type = HV_LOG_CREATE_DIR;
        o.pfid = hvjimage::test_id(1);
        o.fid = hvjimage::test_id(1000 + i);
        o.path = "/Shared/p/old" + std::to_string(i);
        full.add_op(o, {.otxid = 1});
    }
    ASSERT_EQ(full.save(journal(HV_CLOG_NAME)), 0);
    const std::vector<ov_u8> ulog = read_bytes(journal(HV_ULOG_NAME));
    const std::vector<ov_u8> clog = read_bytes(journal(HV_CLOG_NAME));

    // 767 data sectors less 382 records and a PUSHDONE sector for each but
    // the youngest leave 4; two one-sector records, each with the sector of
    // its PUSHDONE, need 4 beyond the 2 always kept.
    const std::string text = "Replay cannot find enough space to append transactions to clog. "
                             "clog_left: 16384 reserve: 16384";
    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE(start);
        run = run_child("none", {});
        EXPECT_EQ(run.signal, SIGABRT) << run.exit_status << "\n" << child_log_;
        EXPECT_TRUE(has(child_log_, text)) << child_log_;
        EXPECT_TRUE(has(child_log_, std::string("posted REPLAY_NOSPACE ALERT ") + text))
            << child_log_;
        EXPECT_TRUE(has(child_log_, "Failed to startup due to lack of space in clog"))
            << child_log_;
        EXPECT_FALSE(has(child_log_, "Starting clog")) << child_log_;
        EXPECT_EQ(read_bytes(journal(HV_ULOG_NAME)), ulog);
        EXPECT_EQ(read_bytes(journal(HV_CLOG_NAME)), clog);
    }
    // Nothing was pushed.
    EXPECT_EQ(pushes()[Op::Mkdir] + pushes()[Op::Upload], 0);
}

// ---- user-log records of older versions ----

// The record versions a user log is rewritten in: the folder creation's
// and the upload's.
struct VersionCase {
    const char *name;
    ov_u32 cd_version, uf_version;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

// The operation of a record the engine wrote (current version), as the image
// writer takes it, in version `version`.
hvjimage::Op as_op(const ov_u8 *payload, ov_u32 version)
{
    hvjimage::Op o;
    o.version = version;
    auto common = [&o](const hv_log_cmnhdr_t &c) {
        o.type = c.cmn_typ;
        o.origin = c.cmn_origin;
        o.appname = std::string(c.cmn_appname, strnlen(c.cmn_appname, sizeof(c.cmn_appname)));
        o.drvid = c.cmn_drvid;
        o.userid = c.cmn_oi.oi_userid;
        o.username = std::string(c.cmn_oi.oi_username,
                                 strnlen(c.cmn_oi.oi_username, sizeof(c.cmn_oi.oi_username)));
        o.optime = {c.cmn_oi.oi_time.tv_sec, c.cmn_oi.oi_time.tv_nsec};
    };
    ov_u32 typ;
    memcpy(&typ, payload, sizeof(typ));
    if (typ == HV_LOG_CREATE_DIR) {
        hv_log_cdhdr_t h;
        memcpy(&h, payload, sizeof(h));
        common(h.cd_cmn);
        o.pfid = h.cd_pfid;
        o.fid = h.cd_fid;
        o.count = h.cd_count;
        o.path = reinterpret_cast<const char *>(payload + sizeof(h));
    } else {
        hv_log_ufhdr_t h;
        memcpy(&h, payload, sizeof(h));
        common(h.uf_cmn);
        o.pfid = h.uf_pfid;
        o.gid = h.uf_gid;
        o.eid = h.uf_eid;
        o.sha512 = h.uf_sha512;
        o.size = h.uf_size;
        o.state = h.uf_state;
        o.pveid = h.uf_pveid;
        o.lmodtime = {h.uf_lmodtime.tv_sec, h.uf_lmodtime.tv_nsec};
        o.lktoken = h.uf_lktoken;
        o.path = reinterpret_cast<const char *>(payload + sizeof(h));
    }
    return o;
}

// Each operation record of the user log: its ids, its first sector's file
// offset and its payload.
struct UlogRec {
    ov_u64 txid, otxid;
    ov_off poff;
    std::vector<ov_u8> payload;
};

std::vector<UlogRec> read_ulog(const std::string &file)
{
    std::vector<UlogRec> out;
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_ULOG);
    EXPECT_NE(r, nullptr) << file;
    if (r == nullptr)
        return out;
    if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0)) {
        while (hv_jrechdr_t *h = hvj_iter_next(it)) {
            EXPECT_TRUE(r->jlr_rec_whole);
            out.push_back({h->rhdr_txid, h->rhdr_otxid, r->jlr_rec_poff,
                           std::vector<ov_u8>(h->rhdr_data, h->rhdr_data + r->jlr_rec_len)});
        }
        hvj_iter_close(it);
    }
    hvj_close(r);
    return out;
}

class OldVersions : public ReplayCrashEnv, public ::testing::WithParamInterface<VersionCase> {};

// A child makes the two operations and is stopped before the user log's
// worker copies them; the user log is then written again, record for
// record under the same ids, places and header, in the older versions (the
// engine writes only the current ones). Two starts replay them: each
// operation reaches the cloud log once, in the current version, and the
// cloud once.
TEST_P(OldVersions, AreReplayedIntoTheCloudLogAndPushedOnce)
{
    const VersionCase &k = GetParam();
    const std::vector<Op> ops = {Op::Mkdir, Op::Upload};
    hvtest::CrashRun run = run_child("ulog.process.reserve", ops);
    ASSERT_TRUE(run.crashed) << run.exit_status << " " << run.signal << "\n" << child_log_;

    const std::string ufile = journal(HV_ULOG_NAME);
    const std::vector<ov_u8> live = read_bytes(ufile);
    const std::vector<UlogRec> recs = read_ulog(ufile);
    ASSERT_EQ(recs.size(), ops.size());
    hvjimage::Journal old(HV_JOURNAL_TYPE_ULOG, live.size() / hvjimage::kSector);
    memcpy(&old.header(), live.data(), sizeof(hv_jhdr_t));
    for (const UlogRec &rec : recs) {
        ov_u32 typ;
        memcpy(&typ, rec.payload.data(), sizeof(typ));
        ASSERT_TRUE(typ == HV_LOG_CREATE_DIR || typ == HV_LOG_UPLOAD_FILE) << typ;
        old.set_loff((ov_u64)rec.poff - hvjimage::kSector);
        old.add_op(
            as_op(rec.payload.data(), typ == HV_LOG_CREATE_DIR ? k.cd_version : k.uf_version),
            {.txid = rec.txid, .otxid = rec.otxid});
    }
    ASSERT_EQ(old.save(ufile), 0);
    // What the starts read: the same records, in the versions asked for.
    const std::vector<UlogRec> back = read_ulog(ufile);
    ASSERT_EQ(back.size(), recs.size());
    for (size_t i = 0; i < back.size(); i++) {
        ov_u32 typ, ver;
        memcpy(&typ, back[i].payload.data(), sizeof(typ));
        memcpy(&ver, back[i].payload.data() + sizeof(typ), sizeof(ver));
        EXPECT_EQ(ver, typ == HV_LOG_CREATE_DIR ? k.cd_version : k.uf_version);
        EXPECT_EQ(back[i].txid, recs[i].txid);
    }

    const std::string first = start_and_drain();
    for (Op op : ops)
        EXPECT_EQ(pushes()[op], 1) << (int)op << "\n" << log_.text();
    check_end(ops);
    for (auto [otxid, tv] : count_clog(journal(HV_CLOG_NAME)).kind)
        EXPECT_EQ(tv.second, tv.first == HV_LOG_CREATE_DIR ? (ov_u32)HV_LOG_CD_VERSION
                                                           : (ov_u32)HV_LOG_UF_VERSION)
            << "user-log txn " << otxid;
    srv_->ClearRequests();
    const std::string second = start_and_drain();
    for (Op op : ops)
        EXPECT_EQ(pushes()[op], 0) << (int)op;
    check_end(ops);
    EXPECT_EQ(second, first);
}

INSTANTIATE_TEST_SUITE_P(Versions, OldVersions,
                         ::testing::Values(VersionCase{"FolderAndUploadVersion1", 1, 1},
                                           VersionCase{"UploadVersion2", HV_LOG_CD_VERSION, 2},
                                           VersionCase{"UploadVersion3", 1, 3},
                                           VersionCase{"UploadVersion4", HV_LOG_CD_VERSION, 4}),
                         [](const ::testing::TestParamInfo<VersionCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- the crash child ----

// The test program run again by run_child with only this test selected: a
// process of its own from a clean image. A fork of the test could not start
// the engine's threads safely, as the cloud server's threads may hold a lock
// of the allocator at the fork. It starts the engine on the parent's store,
// makes the operations with the user log's worker held (so that it takes
// them in one batch) and drains; the armed seam ends it first. Its exit
// status says where it ended otherwise.
TEST(ReplayCrashChild, StartsTheEngineAndMakesTheOperations)
{
    const char *point = getenv(kRoleEnv);
    if (point == nullptr)
        GTEST_SKIP() << "runs only as a child process of the crash tests";
    auto env = [](const char *name) {
        const char *v = getenv(name);
        return std::string(v ? v : "");
    };
    const std::string store = env("HV_RCT_STORE"), dir = env("HV_RCT_DIR"), url = env("HV_RCT_URL"),
                      ops = env("HV_RCT_OPS");
    // Lines reach the file before an _exit or an abort.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    cfsapi::SetCABundle(env("HV_RCT_CA"));
    hvtest::TestHost host;
    host.use_cloud_listing(url);
    host.use_cloud_fid_lookup(url);
    ReplayCrashEnv::install(host, url);
    // An alert goes to the log, where the parent reads it.
    host->HvPostAlert_C = [](const char *reason, int, const char *level, int, const char *,
                             const char *text) {
        fprintf(ov_logfp, "posted %s %s %s\n", reason, level, text);
        fflush(ov_logfp);
    };
    hvtest::PinHost pin(url,
                        [](const std::string &, const std::string &) -> int64_t { return -1; });
    hvtest::CloudUpload up(url);
    // A start alone stops at the point; operations are made first.
    if (ops.empty())
        ov_crash_arm(point);

    hv_initarg_t *ia = hvtest::engine_args(store, url, dir);
    int code = -1;
    ov_u8 pseed = 0;
    hv_ctx_t *c = hv_init(ia, &code, &pseed);
    hv_free_initarg(ia);
    if (c == nullptr)
        _exit(1);
    if (ops.empty())
        _exit(2);
    // The operations are to reach the cloud log in one batch. Pausing the
    // user-log worker does not hold one already past its pause check, so it
    // is held by a refused reservation instead: it gives back what it took
    // and pauses its own pool, and once that pool is paused with every
    // operation queued, the worker holds none of them.
    ov_crash_arm("ulog.process.reserve", EAGAIN);
    for (char o : ops) {
        if (int rc = ReplayCrashEnv::make(o == 'd' ? Op::Mkdir : Op::Upload); rc != 0) {
            OV_ERROR(rc, "the operation %c failed", o);
            _exit(3);
        }
    }
    ov_tpool_t *ut = hv_pipeline_pool(&hv_ulog_tpool);
    auto held = [&] {
        if (!ov_tpool_is_paused(ut))
            return false;
        ov::LockGuard g(&hv_gctx->hvt_utxnq.txq_lk);
        return hv_gctx->hvt_utxnq.txq_cnt == ops.size();
    };
    for (int i = 0; !held(); i++) {
        if (i == 2000) {
            OV_ERROR(ETIMEDOUT, "the user-log worker did not give the operations back");
            _exit(6);
        }
        usleep(10000);
    }
    ov_crash_arm(point);
    ov_tpool_resume(ut);
    _exit(ReplayCrashEnv::drain() ? 4 : 5);
}

}  // namespace

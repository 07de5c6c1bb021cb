// The journal flushes and the fallback window, in the process: journals laid
// down by the image writer in a store opened by the engine's command-line
// start-up, replayed against the local test server or onto a local fallback
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "callbacks.h"
#include "cfsapi/cfsapi.h"
#include "client_session.h"
#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_logcapture.h"
#include "hv_push.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "hvflush.h"
#include "hvrecinfo.h"
#include "hvlog/hvlog.h"
#include "hv_recover_env.h"
#include "hvrecover.h"
#include "hvreplay.h"

namespace {

namespace fs = std::filesystem;
using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::Placed;
using hvjimage::RecOpt;
using hvjimage::test_id;

std::string idText(const cfs_id_t &id)
{
    char s[40];
    return hv_cfs_id_tostr(&id, s);
}

std::string levels(const cfs_id_t &gid, const cfs_id_t &eid)
{
    const std::string g = idText(gid);
    return g.substr(0, 2) + "/" + g.substr(2, 2) + "/" + g.substr(4, 2) + "/" + g + "." +
           idText(eid);
}

Op folderOp(const std::string &path, ov_u32 type = HV_LOG_CREATE_DIR)
{
    Op op;
    op.type = type;
    op.username = "alice";
    op.optime = {1700000000, 0};
    op.fid = test_id(0x900);
    op.path = path;
    return op;
}

Op uploadOp(const std::string &path, ov_u64 n)
{
    Op op;
    op.type = HV_LOG_UPLOAD_FILE;
    op.username = "alice";
    op.optime = {1700000000, 0};
    op.gid = test_id(0x100 + n);
    op.eid = test_id(0x200 + n);
    op.path = path;
    return op;
}

Op renameOp(const std::string &from, const std::string &to, ov_u64 n)
{
    Op op = uploadOp(to, n);
    op.type = HV_LOG_RENAME_FILE;
    op.path = from;
    op.dpath = to;
    return op;
}

Op deleteOp(const std::string &path, const cfs_id_t &gid)
{
    Op op = uploadOp(path, 0);
    op.type = HV_LOG_DELETE_FILE;
    op.gid = gid;
    return op;
}

hvjimage::Undo undo(ov_u64 otxid)
{
    hvjimage::Undo u;
    u.otxid = otxid;
    return u;
}

RecOpt ids(ov_u64 txid, ov_u64 otxid = 0)
{
    RecOpt o;
    o.txid = txid;
    o.otxid = otxid ? otxid : txid;
    return o;
}

class Flush : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        // A fresh store and drive folder each time, so a table test can start
        // over for every case.
        root = dir.path() + "/store" + std::to_string(gen);
        drive = dir.path() + "/drive" + std::to_string(gen);
        gen++;
        hvstoreimage::make_store(root);
        hvstoreimage::SuperOpt so;
        so.fb_outxid = so.fb_yutxid = 0;
        hvstoreimage::make_super(root, so);
    }
    void TearDown() override
    {
        if (opened) {
            opened = false;
            env.Stop();
            hv_api_deinit();
            hv_deinit_api_lctx();
        }
    }

    // Writes the two journals, then starts the engine on the store the way
    // the program does, with the replay set up for the test server.
    void open(Journal &ulog, Journal &clog, bool fallback = false)
    {
        ASSERT_EQ(ulog.save(root + "/mdfs/ulog"), 0);
        ASSERT_EQ(clog.save(root + "/mdfs/clog"), 0);
        ASSERT_NE(hv_cli_init(root.c_str(), "cloud.example", "", "", nullptr), nullptr);
        opened = true;
        hvrecover::InstallHostCallbacks();
        env.Start(root, srv->BaseURL(), 1);
        hvrecover::replaySettings.fbLocal = fallback;
        hvrecover::replaySettings.noPostPush = fallback;
        hvrecover::flushSettings = {paths.mdfsPath, paths.transientPath, {drive, "/"}};
        hvrecover::outxid = hvrecover::yutxid = 0;
        hvrecover::fallbackProgressHeld = false;
        // What the program reads of the journals before it flushes; never
        // what an earlier case's journals said.
        hvrecover::findLaterFolderRenames();
        hvrecover::findJournalOperations();
    }
    // A data file of an upload in the transient area.
    void putData(const Op &op, const std::string &bytes)
    {
        const std::string p = paths.transientPath + "/" + levels(op.gid, op.eid);
        fs::create_directories(fs::path(p).parent_path());
        hvtest::write_file(p, bytes);
    }
    // What an upload run leaves of a version it sent: the data under the
    // cloud's ids, the store's entry mapped to them, and the recovery
    // attribute naming the store's file (`gid`, `op.eid`, `op.path`), with
    // `times` the attribute's time fields as written.
    void placeSentVersion(const cfs_id_t &cgid, const cfs_id_t &ceid, const Op &op,
                          const cfs_id_t &gid, const std::string &data,
                          const std::string &times = R"("optime":"1700000000.3")")
    {
        ASSERT_EQ(hv_eidmap_create_entry(&cgid, &op.eid, &ceid, __FILE_NAME__, __LINE__), 0);
        const std::string sent = std::string(hv_gctx->hvt_dcfs) + "/" + levels(cgid, ceid);
        fs::create_directories(fs::path(sent).parent_path());
        hvtest::write_file(sent, data);
        const std::string attr = R"({"operation":"UPLOAD_FILE","username":"alice","version":"2",)" +
                                 times + R"(,"path":")" + op.path + R"(","gid":")" + idText(gid) +
                                 R"(","eid":")" + idText(op.eid) + "\"}";
        ASSERT_EQ(
            setxattr(sent.c_str(), hvrecinfo::kRecoveryXattrName, attr.data(), attr.size(), 0), 0)
            << strerror(errno);
    }
    // The requests that changed something, as "METHOD path", in order.
    std::vector<std::string> changes() const
    {
        std::vector<std::string> out;
        for (const auto &r : srv->Requests())
            if (r.method != "GET")
                out.push_back(r.method + " " + r.path);
        return out;
    }
    void failNext(const std::string &method, const std::string &prefix, int status)
    {
        srv->AddFault(cloudsrv::Fault::Answer(method, prefix, status));
    }
    std::pair<ov_u64, ov_u64> marks()
    {
        ov_u64 o = 0, y = 0;
        EXPECT_EQ(hv_sb_get_fallback_txid(&o, &y), 0);
        return {o, y};
    }

    // Ends this case's engine and server and sets up new ones.
    void startOver()
    {
        TearDown();
        SetUp();
    }

    hvtest::TempDir dir{hvtest::tmpfs_base()};
    int gen = 0;
    std::string root, drive;
    std::unique_ptr<cloudsrv::CloudServer> srv;
    hvrectest::ReplayEnv env;
    hvrecover::StorePaths &paths = env.paths;
    bool opened = false;
};

// ---- cloud log --------------------------------------------------------------

TEST_F(Flush, CloudLogReplaysTheUnpushedOperationsInOrder)
{
    auto file = srv->store().PutFile("/old.bin", "x");
    ASSERT_EQ(file.status, 201);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    Placed p10 = c.add_op(folderOp("/done10"), ids(2, 10));
    c.add_pushdone_for(p10, HV_LOG_CREATE_DIR);
    c.add_done(p10);
    Placed p11 = c.add_op(folderOp("/pushed11"), ids(5, 11));
    c.add_pushdone_for(p11, HV_LOG_CREATE_DIR);
    c.add_op(folderOp("/u12"), ids(7, 12));
    c.add_undo(undo(12));  // passed over: only the user log's UNDOs cancel
    // Long enough to take two sectors: its continuation sector is no record.
    const std::string longPath = "/" + std::string(5000, 'l');
    Placed p13 =
        c.add_op(deleteOp(longPath, hvjimage::id_from_text(file.node.id.c_str())), ids(9, 13));
    ASSERT_EQ(p13.sectors.size(), 2u);
    c.add_op(folderOp("/u14"), ids(10, 14));
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(last, 14u);
    EXPECT_EQ(hvrecover::outxid, 14u);
    const std::vector<std::string> want = {
        "POST /api/v1/fs/u12", "DELETE /api/v1/fs/ids/file/" + file.node.id, "POST /api/v1/fs/u14"};
    EXPECT_EQ(changes(), want);
    const std::string out = log.text();
    EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS"), 3u) << out;
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_NE(out.find("DstPath: /u12"), std::string::npos);
    EXPECT_EQ(out.find("UNDO"), std::string::npos);
    // The journal is only read: a second flush does the same again.
    auto [last2, err2] = hvrecover::flushClog(false);
    EXPECT_EQ(last2, 14u);
}

// A damaged PUSHDONE record is no evidence of a push: it is named with its
// offset and passed over, so that what it would cover is sent, and the ids
// it carries reach no tracker.
TEST_F(Flush, CloudLogPassesOverADamagedPushDone)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    Placed a = c.add_op(folderOp("/a"), ids(2, 10));
    c.add_pushdone_for(a, HV_LOG_CREATE_DIR);
    Placed b = c.add_op(folderOp("/b"), ids(4, 11));
    hvjimage::PushDone pd;
    pd.txid = b.txid;
    pd.otxid = b.otxid;
    pd.ptyp = HV_LOG_CREATE_DIR;
    pd.ids[4] = test_id(0x900);
    pd.ids[6] = test_id(0x901);  // an id the cloud never gave
    Placed bad = c.add_pushdone(pd, {.bad_md5 = true});
    ASSERT_TRUE(srv->store().MakeFolder("/a").status == 201);
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    hvtest::LogCapture engineLog;
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(changes(), std::vector<std::string>{"POST /api/v1/fs/b"}) << log.text();
    EXPECT_TRUE(srv->store().Find("/b"));
    const std::string out = engineLog.text();
    EXPECT_EQ(hvtest::count_of(out, "passed over"), 1u) << out;
    EXPECT_NE(
        out.find("PUSHDONE record " + std::to_string(bad.txid) + " at " + std::to_string(bad.poff)),
        std::string::npos)
        << out;
    // The folder's id goes to what the cloud gave the replayed creation.
    EXPECT_NE(hvrecover::trackers.Get(hvrecover::IdTrackers::Fid, idText(test_id(0x900))),
              idText(test_id(0x901)));
}

// The engine pushes out of journal order (an upload waits for a rename
// behind it), and its cloud-log records keep the store's own ids of what it
// pushed: each operation goes by its own PUSHDONE, and the ids a PUSHDONE
// carries replace the store's in the operations replayed after it.
TEST_F(Flush, CloudLogGoesByEachPushDoneAndTakesTheIdsTheyCarry)
{
    // What the engine's pushes made: the folder and the file b.txt.
    auto folder = srv->store().MakeFolder("/Proj");
    ASSERT_EQ(folder.status, 201);
    auto b = srv->store().PutFile("/Proj/b.txt", "b bytes");
    ASSERT_EQ(b.status, 201);
    const cfs_id_t localFid = test_id(0x900);

    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    Placed mk = c.add_op(folderOp("/Proj"), ids(2, 20));
    Op a = uploadOp("/Proj/a.txt", 1);
    a.pfid = localFid;
    c.add_op(a, ids(3, 21));  // waited for nothing, yet never pushed
    Op bOp = uploadOp("/Proj/b.txt", 2);
    bOp.pfid = localFid;
    Placed pb = c.add_op(bOp, ids(4, 22));
    Op ren = renameOp("/Proj/b.txt", "/Proj/c.txt", 2);
    ren.pfid = ren.dpfid = localFid;
    c.add_op(ren, ids(5, 23));
    hvjimage::PushDone pd;
    pd.txid = mk.txid;
    pd.otxid = mk.otxid;
    pd.ptyp = HV_LOG_CREATE_DIR;
    pd.ids[4] = localFid;
    pd.ids[6] = hvjimage::id_from_text(folder.node.id.c_str());
    c.add_pushdone(pd);
    pd.txid = pb.txid;
    pd.otxid = pb.otxid;
    pd.ptyp = HV_LOG_UPLOAD_FILE;
    pd.ids[0] = localFid;
    pd.ids[2] = pd.ids[6];
    pd.ids[4] = bOp.gid;
    pd.ids[6] = hvjimage::id_from_text(b.node.id.c_str());
    c.add_pushdone(pd);
    open(u, c);
    putData(a, "a bytes");

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 23u);
    const std::vector<std::string> want = {"POST /api/v1/fs-content/ids/folder/" + folder.node.id,
                                           "POST /api/v1/fs/ids/file/" + b.node.id};
    EXPECT_EQ(changes(), want) << log.text();
    auto na = srv->store().Find("/Proj/a.txt");
    ASSERT_TRUE(na);
    EXPECT_EQ(na->data, "a bytes");
    EXPECT_TRUE(srv->store().Find("/Proj/c.txt"));
    EXPECT_FALSE(srv->store().Find("/Proj/b.txt"));
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: SUCCESS"), 2u) << log.text();
    // The result line shows the record as the upload left it: with the
    // folder its data was read from, as a replay of an input file shows it.
    EXPECT_NE(log.text().find("Operation: UPLOAD_FILE"), std::string::npos);
    EXPECT_NE(log.text().find("SrcPath: " + paths.transientPath + ", DstPath: /Proj/a.txt"),
              std::string::npos)
        << log.text();
}

// An upload that waited for the rename behind it went to the cloud with
// that rename (pushed as an upload), and only the rename has a PUSHDONE;
// an upload of an older version is void once a newer one is pushed.
TEST_F(Flush, CloudLogCountsAnUploadPushedByALaterUploadOfItsFile)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    Op up = uploadOp("/x.txt", 1);
    c.add_op(up, ids(2, 30));
    Op ren = renameOp("/x.txt", "/y.txt", 1);
    Placed pr = c.add_op(ren, ids(3, 31));
    Op other = uploadOp("/z.txt", 2);  // another file: still replayed
    c.add_op(other, ids(4, 32));
    hvjimage::PushDone pd;
    pd.txid = pr.txid;
    pd.otxid = pr.otxid;
    pd.ptyp = HV_LOG_UPLOAD_FILE;
    pd.ids[4] = up.gid;
    c.add_pushdone(pd);
    open(u, c);
    putData(other, "z bytes");

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 32u);
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: "), 1u) << log.text();
    EXPECT_EQ(log.text().find("DstPath: /x.txt"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("DstPath: /y.txt"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Status: SUCCESS, Operation: UPLOAD_FILE"), std::string::npos);
    EXPECT_TRUE(srv->store().Find("/z.txt"));
}

// A new file renamed twice: the engine made the first rename an upload,
// carried it into the second (pushed as an upload of the same file), and
// gave it no PUSHDONE of its own. A kill after the push leaves both
// records; the first rename, sent, would move the pushed file back.
TEST_F(Flush, CloudLogCountsARenameCarriedIntoALaterPushedUploadOfItsFile)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    Op up = uploadOp("/x.txt", 1);
    c.add_op(up, ids(2, 30));
    c.add_op(renameOp("/x.txt", "/y.txt", 1), ids(3, 31));
    Placed pl = c.add_op(renameOp("/y.txt", "/w.txt", 1), ids(4, 32));
    auto w = srv->store().PutFile("/w.txt", "x bytes");  // what the push made
    ASSERT_EQ(w.status, 201);
    hvjimage::PushDone pd = hvjimage::pushdone_for(pl, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = up.gid;
    pd.ids[6] = hvjimage::id_from_text(w.node.id.c_str());
    c.add_pushdone(pd);
    open(u, c);
    srv->ClearRequests();

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 32u);
    EXPECT_EQ(changes(), std::vector<std::string>{}) << log.text();
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: "), 0u) << log.text();
    EXPECT_NE(log.text().find("a later pushed upload placed its file /y.txt"), std::string::npos)
        << log.text();
    EXPECT_TRUE(srv->store().Find("/w.txt"));
    EXPECT_FALSE(srv->store().Find("/y.txt"));
}

// The engine settles some transactions without a push (reduced into a later
// one, made void) and says so with a PUSHDONE of their own: they are not
// sent. A store written before it did holds such deletes with nothing to
// say so: a file delete whose object a later pushed upload or rename names
// is void (the engine folded it into that upload, which the cloud kept as a
// new version of the same object); one the pushes before it name still goes.
TEST_F(Flush, CloudLogSendsNoRetiredOperationNorADeleteALaterPushKeeps)
{
    std::vector<cloudsrv::Node> files;
    for (const char *name : {"/kept.txt", "/moved.txt", "/retired.txt", "/gone.txt"}) {
        auto f = srv->store().PutFile(name, "bytes");
        ASSERT_EQ(f.status, 201);
        files.push_back(f.node);
    }
    auto gid = [&](size_t i) { return hvjimage::id_from_text(files[i].id.c_str()); };
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    // The pushed upload of gone.txt, before its delete.
    Op early = uploadOp("/gone.txt", 1);
    Placed pe = c.add_op(early, ids(2, 40));
    hvjimage::PushDone pd = hvjimage::pushdone_for(pe, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = early.gid;
    pd.ids[6] = gid(3);
    c.add_pushdone(pd);
    c.add_op(deleteOp("/kept.txt", gid(0)), ids(3, 41));
    c.add_op(deleteOp("/moved.txt", gid(1)), ids(4, 42));
    Placed pr = c.add_op(deleteOp("/retired.txt", gid(2)), ids(5, 43));
    c.add_retired(pr, HV_LOG_DELETE_FILE);
    c.add_op(deleteOp("/gone.txt", gid(3)), ids(6, 44));
    Op retiredUp = uploadOp("/superseded.txt", 2);
    Placed pu = c.add_op(retiredUp, ids(7, 45));
    c.add_retired(pu, HV_LOG_UPLOAD_FILE);
    // The new version of kept.txt: a local group id, the cloud's in slot 6.
    Op again = uploadOp("/kept.txt", 3);
    Placed pa = c.add_op(again, ids(8, 46));
    pd = hvjimage::pushdone_for(pa, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = again.gid;
    pd.ids[6] = gid(0);
    c.add_pushdone(pd);
    // moved.txt renamed after its delete, by the cloud's id.
    Placed pm = c.add_op(renameOp("/moved.txt", "/moved2.txt", 4), ids(9, 47));
    pd = hvjimage::pushdone_for(pm, HV_LOG_RENAME_FILE);
    pd.ids[4] = gid(1);
    c.add_pushdone(pd);
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 47u);
    EXPECT_EQ(changes(), std::vector<std::string>{"DELETE /api/v1/fs/ids/file/" + files[3].id})
        << log.text();
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: "), 1u) << log.text();
    for (const char *kept : {"/kept.txt", "/moved.txt", "/retired.txt"})
        EXPECT_TRUE(srv->store().Find(kept)) << kept;
    for (const char *path : {"/kept.txt", "/moved.txt"})
        EXPECT_NE(log.text().find("a later pushed operation keeps its file " + std::string(path)),
                  std::string::npos)
            << path << "\n"
            << log.text();
}

// The engine reduces an upload into a later upload of the same file and
// drops its data; when the record that says so could not be written (a
// journal write error) or the engine was stopped first, the journals still
// hold the upload. With a later upload of the file behind it, the version
// whose data is gone needs no sending: the later one sends the newer data.
// Without one, or when the later upload is of another file, or the upload
// without data is the later one, the failure stands.
TEST_F(Flush, AnUploadWhoseDataIsGoneIsVoidBehindALaterUploadOfItsFile)
{
    struct Case {
        const char *what;
        bool laterSameFile;  // the other upload is of the same file
        bool goneFirst;      // the upload without data comes first
        bool voided;
    } cases[] = {
        {"a later upload of the same file", true, true, true},
        {"a later upload of another file", false, true, false},
        {"an earlier upload of the same file", true, false, false},
    };
    for (const Case &k : cases) {
        startOver();
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op gone = uploadOp("/f.txt", 1);
        Op kept = k.laterSameFile ? uploadOp("/f.txt", 1) : uploadOp("/g.txt", 2);
        kept.eid = test_id(0x2f0);
        const Op &first = k.goneFirst ? gone : kept;
        const Op &second = k.goneFirst ? kept : gone;
        c.add_op(first, ids(2, 70));
        c.add_op(second, ids(3, 71));
        open(u, c);
        putData(kept, "newer bytes");

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_EQ(last, 71u) << k.what;
        EXPECT_EQ((bool)err, !k.voided) << k.what << "\n" << out;
        EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), k.voided ? 0u : 1u) << k.what << out;
        EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS, Operation: UPLOAD_FILE"), 1u)
            << k.what << out;
        EXPECT_EQ(hvtest::count_of(out, "Already in the cloud: UPLOAD_FILE of /f.txt (its data "
                                        "is gone, and the later upload 71 of the journals sends "
                                        "the file's newer data)"),
                  k.voided ? 1u : 0u)
            << k.what << out;
        const std::string at = k.laterSameFile ? "/f.txt" : "/g.txt";
        const auto file = srv->store().Find(at);
        ASSERT_TRUE(file) << k.what;
        EXPECT_EQ(file->data, "newer bytes") << k.what;
    }
}

// A new file's upload that a later rename of the file follows is carried by
// that rename, with no PUSHDONE of its own. A newer upload of the file then
// replaced the data the rename would send: the engine retired the rename
// and purged that data, and a kill left the carried upload unsettled. It
// goes with the rename: the newer upload places the file. Only the file's
// next rename, retired, and not one to a temporary name, carries it.
TEST_F(Flush, AnUploadCarriedIntoARetiredRenameGoesWithIt)
{
    enum Rename { kRetired, kPending, kRetiredToTemp, kRetiredOfAnother };
    const struct {
        const char *name;
        Rename rename;
        bool carried;
    } cases[] = {
        {"the file's next rename retired", kRetired, true},
        {"the rename still waiting", kPending, false},
        {"a retired rename to a temporary name", kRetiredToTemp, false},
        {"a retired rename of another file", kRetiredOfAnother, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        startOver();
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        const Op up = uploadOp("/report.txt", 1);
        c.add_op(up, ids(2, 70));
        const char *to = tc.rename == kRetiredToTemp ? "/~WRL0002.tmp" : "/named.txt";
        const Op ren = tc.rename == kRetiredOfAnother ? renameOp("/other.txt", to, 2)
                                                      : renameOp("/report.txt", to, 1);
        const Placed pr = c.add_op(ren, ids(3, 71));
        if (tc.rename != kPending)
            c.add_retired(pr, HV_LOG_RENAME_FILE);
        // The newer version, under the name the rename gave the file.
        Op newer = uploadOp("/named.txt", 1);
        newer.eid = test_id(0x301);
        if (tc.rename != kRetiredOfAnother)
            c.add_op(newer, ids(4, 72));
        open(u, c);
        if (tc.rename != kRetiredOfAnother)
            putData(newer, "newer bytes");
        // The retirement purged the data the rename would have sent.
        if (!tc.carried)
            putData(up, "first bytes");
        if (tc.rename == kRetiredToTemp || tc.rename == kRetiredOfAnother) {
            auto other = srv->store().PutFile(ren.path, "other bytes");
            ASSERT_EQ(other.status, 201);
        }
        srv->ClearRequests();

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        auto at = [&](const char *path) {
            auto n = srv->store().Find(path);
            return n ? n->data : std::string("nothing");
        };
        const bool skipped =
            out.find("Skipping txid 70: the later rename 71 of its file "
                     "/report.txt, which carried it, was retired") != std::string::npos;
        EXPECT_EQ(skipped, tc.carried) << out;
        if (tc.carried) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(last, 72u);
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            EXPECT_EQ(at("/report.txt"), "nothing") << out;
            EXPECT_EQ(at("/named.txt"), "newer bytes") << out;
        } else {
            EXPECT_TRUE(std::regex_search(
                out, std::regex("Status: SUCCESS, Operation: UPLOAD_FILE, [^\n]*DstPath: "
                                "/report.txt, ")))
                << out;
        }
        if (tc.rename == kPending) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(at("/report.txt"), "nothing") << out;
            EXPECT_EQ(at("/named.txt"), "newer bytes") << out;
        }
        if (tc.rename == kRetiredOfAnother)
            EXPECT_EQ(at("/report.txt"), "first bytes") << out;
    }
}

// A save keeping a backup: the file the cloud holds is renamed to a
// temporary name, which the engine keeps in the local namespace under a new
// group id without telling the cloud, and the new data uploaded to the old
// name becomes a new version of the same cloud file. That PUSHDONE's new
// group id is the local copy's: the renames and the delete behind, by the
// cloud's id, go to the cloud file and take it away.
TEST_F(Flush, APushKeptInTheLocalNamespaceGivesNoCloudIdToTheOperationsBehind)
{
    auto f = srv->store().PutFile("/data", "old bytes");
    ASSERT_EQ(f.status, 201);
    const cfs_id_t cloudGid = hvjimage::id_from_text(f.node.id.c_str());
    const cfs_id_t localCopy = test_id(0x777);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op first = uploadOp("/data", 1);
    Placed pf = c.add_op(first, ids(2, 20));
    hvjimage::PushDone pd = hvjimage::pushdone_for(pf, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = first.gid;
    pd.ids[6] = cloudGid;
    pd.req[0] = {"req-2", 201, 0, HV_PUSH_SUCCESS};
    c.add_pushdone(pd);
    // Pushed as an upload into the local namespace: no request went out.
    Placed pb = c.add_op(renameOp("/data", "/data.tmp", 1), ids(3, 21));
    pd = hvjimage::pushdone_for(pb, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = cloudGid;
    pd.ids[6] = localCopy;
    pd.req[0] = {"", 0, 0, HV_PUSH_LNS};
    c.add_pushdone(pd);
    Placed pdel = c.add_op(deleteOp("/data.tmp", localCopy), ids(4, 22));
    pd = hvjimage::pushdone_for(pdel, HV_LOG_DELETE_FILE);
    pd.ids[4] = localCopy;
    pd.req[0] = {"", 0, 0, HV_PUSH_LNS};
    c.add_pushdone(pd);
    const Op second = uploadOp("/data", 2);
    Placed ps = c.add_op(second, ids(5, 23));
    pd = hvjimage::pushdone_for(ps, HV_LOG_UPLOAD_FILE);
    pd.ids[4] = second.gid;
    pd.ids[6] = cloudGid;
    pd.req[0] = {"req-5", 200, 0, HV_PUSH_SUCCESS};
    c.add_pushdone(pd);
    // Unpushed at the kill: the user log's records name the cloud's id.
    Op ren = renameOp("/data", "/b.txt", 2);
    ren.gid = cloudGid;
    u.add_op(ren, ids(24));
    ren = renameOp("/b.txt", "/c.txt", 2);
    ren.gid = cloudGid;
    u.add_op(ren, ids(25));
    u.add_op(deleteOp("/c.txt", cloudGid), ids(26));
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [oid, cerr] = hvrecover::flushClog(false);
    EXPECT_FALSE(cerr) << cerr.Error() << log.text();
    EXPECT_EQ(oid, 23u);
    auto [id, uerr] = hvrecover::flushUlog(oid, false);
    EXPECT_FALSE(uerr) << uerr.Error() << log.text();
    EXPECT_EQ(id, 26u);
    // Every change goes to the cloud file by its id, the delete last.
    const std::string byId = "/api/v1/fs/ids/file/" + f.node.id;
    const std::vector<std::string> made = changes();
    ASSERT_FALSE(made.empty()) << log.text();
    for (const std::string &r : made)
        EXPECT_TRUE(r == "POST " + byId || r == "DELETE " + byId) << r << "\n" << log.text();
    EXPECT_EQ(made.back(), "DELETE " + byId) << log.text();
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: SUCCESS"), 3u) << log.text();
    for (const char *path : {"/data", "/data.tmp", "/b.txt", "/c.txt"})
        EXPECT_FALSE(srv->store().Find(path)) << path << "\n" << log.text();
}

// A flush run again, or after a run that was stopped, meets operations an
// earlier run applied: an upload whose data the post-push step moved under
// the cloud's ids (its id goes on to the operations behind it), a delete of
// an object the cloud no longer has, a rename whose destination holds the
// object. Each counts as done with one INFO line and no result line. An
// operation whose effect is not there stays a failure.
TEST_F(Flush, OperationsAnEarlierRunAppliedCountAsDone)
{
    auto pushed = srv->store().PutFile("/up.txt", "bytes of up");
    auto moved = srv->store().PutFile("/moved-to.txt", "moved");
    auto other = srv->store().PutFile("/other.txt", "other");
    ASSERT_EQ(pushed.status, 201);
    ASSERT_EQ(moved.status, 201);
    ASSERT_EQ(other.status, 201);
    auto cloudId = [](const cloudsrv::Node &n) { return hvjimage::id_from_text(n.id.c_str()); };
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    Op up = uploadOp("/up.txt", 1);  // its data is gone from the transient area
    c.add_op(up, ids(2, 50));
    Op ren = renameOp("/moved-from.txt", "/moved-to.txt", 2);
    ren.gid = cloudId(moved.node);
    c.add_op(ren, ids(3, 51));
    c.add_op(deleteOp("/never.txt", test_id(0x777)), ids(4, 52));
    c.add_op(deleteOp("/up.txt", up.gid), ids(5, 53));  // by the local id
    open(u, c);
    cfs_id_t newEid = hvjimage::id_from_text(pushed.node.entry_id.c_str());
    cfs_id_t cgid = cloudId(pushed.node);
    ASSERT_EQ(hv_eidmap_create_entry(&cgid, &up.eid, &newEid, __FILE_NAME__, __LINE__), 0);
    // A cloud that refuses to move a file onto itself.
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/fs/ids/file/" + moved.node.id, 409, -1));

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 53u);
    const std::string out = log.text();
    for (const std::string &line : std::vector<std::string>{
             "Already in the cloud: UPLOAD_FILE of /up.txt (the store holds its data under the "
             "cloud's ids " +
                 pushed.node.id + "." + pushed.node.entry_id + ")",
             "Already in the cloud: RENAME_FILE of /moved-to.txt (its destination already holds " +
                 moved.node.id + ")",
             std::string(
                 "Already in the cloud: DELETE_FILE of /never.txt (the cloud no longer has ")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The delete behind the upload names the file by the cloud's id.
    EXPECT_EQ(hvtest::count_of(out, "Status: "), 1u) << out;
    EXPECT_NE(out.find("Status: SUCCESS, Operation: DELETE_FILE"), std::string::npos) << out;
    EXPECT_FALSE(srv->store().Find("/up.txt"));

    // Effects that are not there: a rename whose destination holds another
    // object, an upload whose data is nowhere.
    startOver();
    other = srv->store().PutFile("/other.txt", "other");
    ASSERT_EQ(other.status, 201);
    Journal u2(HV_JOURNAL_TYPE_ULOG, 16), c2(HV_JOURNAL_TYPE_CLOG, 64);
    Op ren2 = renameOp("/gone.txt", "/other.txt", 3);
    c2.add_op(ren2, ids(2, 60));
    c2.add_op(uploadOp("/lost.txt", 4), ids(3, 61));
    open(u2, c2);
    hvtest::LogCapture log2(hvlog::SetOutputFd);
    auto [last2, err2] = hvrecover::flushClog(false);
    EXPECT_TRUE(err2);
    EXPECT_EQ(hvtest::count_of(log2.text(), "Status: FAILED"), 2u) << log2.text();
    EXPECT_EQ(hvtest::count_of(log2.text(), "Already in the cloud"), 0u) << log2.text();
}

// A flush run again after one that went on past failures: what the earlier
// run applied counts as done although the operations behind it (which it
// applied too) moved the object on, deleted it or gave it newer data; what
// it did not apply still goes.
TEST_F(Flush, ARunAgainCountsWhatLaterOperationsMovedOnAsDone)
{
    auto cloudId = [](const cloudsrv::Node &n) { return hvjimage::id_from_text(n.id.c_str()); };
    // The store's record of an upload the cloud took: its data under the
    // cloud's ids.
    auto taken = [](const cfs_id_t &cgid, const Op &up, ov_u64 n) {
        const cfs_id_t newEid = test_id(0xe00 + n);
        ASSERT_EQ(hv_eidmap_create_entry(&cgid, &up.eid, &newEid, __FILE_NAME__, __LINE__), 0);
    };
    auto moved = srv->store().PutFile("/c.txt", "moved on");
    auto other = srv->store().PutFile("/b.txt", "took its name");
    auto kept = srv->store().PutFile("/g.txt", "newer");
    ASSERT_EQ(moved.status, 201);
    ASSERT_EQ(other.status, 201);
    ASSERT_EQ(kept.status, 201);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    // A chain whose first name was taken by another file: the first rename
    // now meets that file at its destination.
    Op r1 = renameOp("/a.txt", "/b.txt", 1);
    r1.gid = cloudId(moved.node);
    c.add_op(r1, ids(2, 50));
    Op r2 = renameOp("/b.txt", "/c.txt", 1);
    r2.gid = r1.gid;
    c.add_op(r2, ids(3, 51));
    Op r3 = renameOp("/d.txt", "/b.txt", 2);
    r3.gid = cloudId(other.node);
    c.add_op(r3, ids(4, 52));
    // A file moved, then deleted.
    const Op gone = renameOp("/e.txt", "/f.txt", 3);
    c.add_op(gone, ids(5, 53));
    c.add_op(deleteOp("/f.txt", gone.gid), ids(6, 54));
    // A delete that failed, then the file saved again under its name: the
    // cloud kept the new data as a version of the same file.
    Op first = uploadOp("/g.txt", 4);
    c.add_op(first, ids(7, 55));
    c.add_op(deleteOp("/g.txt", first.gid), ids(8, 56));
    Op again = uploadOp("/g.txt", 5);
    c.add_op(again, ids(9, 57));
    // A temporary file's upload, whose data went to the local namespace.
    Op tmp = uploadOp("/~WRL0001.tmp", 6);
    c.add_op(tmp, ids(10, 58));
    open(u, c);
    taken(cloudId(kept.node), first, 1);
    taken(cloudId(kept.node), again, 2);
    const std::string inLns = paths.lnsPath + "/" + levels(tmp.gid, tmp.eid);
    fs::create_directories(fs::path(inLns).parent_path());
    hvtest::write_file(inLns, "temporary");

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(last, 58u);
    // The moves onto where a file already is are answered as done.
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_EQ(hvtest::count_of(out, "Already in the cloud: "), 7u) << out;
    for (const std::string &line : std::vector<std::string>{
             "Already in the cloud: RENAME_FILE of /b.txt (a later rename moves " + moved.node.id +
                 " on to /c.txt, where the cloud holds it)",
             "Already in the cloud: RENAME_FILE of /f.txt (the cloud no longer has " +
                 idText(gone.gid) + ", which a later delete removes)",
             "Already in the cloud: DELETE_FILE of /g.txt (a later upload, whose data the store "
             "holds under the cloud's ids " +
                 kept.node.id + "." + idText(test_id(0xe02)) + ", keeps the file)",
             "Already in the cloud: UPLOAD_FILE of /~WRL0001.tmp (the store holds its data in "
             "the local namespace at " +
                 inLns + ")"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    auto at = [&](const char *path) {
        auto n = srv->store().Find(path);
        return n ? n->id + " " + n->data : std::string("nothing");
    };
    EXPECT_EQ(at("/c.txt"), moved.node.id + " moved on");
    EXPECT_EQ(at("/b.txt"), other.node.id + " took its name");
    EXPECT_EQ(at("/g.txt"), kept.node.id + " newer");

    // The same journal where the earlier run applied none of it: every
    // operation goes, and those whose effect is nowhere fail.
    startOver();
    moved = srv->store().PutFile("/a.txt", "moved on");
    ASSERT_EQ(moved.status, 201);
    kept = srv->store().PutFile("/g.txt", "older");
    ASSERT_EQ(kept.status, 201);
    Journal u2(HV_JOURNAL_TYPE_ULOG, 16), c2(HV_JOURNAL_TYPE_CLOG, 64);
    r1.gid = r2.gid = cloudId(moved.node);
    c2.add_op(r1, ids(2, 50));
    c2.add_op(r2, ids(3, 51));
    c2.add_op(gone, ids(4, 53));  // never deleted
    c2.add_op(first, ids(5, 55));
    c2.add_op(deleteOp("/g.txt", first.gid), ids(6, 56));
    c2.add_op(again, ids(7, 57));
    c2.add_op(tmp, ids(8, 58));
    open(u2, c2);
    taken(cloudId(kept.node), first, 1);
    putData(again, "saved again");
    hvtest::LogCapture log2(hvlog::SetOutputFd);
    auto [last2, err2] = hvrecover::flushClog(false);
    const std::string out2 = log2.text();
    EXPECT_TRUE(err2) << out2;
    EXPECT_EQ(hvtest::count_of(out2, "Status: FAILED"), 2u) << out2;
    EXPECT_NE(out2.find("Status: FAILED, Operation: RENAME_FILE, Username: alice, OpTime: "
                        "1700000000.000000, LmTime: 0.000000, SrcPath: /e.txt"),
              std::string::npos)
        << out2;
    EXPECT_NE(out2.find("Status: FAILED, Operation: UPLOAD_FILE"), std::string::npos) << out2;
    EXPECT_EQ(at("/c.txt"), moved.node.id + " moved on");
    auto g = srv->store().Find("/g.txt");
    ASSERT_TRUE(g) << out2;
    EXPECT_NE(g->id, kept.node.id);
    EXPECT_EQ(g->data, "saved again");
}

// A flush after -uploadonly, which sent the newest version of each file
// first and left its data under the cloud's ids: the journals' uploads of
// older versions of that file would replace it in the cloud, and one of a
// file a later delete removes (the name now another file's) would become
// that file's newest version. Neither is sent; the rest of the journals is.
TEST_F(Flush, JournalUploadsOlderThanAnUploadOnlyRunsOrDeletedLaterAreNotSent)
{
    auto kept = srv->store().PutFile("/g.txt", "newest");  // what -uploadonly sent
    ASSERT_EQ(kept.status, 201);
    const cfs_id_t cloudGid = hvjimage::id_from_text(kept.node.id.c_str());
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    // Two versions of g.txt, the later one the version -uploadonly sent.
    Op older = uploadOp("/g.txt", 1);
    older.optime = {1700000000, 100000000};
    Op newest = uploadOp("/g.txt", 1);
    newest.eid = test_id(0x2f1);
    newest.optime = {1700000000, 300000000};
    // A file of that name before, deleted: its upload is of no use.
    Op gone = uploadOp("/g.txt", 2);
    gone.optime = {1700000000, 50000000};
    c.add_op(gone, ids(2, 40));
    c.add_op(deleteOp("/g.txt", gone.gid), ids(3, 41));
    c.add_op(older, ids(4, 42));
    c.add_op(newest, ids(5, 43));
    Op other = uploadOp("/h.txt", 3);  // another file: still sent
    c.add_op(other, ids(6, 44));
    open(u, c);
    putData(gone, "deleted file");
    putData(older, "older version");
    putData(other, "h bytes");
    // As -uploadonly's post-push step leaves the version it sent: under the
    // cloud's ids, with its recovery attribute.
    const cfs_id_t sentEid = test_id(0xe01);
    placeSentVersion(cloudGid, sentEid, newest, newest.gid, "newest");
    ASSERT_FALSE(HasFatalFailure());
    srv->ClearRequests();

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(last, 44u);
    for (const std::string &line : std::vector<std::string>{
             "Already in the cloud: UPLOAD_FILE of /g.txt (the journals delete the file " +
                 idText(gone.gid) +
                 " as operation 41, after its upload 40; the cloud holds a newer file there, " +
                 kept.node.id + " of op time 1700000000.3",
             "Already in the cloud: UPLOAD_FILE of /g.txt (a version as new or newer, entry " +
                 idText(newest.eid),
             "Already in the cloud: UPLOAD_FILE of /g.txt (the store holds its data under the "
             "cloud's ids " +
                 kept.node.id + "." + idText(sentEid) + ")"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    auto g = srv->store().Find("/g.txt");
    ASSERT_TRUE(g) << out;
    EXPECT_EQ(g->id, kept.node.id);
    EXPECT_EQ(g->data, "newest");
    auto h = srv->store().Find("/h.txt");
    ASSERT_TRUE(h) << out;
    EXPECT_EQ(h->data, "h bytes");
}

// A run again meets a rename whose file (or folder) the first run renamed
// and then deleted: gone by id and by path, the rename is void when a later
// delete removes the same object, and counts as done. Without such a delete, or with
// one older than the rename, the 404 stays a failure.
TEST_F(Flush, ARenameOfAnObjectALaterDeleteRemovedCountsAsDone)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op ren = renameOp("/na\u00efve.bin", "/NA\u00efVE.BIN", 1);
    c.add_op(ren, ids(2, 50));
    c.add_op(deleteOp("/NA\u00efVE.BIN", ren.gid), ids(3, 51));
    const Op stays = renameOp("/a.txt", "/b.txt", 2);
    c.add_op(deleteOp("/a.txt", stays.gid), ids(4, 52));
    c.add_op(stays, ids(5, 53));
    c.add_op(renameOp("/c.txt", "/d.txt", 3), ids(6, 54));
    // The same for a folder.
    Op dir = renameOp("/Old", "/New", 4);
    dir.type = HV_LOG_RENAME_DIR;
    dir.fid = test_id(0x444);
    c.add_op(dir, ids(7, 55));
    Op rmdir = deleteOp("/New", test_id(0));
    rmdir.type = HV_LOG_DELETE_DIR;
    rmdir.fid = dir.fid;
    c.add_op(rmdir, ids(8, 56));
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_TRUE(err);
    EXPECT_EQ(last, 56u);
    const std::string out = log.text();
    char gid[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&ren.gid, gid);
    EXPECT_NE(out.find("Already in the cloud: RENAME_FILE of /NA\u00efVE.BIN (the cloud no longer "
                       "has " +
                       std::string(gid) + ", which a later delete removes)"),
              std::string::npos)
        << out;
    hv_cfs_id_tostr(&dir.fid, gid);
    EXPECT_NE(out.find("Already in the cloud: RENAME_FOLDER of /New (the cloud no longer has " +
                       std::string(gid) + ", which a later delete removes)"),
              std::string::npos)
        << out;
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 2u) << out;
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED, Operation: RENAME_FILE"), 2u) << out;
    EXPECT_EQ(out.find("SrcPath: /na\u00efve.bin"), std::string::npos) << out;
    EXPECT_EQ(hvtest::count_of(out, "Already in the cloud"), 5u) << out;
}

// A client that renames an open file gives it a new group id in the store,
// which the rename record carries and the operations behind name it by: a
// save keeping a backup (the file renamed to the backup's name), and then
// the backup deleted by that id. The delete reaches the file the cloud holds
// (sent by the new id, the cloud has no such file and the backup stayed).
TEST_F(Flush, OperationsByTheIdARenameGaveTheFileReachIt)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op up = uploadOp("/notes", 1);
    c.add_op(up, ids(2, 50));
    Op backup = renameOp("/notes", "/~$notes", 1);
    backup.ngid = test_id(0x777);
    c.add_op(backup, ids(3, 51));
    c.add_op(deleteOp("/~$notes", backup.ngid), ids(4, 52));
    open(u, c);
    putData(up, "old bytes");

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(last, 52u);
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_EQ(hvtest::count_of(out, "Already in the cloud"), 0u) << out;
    for (const char *gone : {"/notes", "/~$notes"})
        EXPECT_FALSE(srv->store().Find(gone)) << gone << "\n" << out;
}

// A file renamed onto a name another file holds in the cloud, in another
// letter case: a file the cloud got from an operation behind the rename (an
// upload run sent the file made again under that name; a run again moves a
// file back along its rename chain and meets the name a later file took).
// When a later rename of the journals moves the file on by its id, or a
// later delete removes it, the file is never seen at that name: the rename
// counts as done and the other file keeps its name and data. Without such a
// later operation of the same file the refusal stays a failure.
TEST_F(Flush, ARenameOntoANameAnotherFileHoldsIsVoidWhenTheFileMovesOnOrGoes)
{
    enum Later { None, Rename, Delete, DeleteOfAnother };
    const struct {
        const char *what;
        Later later;
    } cases[] = {
        {"moved on", Rename},
        {"deleted", Delete},
        {"nothing later", None},
        {"another file deleted", DeleteOfAnother},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        startOver();
        auto mine = srv->store().PutFile("/a.txt", "mine");
        auto other = srv->store().PutFile("/R\u00e9SUm\u00e9.xlsx", "the other file");
        ASSERT_EQ(mine.status, 201);
        ASSERT_EQ(other.status, 201);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op ren = renameOp("/a.txt", "/r\u00e9sUm\u00e9.xlsx", 1);
        ren.gid = hvjimage::id_from_text(mine.node.id.c_str());
        c.add_op(ren, ids(2, 50));
        if (tc.later == Rename) {
            Op on = renameOp("/r\u00e9sUm\u00e9.xlsx", "/b.txt", 1);
            on.gid = ren.gid;
            c.add_op(on, ids(3, 51));
        } else if (tc.later == Delete) {
            c.add_op(deleteOp("/r\u00e9sUm\u00e9.xlsx", ren.gid), ids(3, 51));
        } else if (tc.later == DeleteOfAnother) {
            c.add_op(deleteOp("/gone.txt", test_id(0x777)), ids(3, 51));
        }
        open(u, c);

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_EQ(last, tc.later == None ? 50u : 51u);
        auto o = srv->store().Find("/R\u00e9SUm\u00e9.xlsx");
        ASSERT_TRUE(o) << out;
        EXPECT_EQ(o->id, other.node.id);
        EXPECT_EQ(o->data, "the other file");
        const std::string done = "Already in the cloud: RENAME_FILE of /r\u00e9sUm\u00e9.xlsx "
                                 "(its destination holds another file, " +
                                 other.node.id + ", and ";
        if (tc.later == None || tc.later == DeleteOfAnother) {
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED, Operation: RENAME_FILE"), 1u) << out;
            EXPECT_EQ(out.find(done), std::string::npos) << out;
            auto m = srv->store().Find("/a.txt");
            ASSERT_TRUE(m) << out;
            EXPECT_EQ(m->id, mine.node.id);
            continue;
        }
        EXPECT_FALSE(err) << err.Error() << out;
        EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
        if (tc.later == Rename) {
            EXPECT_NE(out.find(done + "a later rename moves " + mine.node.id + " on to /b.txt)"),
                      std::string::npos)
                << out;
            auto m = srv->store().Find("/b.txt");
            ASSERT_TRUE(m) << out;
            EXPECT_EQ(m->id, mine.node.id);
            EXPECT_EQ(m->data, "mine");
        } else {
            EXPECT_NE(out.find(done + "the later delete 51 removes " + mine.node.id + ")"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("Status: SUCCESS, Operation: DELETE_FILE"), std::string::npos)
                << out;
            EXPECT_FALSE(srv->store().Find("/b.txt"));
        }
        EXPECT_FALSE(srv->store().Find("/a.txt")) << out;
    }
}

// A rename of a file the cloud never had (its uploads were not sent: the
// journals delete it later, and an upload run gave its name to a file made
// after it, in another letter case): the cloud knows no file by its id, and
// the move by its source path would take the file made after it, whose
// version the store moved under the cloud's ids, and the delete behind
// would remove that file. The move by path leaves a file alone that the
// store knows as another one; the rename counts as done, for a later delete
// removes its file. A file at the source that the store knows as this one,
// or does not know, is still moved by its path.
TEST_F(Flush, AMoveByPathTakesNoFileTheStoreKnowsAsAnother)
{
    enum Known { AsAnother, AsThisOne, NotAtAll };
    const struct {
        const char *what;
        Known known;
    } cases[] = {
        {"another file", AsAnother},
        {"this file", AsThisOne},
        {"no file known", NotAtAll},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        startOver();
        auto there = srv->store().PutFile("/R\u00e9sum\u00e9.DOCX", "made after");
        ASSERT_EQ(there.status, 201);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        const Op ren = renameOp("/r\u00e9sum\u00e9.docx", "/kept.docx", 1);
        c.add_op(ren, ids(2, 50));
        c.add_op(deleteOp("/kept.docx", ren.gid), ids(3, 51));
        open(u, c);
        if (tc.known != NotAtAll) {
            // As the post-push step of the upload run left the version it
            // sent: under the cloud's ids, with its recovery attribute.
            const Op made = uploadOp("/R\u00e9sum\u00e9.DOCX", 2);
            placeSentVersion(hvjimage::id_from_text(there.node.id.c_str()),
                             hvjimage::id_from_text(there.node.entry_id.c_str()), made,
                             tc.known == AsAnother ? made.gid : ren.gid, "made after");
            ASSERT_FALSE(HasFatalFailure());
        }

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_FALSE(err) << err.Error() << out;
        EXPECT_EQ(last, 51u);
        EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
        EXPECT_FALSE(srv->store().Find("/kept.docx")) << out;
        const std::string left = "the cloud file " + there.node.id +
                                 " at the source is another file of the store, not moved by "
                                 "its path";
        if (tc.known == AsAnother) {
            EXPECT_NE(out.find(left), std::string::npos) << out;
            EXPECT_NE(out.find("Already in the cloud: RENAME_FILE of /kept.docx (the cloud no "
                               "longer has " +
                               idText(ren.gid) + ", which a later delete removes)"),
                      std::string::npos)
                << out;
            auto n = srv->store().Find("/R\u00e9sum\u00e9.DOCX");
            ASSERT_TRUE(n) << out;
            EXPECT_EQ(n->id, there.node.id);
            EXPECT_EQ(n->data, "made after");
        } else {
            EXPECT_EQ(out.find(left), std::string::npos) << out;
            EXPECT_NE(out.find("Status: SUCCESS, Operation: RENAME_FILE"), std::string::npos)
                << out;
            EXPECT_NE(out.find("Status: SUCCESS, Operation: DELETE_FILE"), std::string::npos)
                << out;
            EXPECT_FALSE(srv->store().Find("/R\u00e9sum\u00e9.DOCX")) << out;
        }
    }
}

// A cloud file renamed, then renamed to a temporary name (a backup a save
// keeps), and the temporary file removed: the second rename takes the file
// out of the cloud, as the engine pushes it (a delete; the copy stays
// local), and the removal of the temporary name is local. Moved instead,
// the file would stay in the cloud under the temporary name. A run again
// counts both renames as done: the first one's 404 comes from the file
// having left the cloud after it.
TEST_F(Flush, ARenameToATemporaryNameTakesTheFileOutOfTheCloud)
{
    auto f = srv->store().PutFile("/draft.docx", "saved bytes");
    ASSERT_EQ(f.status, 201);
    const cfs_id_t gid = hvjimage::id_from_text(f.node.id.c_str());
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    Op first = renameOp("/draft.docx", "/notes.docx", 1);
    first.gid = gid;
    c.add_op(first, ids(2, 49));
    Op ren = renameOp("/notes.docx", "/~WRL0001.tmp", 2);
    ren.gid = gid;
    c.add_op(ren, ids(3, 50));
    c.add_op(deleteOp("/~WRL0001.tmp", test_id(0x777)), ids(4, 51));
    open(u, c);

    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        const size_t before = srv->Requests().size();
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        EXPECT_FALSE(err) << err.Error() << log.text();
        EXPECT_EQ(last, 51u);
        for (const char *gone : {"/draft.docx", "/notes.docx", "/~WRL0001.tmp"})
            EXPECT_FALSE(srv->store().Find(gone)) << gone << "\n" << log.text();
        bool deleted = false;
        const auto all = srv->Requests();
        for (size_t i = before; i < all.size(); i++)
            deleted |=
                all[i].method == "DELETE" && all[i].path == "/api/v1/fs/ids/file/" + f.node.id;
        EXPECT_TRUE(deleted) << log.text();
        EXPECT_EQ(hvtest::count_of(log.text(), "Status: FAILED"), 0u) << log.text();
    }
}

// File renames the engine pushes as uploads, for the cloud never had the
// file: a new file whose upload the engine released for the rename to carry
// (behind the released point only the renames are left), renamed on after;
// and a file saved through a temporary name, whose upload went to the local
// namespace. The cloud answers each move 404 by id and by path; the flush
// sends the data to the rename's destination instead, and the rename behind
// goes by the id the cloud gave the file. A run again (a new process: no
// ids known) counts them as done and sends nothing again. A rename whose
// data the store does not hold stays a failure.
TEST_F(Flush, ARenameOfAFileTheCloudNeverHadSendsItsData)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op carried = renameOp("/new.txt", "/named.txt", 1);
    c.add_op(carried, ids(2, 50));
    c.add_op(renameOp("/named.txt", "/final.txt", 1), ids(3, 51));
    // Two versions of the temporary file, the second the one renamed.
    Op tmp1 = uploadOp("/~WRL0001.tmp", 2);
    tmp1.eid = test_id(0x2a2);
    c.add_op(tmp1, ids(4, 52));
    const Op tmp = uploadOp("/~WRL0001.tmp", 2);
    c.add_op(tmp, ids(5, 53));
    c.add_op(renameOp("/~WRL0001.tmp", "/report.docx", 2), ids(6, 54));
    open(u, c);
    putData(carried, "carried bytes");
    putData(tmp1, "first draft");
    putData(tmp, "saved bytes");
    // The engine's recovery attribute, which the data keeps wherever it
    // moves: a run again knows the version the rename sent as the file's
    // newest.
    const std::string xattr = R"({"operation":"UPLOAD_FILE","optime":1700000000,)"
                              R"("lmtime":1700000000,"username":"alice","version":"2",)"
                              R"("path":"/~WRL0001.tmp","gid":")" +
                              idText(tmp.gid) + R"(","eid":")" + idText(tmp.eid) + R"("})";
    const std::string tmpData = paths.transientPath + "/" + levels(tmp.gid, tmp.eid);
    ASSERT_EQ(
        setxattr(tmpData.c_str(), hvrecinfo::kRecoveryXattrName, xattr.data(), xattr.size(), 0), 0)
        << strerror(errno);

    auto at = [&](const char *path) {
        auto n = srv->store().Find(path);
        return n ? n->data : std::string("nothing");
    };
    std::string finalId;
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        // A run again is a new process: no ids known, the store read anew.
        hvrecover::outxid = 0;
        hvrecover::trackers.Clear();
        hvrecover::findJournalOperations();
        const size_t before = changes().size();
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_FALSE(err) << err.Error() << out;
        EXPECT_EQ(last, 54u);
        EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
        EXPECT_EQ(at("/final.txt"), "carried bytes") << out;
        EXPECT_EQ(at("/report.docx"), "saved bytes") << out;
        for (const char *gone : {"/new.txt", "/named.txt", "/~WRL0001.tmp"})
            EXPECT_FALSE(srv->store().Find(gone)) << gone << "\n" << out;
        auto f = srv->store().Find("/final.txt");
        ASSERT_TRUE(f);
        const std::vector<std::string> sent = changes();
        size_t uploads = 0;
        for (size_t i = before; i < sent.size(); i++)
            uploads += sent[i].find("/fs-content/") != std::string::npos;
        if (run == 1) {
            finalId = f->id;
            EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS, Operation: UPLOAD_FILE"), 4u) << out;
            EXPECT_NE(out.find("Status: SUCCESS, Operation: RENAME_FILE"), std::string::npos)
                << out;
            EXPECT_GE(uploads, 2u) << out;
        } else {
            EXPECT_EQ(f->id, finalId);
            EXPECT_EQ(uploads, 0u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Already in the cloud: UPLOAD_FILE"), 4u) << out;
        }
    }

    startOver();
    Journal u2(HV_JOURNAL_TYPE_ULOG, 16), c2(HV_JOURNAL_TYPE_CLOG, 64);
    c2.add_op(renameOp("/nowhere.txt", "/named.txt", 3), ids(2, 60));
    open(u2, c2);
    hvtest::LogCapture log2(hvlog::SetOutputFd);
    auto [last2, err2] = hvrecover::flushClog(false);
    EXPECT_TRUE(err2) << log2.text();
    EXPECT_EQ(last2, 60u);
    EXPECT_NE(log2.text().find("Status: FAILED, Operation: RENAME_FILE"), std::string::npos)
        << log2.text();
}

// The engine carried a new file's upload and renames into its last rename,
// pushed as an upload to that rename's destination, and was killed after the
// cloud took it and before its push-done: nothing in the journals says the
// file reached the cloud. The copy the cloud holds at the end of the renames,
// with the bytes of the file's last upload, is the file: the earlier rename
// (of a name the cloud never had) and the upload count as done, nothing is
// sent again, and the renames behind move the cloud's copy along its chain
// and back. A copy of other bytes there, or an empty file's, is no evidence:
// the upload goes as before, and the rename onto the name that copy holds is
// refused.
TEST_F(Flush, AnUploadALaterRenameCarriedIntoTheCloudIsNotSentAgain)
{
    const struct {
        const char *name;
        std::string local, cloud;
        bool carried;
    } cases[] = {
        {"the same bytes", "carried bytes", "carried bytes", true},
        {"other bytes", "carried bytes", "other bytes!!", false},
        {"an empty file", "", "", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        startOver();
        auto engineCopy = srv->store().PutFile("/final.txt", k.cloud);
        ASSERT_EQ(engineCopy.status, 201);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op first = renameOp("/new.txt", "/named.txt", 1);
        first.eid = test_id(0x2a1);  // a version a later upload replaced
        c.add_op(first, ids(2, 40));
        const Op up = uploadOp("/named.txt", 1);
        c.add_op(up, ids(3, 41));
        c.add_op(renameOp("/named.txt", "/moved.txt", 1), ids(4, 42));
        c.add_op(renameOp("/moved.txt", "/final.txt", 1), ids(5, 43));
        open(u, c);
        putData(up, k.local);

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_EQ(last, 43u);
        size_t uploads = 0;
        for (const std::string &sent : changes())
            uploads += sent.find("/fs-content/") != std::string::npos;
        auto f = srv->store().Find("/final.txt");
        ASSERT_TRUE(f) << out;
        if (k.carried) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(uploads, 0u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Already in the cloud"), 2u) << out;
            EXPECT_EQ(f->id, engineCopy.node.id);
            EXPECT_EQ(f->data, k.local);
            for (const char *gone : {"/new.txt", "/named.txt", "/moved.txt"})
                EXPECT_FALSE(srv->store().Find(gone)) << gone << "\n" << out;
        } else {
            EXPECT_TRUE(err) << out;
            EXPECT_GE(uploads, 1u) << out;
            EXPECT_EQ(f->id, engineCopy.node.id);
            auto sent = srv->store().Find("/moved.txt");
            ASSERT_TRUE(sent) << out;
            EXPECT_EQ(sent->data, k.local);
            EXPECT_NE(out.find("Status: FAILED, Operation: RENAME_FILE, Username: alice, OpTime: "
                               "1700000000.000000, LmTime: 0.000000, SrcPath: /moved.txt"),
                      std::string::npos)
                << out;
        }
    }
}

// A flush after an upload run (-uploadonly), which sent the file as it is
// now: its newest version under its last name. The journals' older upload
// of the file under its first name counts as done (sent, it would make a
// second file there, and the rename behind it would then meet the walked
// file at its destination), and the operations behind it name the file the
// cloud holds by the id the upload run got. The newest version is known by
// the journals' order, whatever the versions' times say.
TEST_F(Flush, AnUploadOlderThanWhatAnUploadRunSentCountsAsDone)
{
    auto walked = srv->store().PutFile("/notes.xlsx", "newest");
    ASSERT_EQ(walked.status, 201);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op first = uploadOp("/R\u00e9sum\u00e9.xlsx", 1);
    c.add_op(first, ids(2, 50));
    c.add_op(renameOp("/R\u00e9sum\u00e9.xlsx", "/notes.xlsx", 1), ids(3, 51));
    Op last = uploadOp("/notes.xlsx", 1);
    last.eid = test_id(0x333);
    last.optime = {1699999900, 0};
    c.add_op(last, ids(4, 52));
    open(u, c);
    putData(first, "first");
    // What the upload run left: the newest version's data under the cloud's
    // ids, with the recovery attribute that names it in the store.
    placeSentVersion(hvjimage::id_from_text(walked.node.id.c_str()),
                     hvjimage::id_from_text(walked.node.entry_id.c_str()), last, last.gid, "newest",
                     R"("optime":1699999900,"lmtime":1699999900)");
    ASSERT_FALSE(HasFatalFailure());

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [lastId, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(lastId, 52u);
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_NE(out.find("Already in the cloud: UPLOAD_FILE of /R\u00e9sum\u00e9.xlsx (a version "
                       "as new or newer, entry " +
                       idText(last.eid)),
              std::string::npos)
        << out;
    EXPECT_FALSE(srv->store().Find("/R\u00e9sum\u00e9.xlsx")) << out;
    auto n = srv->store().Find("/notes.xlsx");
    ASSERT_TRUE(n) << out;
    EXPECT_EQ(n->id, walked.node.id);
    EXPECT_EQ(n->data, "newest");
    for (const std::string &sent : changes())
        EXPECT_EQ(sent.find("/fs-content/"), std::string::npos) << sent << "\n" << out;
}

// A flush after an upload run, of a save through a temporary file the cloud
// never had: the rename onto the file's name, which the engine pushes as an
// upload of the saved data, and then a write to the saved file, which the
// upload run sent as the file's newest version. The rename counts as done
// (sent, the saved data would become the newest version and the later
// upload, found under the cloud's ids, would count as done), and nothing is
// sent.
TEST_F(Flush, ARenameCarryingDataOlderThanWhatAnUploadRunSentCountsAsDone)
{
    auto walked = srv->store().PutFile("/report.docx", "written after the save");
    ASSERT_EQ(walked.status, 201);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op tmp = uploadOp("/~WRL0001.tmp", 2);
    c.add_op(tmp, ids(2, 50));
    c.add_op(renameOp("/~WRL0001.tmp", "/report.docx", 2), ids(3, 51));
    Op last = uploadOp("/report.docx", 2);
    last.eid = test_id(0x333);
    c.add_op(last, ids(4, 52));
    open(u, c);
    putData(tmp, "saved bytes");
    // What the upload run left: the newest version's data under the cloud's
    // ids, with the recovery attribute that names it in the store.
    placeSentVersion(hvjimage::id_from_text(walked.node.id.c_str()),
                     hvjimage::id_from_text(walked.node.entry_id.c_str()), last, last.gid,
                     "written after the save", R"("optime":1700000000,"lmtime":1700000000)");
    ASSERT_FALSE(HasFatalFailure());

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [lastId, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(lastId, 52u);
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_NE(out.find("Already in the cloud: UPLOAD_FILE of /report.docx (a version as new or "
                       "newer, entry " +
                       idText(last.eid)),
              std::string::npos)
        << out;
    auto n = srv->store().Find("/report.docx");
    ASSERT_TRUE(n) << out;
    EXPECT_EQ(n->id, walked.node.id);
    EXPECT_EQ(n->data, "written after the save");
    EXPECT_FALSE(srv->store().Find("/~WRL0001.tmp")) << out;
    for (const std::string &sent : changes())
        EXPECT_EQ(sent.find("/fs-content/"), std::string::npos) << sent << "\n" << out;
}

// A run again meets the creation of a folder whose parent a later rename
// of the journals moved: the earlier run made both and moved the parent, so
// nothing is at the creation's path and the folder is found below the
// parent's new name; it counts as done, as one whose own later rename moved
// it does.
TEST_F(Flush, AFolderMadeInAFolderALaterRenameMovedCountsAsDone)
{
    ASSERT_EQ(srv->store().MakeFolder("/New").status, 201);
    ASSERT_EQ(srv->store().MakeFolder("/New/Sub").status, 201);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    const Op parent = folderOp("/Old");
    c.add_op(parent, ids(2, 50));
    Op sub = folderOp("/Old/Sub");
    sub.fid = test_id(0x901);
    sub.pfid = parent.fid;
    c.add_op(sub, ids(3, 51));
    Op ren = renameOp("/Old", "/New", 1);
    ren.type = HV_LOG_RENAME_DIR;
    ren.fid = parent.fid;
    c.add_op(ren, ids(4, 52));
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    const std::string out = log.text();
    EXPECT_FALSE(err) << err.Error() << out;
    EXPECT_EQ(last, 52u);
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
    EXPECT_NE(out.find("Already in the cloud: CREATE_FOLDER of /Old/Sub (a later rename moves it "
                       "to /New/Sub, where the cloud holds it as"),
              std::string::npos)
        << out;
    EXPECT_FALSE(srv->store().Find("/Old")) << out;
}

// A run again meets the creation of a folder inside a folder the engine had
// pushed, both of which the first run deleted after it made the new one: the
// cloud has no folder to make it in (404). A later delete of the journals
// that removes the folder, or the folder it is made in, makes the creation
// count as done, and the deletes behind it find nothing to remove. Without
// such a delete the 404 stays a failure.
TEST_F(Flush, AFolderMadeWhereALaterDeleteRemovedItsFolderCountsAsDone)
{
    const struct Case {
        const char *name;
        bool deletesItself;
        bool deletesItsFolder;
    } cases[] = {
        {"the folder and then the one it is in deleted later", true, true},
        {"only the folder it is in deleted later", false, true},
        {"only the folder itself deleted later", true, false},
        {"no later delete: the folder it is in went elsewhere", false, false},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            startOver();
        first = false;
        // The engine pushed the outer folder: the records name it by the
        // cloud's id.
        auto sub = srv->store().MakeFolder("/Sub");
        ASSERT_EQ(sub.status, 201);
        const cfs_id_t subFid = hvjimage::id_from_text(sub.node.id.c_str());

        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op mk = folderOp("/Sub/Old");
        mk.pfid = subFid;
        c.add_op(mk, ids(2, 50));
        if (k.deletesItself) {
            Op rm = folderOp("/Sub/Old", HV_LOG_DELETE_DIR);
            rm.pfid = subFid;
            c.add_op(rm, ids(3, 51));
        }
        if (k.deletesItsFolder) {
            Op rm = folderOp("/Sub", HV_LOG_DELETE_DIR);
            rm.fid = subFid;
            c.add_op(rm, ids(4, 52));
        }
        open(u, c);
        const ov_u64 lastId = k.deletesItsFolder ? 52u : k.deletesItself ? 51u : 50u;

        for (int run = 1; run <= 2; run++) {
            SCOPED_TRACE(run);
            // A run again is a new process: no ids known, the store read anew.
            hvrecover::outxid = 0;
            hvrecover::trackers.Clear();
            hvrecover::findJournalOperations();
            if (run == 2 && !k.deletesItsFolder)
                ASSERT_EQ(srv->store().Remove(sub.node.id, true), 200);
            const size_t before = changes().size();
            hvtest::LogCapture log(hvlog::SetOutputFd);
            auto [last, err] = hvrecover::flushClog(false);
            const std::string out = log.text();
            EXPECT_EQ(last, lastId) << out;
            const bool kept = run == 1 && !k.deletesItself && !k.deletesItsFolder;
            EXPECT_EQ(srv->store().Find("/Sub/Old").has_value(), kept) << out;
            if (run == 1) {
                EXPECT_FALSE(err) << err.Error() << out;
                EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
                continue;
            }
            const std::vector<std::string> sent = changes();
            EXPECT_EQ(
                std::count(sent.begin() + (long)before, sent.end(), "POST /api/v1/fs/Sub/Old"), 1)
                << out;
            if (!k.deletesItself && !k.deletesItsFolder) {
                EXPECT_TRUE(err) << out;
                EXPECT_NE(out.find("Status: FAILED, Operation: CREATE_FOLDER"), std::string::npos)
                    << out;
                continue;
            }
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            const std::string whose =
                k.deletesItself ? "51 removes it)" : "52 removes that folder " + sub.node.id + ")";
            EXPECT_NE(out.find("Already in the cloud: CREATE_FOLDER of /Sub/Old (the cloud has no "
                               "folder to make it in, and the later delete " +
                               whose),
                      std::string::npos)
                << out;
        }
    }
}

// A file renamed into a folder the cloud never made (it refused the
// creation, which the engine then gave up, or refuses its replay now) has
// no folder to go to there, and a later rename of the file moves it out
// again: the renames into the folder are carried forward into that later
// one, which moves the file by its id from where the cloud still holds it.
// Each operation is sent at most once. Without a later rename the rename
// into the folder is given up, as the engine gives it up (it keeps the
// folder out of the cloud with what is in it): nothing is sent, and the
// cloud keeps the file where it was.
TEST_F(Flush, RenamesIntoAFolderTheCloudNeverMadeAreCarriedIntoTheRenameOut)
{
    const struct Case {
        const char *name;
        bool refusedByEngine;  // else the replay's creation is refused
        bool movedOut;
    } cases[] = {
        {"creation refused by the engine's push", true, true},
        {"creation refused by the replay", false, true},
        {"no rename moves the file out", true, false},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            startOver();
        first = false;
        auto keep = srv->store().MakeFolder("/Keep");
        ASSERT_EQ(keep.status, 201);
        auto file = srv->store().PutFile("/Keep/f.bin", "file bytes");
        ASSERT_EQ(file.status, 201);
        const cfs_id_t keepFid = hvjimage::id_from_text(keep.node.id.c_str());
        const cfs_id_t gid = hvjimage::id_from_text(file.node.id.c_str());

        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op mk = folderOp("/Keep/D");
        mk.pfid = keepFid;
        Placed pmk = c.add_op(mk, ids(2, 30));
        auto rename = [&](const char *from, const char *to, const cfs_id_t &spfid,
                          const cfs_id_t &dpfid, ov_u64 txid) {
            Op r = renameOp(from, to, 1);
            r.gid = gid;
            r.pfid = spfid;
            r.dpfid = dpfid;
            c.add_op(r, ids(txid, 28 + 2 * txid));
        };
        rename("/Keep/f.bin", "/Keep/D/x.bin", keepFid, mk.fid, 3);
        if (k.movedOut) {
            rename("/Keep/D/x.bin", "/Keep/D/y.bin", mk.fid, mk.fid, 4);
            rename("/Keep/D/y.bin", "/Keep/z.bin", mk.fid, keepFid, 5);
        }
        if (k.refusedByEngine) {
            hvjimage::PushDone pd;
            pd.txid = pmk.txid;
            pd.otxid = pmk.otxid;
            pd.ptyp = HV_LOG_CREATE_DIR;
            pd.ids[0] = keepFid;
            pd.ids[4] = mk.fid;  // no new id: the cloud made nothing
            pd.req[0] = {"refused-request", 403, 0, 0x5000};
            c.add_pushdone(pd);
        }
        open(u, c);
        if (!k.refusedByEngine)
            failNext("POST", "/api/v1/fs/Keep/D", 403);

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        EXPECT_EQ(last, k.movedOut ? 38u : 34u) << out;
        const std::vector<std::string> sent = changes();
        const std::string move = "POST /api/v1/fs/ids/file/" + file.node.id;
        if (!k.movedOut) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Carried forward:"), 0u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            EXPECT_NE(out.find("Given up: RENAME_FILE of /Keep/D/x.bin (the cloud never made its "
                               "folder"),
                      std::string::npos)
                << out;
            EXPECT_EQ(std::count(sent.begin(), sent.end(), move), 0) << out;
            auto f = srv->store().Find("/Keep/f.bin");
            ASSERT_TRUE(f) << out;
            EXPECT_EQ(f->id, file.node.id);
            continue;
        }
        EXPECT_EQ(hvtest::count_of(out, "Carried forward: RENAME_FILE"), 2u) << out;
        EXPECT_NE(out.find("Carried forward: RENAME_FILE of /Keep/f.bin to /Keep/D/x.bin"),
                  std::string::npos)
            << out;
        EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS, Operation: RENAME_FILE"), 1u) << out;
        // The rename out moves the file from where the cloud holds it.
        EXPECT_NE(out.find("SrcPath: /Keep/f.bin, DstPath: /Keep/z.bin"), std::string::npos) << out;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), move), 1) << out;
        auto z = srv->store().Find("/Keep/z.bin");
        ASSERT_TRUE(z) << out;
        EXPECT_EQ(z->data, "file bytes");
        EXPECT_EQ(z->id, file.node.id);
        EXPECT_FALSE(srv->store().Find("/Keep/f.bin")) << out;
        if (k.refusedByEngine) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
        } else {
            // The creation's own failure stands.
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 1u) << out;
            EXPECT_NE(out.find("Status: FAILED, Operation: CREATE_FOLDER"), std::string::npos)
                << out;
        }
    }
}

// A new file made in a folder the cloud never made has no folder to be
// uploaded into there, and a later rename of the file moves it out again:
// its upload is carried forward into that rename, which sends the data to
// its destination as an upload, as for any file the cloud never had. The
// data is sent once. Without a later rename the upload is given up, as the
// engine keeps the folder out of the cloud with what is in it, and so is
// the creation of a folder in it, with what goes into that folder. New data
// of a file the cloud holds (moved into the folder by a rename carried
// forward) is sent, and its failure stands: the rename out moves the
// cloud's file by its id, and would leave the new data behind.
TEST_F(Flush, AnUploadIntoAFolderTheCloudNeverMadeIsCarriedIntoTheRenameOut)
{
    const struct Case {
        const char *name;
        bool refusedByEngine;  // else the replay's creation is refused
        bool movedOut;
        bool cloudFile;    // new data of a file the cloud holds, moved in first
        bool inSubfolder;  // the upload goes into a folder made in that folder
    } cases[] = {
        {"creation refused by the engine's push", true, true, false, false},
        {"creation refused by the replay", false, true, false, false},
        {"no rename moves the file out", true, false, false, false},
        {"no rename moves it out of a folder made there", true, false, false, true},
        {"new data of a file the cloud holds", true, true, true, false},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            startOver();
        first = false;
        auto keep = srv->store().MakeFolder("/Keep");
        ASSERT_EQ(keep.status, 201);
        auto old = srv->store().PutFile("/Keep/f.bin", "old bytes");
        ASSERT_EQ(old.status, 201);
        const cfs_id_t keepFid = hvjimage::id_from_text(keep.node.id.c_str());

        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        Op mk = folderOp("/Keep/D");
        mk.pfid = keepFid;
        Placed pmk = c.add_op(mk, ids(2, 30));
        Op up = uploadOp("/Keep/D/n.bin", 7);
        up.pfid = mk.fid;
        if (k.inSubfolder) {
            Op sub = folderOp("/Keep/D/E");
            sub.fid = test_id(0x901);
            sub.pfid = mk.fid;
            c.add_op(sub, ids(3, 31));
            up.path = "/Keep/D/E/n.bin";
            up.pfid = sub.fid;
        }
        if (k.cloudFile) {
            up.gid = hvjimage::id_from_text(old.node.id.c_str());
            Op in = renameOp("/Keep/f.bin", "/Keep/D/n.bin", 7);
            in.gid = up.gid;
            in.eid = test_id(0x2a7);
            in.pfid = keepFid;
            in.dpfid = mk.fid;
            c.add_op(in, ids(3, 31));
        }
        c.add_op(up, ids(4, 32));
        if (k.movedOut) {
            Op out = renameOp("/Keep/D/n.bin", "/Keep/z.bin", 7);
            out.gid = up.gid;
            out.pfid = mk.fid;
            out.dpfid = keepFid;
            c.add_op(out, ids(5, 33));
        }
        if (k.refusedByEngine) {
            hvjimage::PushDone pd;
            pd.txid = pmk.txid;
            pd.otxid = pmk.otxid;
            pd.ptyp = HV_LOG_CREATE_DIR;
            pd.ids[0] = keepFid;
            pd.ids[4] = mk.fid;  // no new id: the cloud made nothing
            pd.req[0] = {"refused-request", 403, 0, 0x5000};
            c.add_pushdone(pd);
        }
        open(u, c);
        putData(up, "new bytes");
        if (!k.refusedByEngine)
            failNext("POST", "/api/v1/fs/Keep/D", 403);

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        const std::string out = log.text();
        size_t uploads = 0;
        for (const std::string &sent : changes())
            uploads += sent.find("/fs-content/") != std::string::npos;
        if (!k.movedOut) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Carried forward: UPLOAD_FILE"), 0u) << out;
            EXPECT_NE(out.find("Given up: UPLOAD_FILE of " + up.path +
                               " (the cloud never made its folder"),
                      std::string::npos)
                << out;
            EXPECT_EQ(hvtest::count_of(out, "Given up: CREATE_FOLDER of /Keep/D/E"),
                      k.inSubfolder ? 1u : 0u)
                << out;
            EXPECT_TRUE(changes().empty()) << out;
            continue;
        }
        if (k.cloudFile) {
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(hvtest::count_of(out, "Carried forward: UPLOAD_FILE"), 0u) << out;
            EXPECT_NE(out.find("Status: FAILED, Operation: UPLOAD_FILE"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(last, 33u) << out;
        EXPECT_EQ(hvtest::count_of(out, "Carried forward: UPLOAD_FILE"), 1u) << out;
        EXPECT_NE(out.find("to /Keep/D/n.bin (the cloud never made its folder"), std::string::npos)
            << out;
        EXPECT_EQ(uploads, 1u) << out;
        auto z = srv->store().Find("/Keep/z.bin");
        ASSERT_TRUE(z) << out;
        EXPECT_EQ(z->data, "new bytes");
        EXPECT_NE(z->id, old.node.id);
        auto f = srv->store().Find("/Keep/f.bin");
        ASSERT_TRUE(f) << out;
        EXPECT_EQ(f->data, "old bytes");
        if (k.refusedByEngine) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
        } else {
            // The creation's own failure stands.
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 1u) << out;
            EXPECT_NE(out.find("Status: FAILED, Operation: CREATE_FOLDER"), std::string::npos)
                << out;
        }
    }
}

TEST_F(Flush, CloudLogWithNothingUnpushed)
{
    struct Case {
        const char *name;
        std::function<void(Journal &)> fill;
        const char *info;
        ov_u64 last;  // the youngest operation held: the user-log flush's bound
    };
    const std::vector<Case> cases = {
        {"every operation pushed",
         [](Journal &c) {
             Placed a = c.add_op(folderOp("/a"), ids(2, 20));
             Placed b = c.add_op(folderOp("/b"), ids(3, 21));
             c.add_pushdone_for(a, HV_LOG_CREATE_DIR);
             c.add_pushdone_for(b, HV_LOG_CREATE_DIR);
             c.add_done(b);
         },
         nullptr, 21},
        {"an empty journal", [](Journal &) {}, "Nothing to be flushed from clog ", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
        k.fill(c);
        open(u, c);
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        EXPECT_FALSE(err);
        EXPECT_EQ(last, k.last);
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(log.text().find("Status:"), std::string::npos);
        if (k.info) {
            EXPECT_NE(log.text().find(k.info), std::string::npos) << log.text();
        }
        startOver();
    }
}

TEST_F(Flush, FailedPushesDoNotStopTheCloudLog)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    c.add_op(folderOp("/f20"), ids(2, 20));
    c.add_op(folderOp("/f21"), ids(3, 21));
    c.add_op(folderOp("/f22"), ids(4, 22));
    open(u, c);
    failNext("POST", "/api/v1/fs/f20", 400);
    failNext("POST", "/api/v1/fs/f22", 409);
    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushClog(false);
    EXPECT_EQ(last, 22u);
    ASSERT_TRUE(err);
    // The last failure is the one reported, and a refusal that carries no
    // error of its own is still a failure.
    EXPECT_EQ(err.Error(), "the service answered with status 409");
    EXPECT_TRUE(srv->store().Find("/f21"));
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: FAILED"), 2u) << log.text();
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: SUCCESS"), 1u);
    // Each FAILED line names the refusal.
    EXPECT_TRUE(log.has("DstPath: /f20, Error: the service answered with status 400"))
        << log.text();
    EXPECT_TRUE(log.has("DstPath: /f22, Error: the service answered with status 409"))
        << log.text();
}

// An answer in 200..299 that is neither 200 nor 201, or one that lacks the
// ids the next steps need, is what its result line calls it: a failure, and
// the flush's error.
TEST_F(Flush, AnswersThatDoNotSayDoneFailTheFlush)
{
    struct Case {
        bool folder;  // a folder creation, else a file delete
        int status;
        const char *want;
    };
    for (const Case &c : std::vector<Case>{
             {false, 204, "the service answered with status 204"},
             {false, 202, "the service answered with status 202"},
             {true, 201, "the service answered with status 201 but no id of the new folder"},
             {true, 200, "the service answered with status 200 but no id of the new folder"}}) {
        SCOPED_TRACE(c.status);
        startOver();
        auto file = srv->store().PutFile("/g.bin", "x");
        ASSERT_EQ(file.status, 201);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), cl(HV_JOURNAL_TYPE_CLOG, 16);
        if (c.folder) {
            cl.add_op(folderOp("/g30"), ids(2, 30));
            failNext("POST", "/api/v1/fs/g30", c.status);
        } else {
            cl.add_op(deleteOp("/g.bin", hvjimage::id_from_text(file.node.id.c_str())), ids(2, 30));
            failNext("DELETE", "/api/v1/fs/ids/file/", c.status);
        }
        open(u, cl);
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        ASSERT_TRUE(err) << log.text();
        EXPECT_EQ(err.Error(), c.want);
        EXPECT_TRUE(log.has("Status: FAILED, Operation: ")) << log.text();
        EXPECT_TRUE(log.has(std::string("Error: ") + c.want + "\n")) << log.text();
    }
}

// A crash between the cloud's answer to a folder creation and its PUSHDONE
// leaves the creation unpushed in the journal though the cloud made the
// folder: replayed, it is refused as "folder already exists". A folder at
// the path is that creation done, and what comes after it goes on with the
// folder's id; anything else there stays a failure.
TEST_F(Flush, ReplayedFolderCreationFindsTheFolderAlreadyMade)
{
    struct Case {
        const char *name;
        bool folder;       // what the cloud holds at /Proj: a folder, else a file
        bool saysFolder;   // the refusal names a folder whatever is there
        bool lookupFails;  // the look-up of the path is answered 500
        bool ok;
    };
    const std::vector<Case> cases = {
        {"the folder is there", true, false, false, true},
        {"a file is there", false, false, false, false},
        {"a file is there, the refusal names a folder", false, true, false, false},
        {"the folder is there, its look-up fails", true, false, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string made;
        if (k.folder) {
            auto f = srv->store().MakeFolder("/Proj");
            ASSERT_EQ(f.status, 201);
            made = f.node.id;
        } else {
            ASSERT_EQ(srv->store().PutFile("/Proj", "a file").status, 201);
        }
        const cfs_id_t localFid = test_id(0x900);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
        c.add_op(folderOp("/Proj"), ids(2, 20));
        Op a = uploadOp("/Proj/a.txt", 1);
        a.pfid = localFid;
        c.add_op(a, ids(3, 21));
        c.add_op(folderOp("/After"), ids(4, 22));
        u.add_op(folderOp("/Later"), ids(30));
        open(u, c);
        putData(a, "a bytes");
        if (k.saysFolder) {
            cloudsrv::Fault f = cloudsrv::Fault::Answer("POST", "/api/v1/fs/Proj", 409);
            f.headers = {{"X-Orvane-Errorcode", "FolderAlreadyExists"}};
            srv->AddFault(f);
        }
        if (k.lookupFails)
            failNext("GET", "/api/v1/fs/Proj", 500);

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushClog(false);
        EXPECT_EQ(last, 22u);
        const std::string out = log.text();
        EXPECT_TRUE(srv->store().Find("/After")) << out;
        if (k.ok) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_NE(out.find("Status: SUCCESS, Operation: CREATE_FOLDER"), std::string::npos)
                << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS"), 3u) << out;
            EXPECT_NE(out.find("Folder /Proj already exists in the cloud with fid " + made),
                      std::string::npos)
                << out;
            // The upload went by the id of the folder that was already there.
            auto na = srv->store().Find("/Proj/a.txt");
            ASSERT_TRUE(na) << out;
            EXPECT_EQ(na->data, "a bytes");
            EXPECT_EQ(na->parent, made);
            // The user log's flush then runs and applies what is behind it.
            auto [ulast, uerr] = hvrecover::flushUlog(last, false);
            EXPECT_FALSE(uerr) << uerr.Error();
            EXPECT_EQ(ulast, 30u);
            EXPECT_TRUE(srv->store().Find("/Later"));
        } else {
            EXPECT_TRUE(err) << out;
            EXPECT_NE(out.find("Status: FAILED, Operation: CREATE_FOLDER"), std::string::npos)
                << out;
            EXPECT_EQ(out.find("already exists in the cloud"), std::string::npos) << out;
        }
        startOver();
    }
}

// A damaged record ends the flush at the last id handled, and the error names
// the file offset of the record itself, as the dump program does: also when
// the walk has wrapped round the circle, where the iterator's own offset lies
// beyond the file's end.
TEST_F(Flush, ReaderErrorsEndTheFlushWithTheLastIdHandled)
{
    struct Case {
        const char *what;
        int rc;
        void (*damage)(Op &, RecOpt &);
    } cases[] = {
        {"digest", HVJ_EBADREC, [](Op &, RecOpt &o) { o.bad_md5 = true; }},
        {"path length", HVJ_EBADREC, [](Op &op, RecOpt &) { op.len = 3000; }},
        {"torn", HVJ_ETORN,
         [](Op &op, RecOpt &o) {
             op.path = "/" + std::string(5000, 'p');  // two sectors, the second never written
             o.keep = 1;
         }},
        {"foreign magic", HVJ_ENOREC, [](Op &, RecOpt &o) { o.magic = 0x5a5a5a5a; }},
    };
    for (const Case &c : cases) {
        for (bool wrapped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (wrapped ? ", wrapped" : ""));
            Journal u(HV_JOURNAL_TYPE_ULOG, 16), cl(HV_JOURNAL_TYPE_CLOG, 8);
            if (wrapped)
                cl.set_loff(6 * hvjimage::kSector);  // the first record in the last sector
            cl.add_op(folderOp("/r30"), ids(2, 30));
            Op op = folderOp("/r31");
            RecOpt bad = ids(3, 31);
            c.damage(op, bad);
            const Placed broken = cl.add_op(op, bad);
            cl.add_op(folderOp("/r32"), ids(4, 32));
            ASSERT_EQ(broken.poff, wrapped ? 4096 : 8192);
            open(u, cl);
            auto [last, err] = hvrecover::flushClog(false);
            EXPECT_EQ(last, 30u);
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Error(), "Fetching JSON recinfo from " + root + "/mdfs/clog at offset " +
                                       std::to_string(broken.poff) + " failed with error " +
                                       std::to_string(c.rc));
            EXPECT_EQ(changes(), std::vector<std::string>{"POST /api/v1/fs/r30"});
            // The fallback window's search reads the same records.
            auto [txns, werr] = hvrecover::getFallBackTxns();
            EXPECT_EQ(werr.Error(), err.Error());
            startOver();
        }
    }
}

TEST_F(Flush, JournalsThatCannotBeRead)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    open(u, c);
    // Each journal where the other belongs: a journal of the wrong kind.
    fs::rename(root + "/mdfs/clog", root + "/mdfs/tmp");
    fs::rename(root + "/mdfs/ulog", root + "/mdfs/clog");
    fs::rename(root + "/mdfs/tmp", root + "/mdfs/ulog");
    auto [clast, cerr] = hvrecover::flushClog(false);
    EXPECT_EQ(clast, 0u);
    EXPECT_EQ(cerr.Error(), "Cannot open journal " + root + "/mdfs/clog");
    auto [ulast, uerr] = hvrecover::flushUlog(0, false);
    EXPECT_EQ(ulast, 0u);
    EXPECT_EQ(uerr.Error(), "Error opening " + root + "/mdfs/ulog");
}

// ---- user log ---------------------------------------------------------------

TEST_F(Flush, UserLogGathersThenReplaysInIdOrderWithoutUndone)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 16);
    Placed p4 = u.add_op(folderOp("/u4"), ids(4));
    u.add_done(p4);  // already in the cloud log: never replayed from here
    u.add_op(folderOp("/u5"), ids(5));
    u.add_op(folderOp("/u7"), ids(7));
    u.add_op(folderOp("/u8"), ids(8));
    u.add_op(folderOp("/u9"), ids(9));
    u.add_undo(undo(8), ids(10));
    u.add_undo(undo(99), ids(11));  // names nothing gathered
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushUlog(0, false);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(last, 9u);
    EXPECT_NE(log.text().find("Performing recovery on ulog txids [5 7 9]"), std::string::npos)
        << log.text();
    const std::vector<std::string> want = {"POST /api/v1/fs/u5", "POST /api/v1/fs/u7",
                                           "POST /api/v1/fs/u9"};
    EXPECT_EQ(changes(), want);
    EXPECT_EQ(hvtest::count_of(log.text(), "Status: SUCCESS"), 3u);
}

// The writer makes an upload's record durable, then moves the staged file
// (a client's write: its SMB-transient clone) into the transient area: a
// stop or a failed sync between the two leaves the data behind. The flush
// moves it on and sends it, as the engine's start does, and a run again
// finds it sent. New data of a file the store holds is staged under a fresh
// group id, not the file's: its staged file is the record's too, unless the
// recovery record it carries names another entry, when it stays where it is
// and the upload fails.
TEST_F(Flush, AnUploadWhoseDataIsStillStagedSendsTheStagedFile)
{
    enum class Stamp { None, ThisEntry, OtherEntry };
    const struct {
        const char *what;
        bool smbTransient;
        bool namedAfterTheFile;
        Stamp stamp;
        bool sent;
    } cases[] = {
        {"a new file's upload", false, true, Stamp::None, true},
        {"new data of a file the store holds", false, false, Stamp::None, true},
        {"new data, its recovery record stamped", false, false, Stamp::ThisEntry, true},
        {"another upload's staged file", false, false, Stamp::OtherEntry, false},
        {"a client's write left in the SMB-transient area", true, true, Stamp::None, true},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first)
            startOver();
        first = false;
        Op up = uploadOp("/B.bin", 1);
        std::string staged;
        if (c.smbTransient) {
            hv_smb_create_local_id_v2(&up.eid, 4242, 0);
            staged = root + "/mdfs/smbtransient/" + levels(up.gid, up.eid);
            fs::create_directories(fs::path(staged).parent_path());
            hvtest::write_file(staged, "staged bytes");
        } else {
            const std::string named = idText(c.namedAfterTheFile ? up.gid : test_id(0x555));
            staged = root + "/mdfs/stage/upload." + named + ".1";
            fs::create_directories(fs::path(staged).parent_path());
            hvtest::write_file(staged, "staged bytes");
            struct stat st {};
            ASSERT_EQ(stat(staged.c_str(), &st), 0);
            hv_cfs_create_local_id(&up.eid, st.st_ino);  // the writer's entry id of a staged file
            if (c.stamp != Stamp::None) {
                cfs_id_t eid = up.eid;
                if (c.stamp == Stamp::OtherEntry)
                    hv_cfs_create_local_id(&eid, st.st_ino + 1);
                const std::string x = nlohmann::json{
                    {"operation", "UPLOAD_FILE"}, {"optime", "1700000000.5"},
                    {"username", "alice"},        {"version", "2"},
                    {"path", "/B.bin"},           {"gid", idText(up.gid)},
                    {"eid", idText(eid)}}.dump();
                ASSERT_EQ(
                    setxattr(staged.c_str(), hvrecinfo::kRecoveryXattrName, x.data(), x.size(), 0),
                    0)
                    << strerror(errno);
            }
        }
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), j(HV_JOURNAL_TYPE_CLOG, 16);
        u.add_op(up, ids(5));
        open(u, j);
        const std::string inTransient = paths.transientPath + "/" + levels(up.gid, up.eid);

        for (int run = 1; run <= (c.sent ? 2 : 1); run++) {
            SCOPED_TRACE(run);
            hvrecover::outxid = 0;  // a run again is a new process
            hvtest::LogCapture log(hvlog::SetOutputFd);
            auto [last, err] = hvrecover::flushUlog(0, false);
            const std::string out = log.text();
            EXPECT_EQ(last, 5u);
            if (!c.sent) {
                EXPECT_TRUE(err) << out;
                EXPECT_NE(out.find("Status: FAILED, Operation: UPLOAD_FILE"), std::string::npos)
                    << out;
                EXPECT_TRUE(fs::exists(staged));
                EXPECT_FALSE(fs::exists(inTransient));
                EXPECT_FALSE(srv->store().Find("/B.bin"));
                continue;
            }
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            if (run == 1) {
                EXPECT_NE(out.find("Status: SUCCESS, Operation: UPLOAD_FILE"), std::string::npos)
                    << out;
            } else {
                EXPECT_NE(out.find("Already in the cloud: UPLOAD_FILE of /B.bin"),
                          std::string::npos)
                    << out;
            }
            auto b = srv->store().Find("/B.bin");
            ASSERT_TRUE(b) << out;
            EXPECT_EQ(b->data, "staged bytes");
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_FALSE(fs::exists(inTransient));  // the post-push step moved it on
        }
    }
}

// A client call whose record was made durable but that failed before its
// data reached the store (a journal sync error, after which no UNDO record
// could be written) leaves an upload behind the user log's released point
// with no data anywhere: at most the empty file its create made in the
// stage, which the create's local effect would have moved on. The flush
// gives it up: it is not sent, one line reports it, and the operations after
// it go on. An upload the cloud log holds was released once its data was in
// place, so its data missing stays a failure; so does one whose data lies
// where the engine's start would still find it: in the SMB-transient area,
// or staged with bytes under the inode its entry id names.
TEST_F(Flush, AnUnreleasedUploadWhoseDataWasNeverPlacedIsGivenUp)
{
    enum class Data { Nowhere, EmptyCreateStaged, SmbTransient, CreateWithBytesStaged };
    const struct Case {
        const char *name;
        bool released;
        Data data;
        bool givenUp;
    } cases[] = {
        {"user log, data nowhere", false, Data::Nowhere, true},
        {"user log, only the create's empty file staged", false, Data::EmptyCreateStaged, true},
        {"cloud log, data nowhere", true, Data::Nowhere, false},
        {"user log, data in the SMB-transient area", false, Data::SmbTransient, false},
        {"user log, a staged create holds bytes", false, Data::CreateWithBytesStaged, false},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            startOver();
        first = false;
        Op lost = uploadOp("/lost.bin", 1);
        if (k.data == Data::EmptyCreateStaged || k.data == Data::CreateWithBytesStaged) {
            // The client host's file of a create, named as the test host
            // names it.
            const std::string staged = root + "/mdfs/stage/smbcreate." + idText(lost.gid);
            fs::create_directories(fs::path(staged).parent_path());
            hvtest::write_file(staged, k.data == Data::EmptyCreateStaged ? "" : "staged bytes");
            struct stat st {};
            ASSERT_EQ(stat(staged.c_str(), &st), 0);
            hv_cfs_create_local_id(&lost.eid, st.st_ino);
        }
        const Op after = uploadOp("/after.bin", 2);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
        (k.released ? c : u).add_op(lost, ids(5));
        (k.released ? c : u).add_op(after, ids(6));
        open(u, c);
        putData(after, "after bytes");
        if (k.data == Data::SmbTransient) {
            const std::string p =
                std::string(hv_gctx->hvt_smbtransient) + "/" + levels(lost.gid, lost.eid);
            fs::create_directories(fs::path(p).parent_path());
            hvtest::write_file(p, "smb bytes");
        }

        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] =
            k.released ? hvrecover::flushClog(false) : hvrecover::flushUlog(0, false);
        const std::string out = log.text();
        EXPECT_EQ(last, 6u) << out;
        auto a = srv->store().Find("/after.bin");
        ASSERT_TRUE(a) << out;
        EXPECT_EQ(a->data, "after bytes");
        EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS"), 1u) << out;
        if (k.givenUp) {
            EXPECT_FALSE(err) << err.Error() << out;
            EXPECT_EQ(hvtest::count_of(out, "Given up: UPLOAD_FILE of /lost.bin"), 1u) << out;
            EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u) << out;
            for (const std::string &ch : changes())
                EXPECT_EQ(ch.find("lost"), std::string::npos) << ch;
        } else {
            EXPECT_TRUE(err) << out;
            EXPECT_EQ(hvtest::count_of(out, "Given up:"), 0u) << out;
            EXPECT_NE(out.find("Status: FAILED, Operation: UPLOAD_FILE"), std::string::npos) << out;
        }
        EXPECT_FALSE(srv->store().Find("/lost.bin")) << out;
    }
}

TEST_F(Flush, UserLogBounds)
{
    struct Case {
        const char *name;
        std::vector<ov_u64> ops;  // user-log ids, in journal order
        bool withDone;            // a DONE releasing an op with id 3 first
        ov_u64 lowerBound, outxid;
        const char *listing;  // null: no listing line at all
        std::vector<std::string> replayed;
        ov_u64 last;
    };
    const std::vector<Case> cases = {
        {"lower bound 12", {11, 12, 13}, true, 12, 0, "[13]", {"/v13"}, 13},
        {"progress 20 passes 15 over", {15, 21}, true, 0, 20, "[15 21]", {"/v21"}, 21},
        {"everything at or below the bound", {4, 5}, true, 5, 0, "[]", {}, 0},
        {"nothing behind the released point but its DONE", {}, true, 0, 0, "[]", {}, 0},
        // Nothing released yet: every operation is still the log's own.
        {"no DONE record", {5, 6}, false, 0, 0, "[5 6]", {"/v5", "/v6"}, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 16);
        if (k.withDone)
            u.add_done(u.add_op(folderOp("/v3"), ids(3)));
        for (ov_u64 id : k.ops)
            u.add_op(folderOp("/v" + std::to_string(id)), ids(id));
        open(u, c);
        hvrecover::outxid = k.outxid;
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [last, err] = hvrecover::flushUlog(k.lowerBound, false);
        EXPECT_FALSE(err);
        EXPECT_EQ(last, k.last);
        const std::string out = log.text();
        if (k.listing) {
            EXPECT_NE(out.find(std::string("Performing recovery on ulog txids ") + k.listing),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("Performing recovery"), std::string::npos) << out;
        }
        std::vector<std::string> want;
        for (const std::string &p : k.replayed)
            want.push_back("POST /api/v1/fs" + p);
        EXPECT_EQ(changes(), want);
        EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS"), k.replayed.size());
        startOver();
    }
}

// The user-log flush begins behind the youngest operation the cloud log
// holds, whether the engine pushed it (and even released it there) or the
// cloud-log flush replayed it: the user log's copies of those never go again.
TEST_F(Flush, UserLogBeginsBehindEveryOperationTheCloudLogHolds)
{
    for (const auto &v : {"/v10", "/v11"})
        ASSERT_EQ(srv->store().MakeFolder(v).status, 201);  // what the pushes made
    Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 32);
    for (ov_u64 id : {10, 11, 12})
        u.add_op(folderOp("/v" + std::to_string(id)), ids(id));
    Placed p10 = c.add_op(folderOp("/v10"), ids(2, 10));
    c.add_pushdone_for(p10, HV_LOG_CREATE_DIR);
    c.add_done(p10);  // released in the cloud log, not yet in the user log
    Placed p11 = c.add_op(folderOp("/v11"), ids(5, 11));
    c.add_pushdone_for(p11, HV_LOG_CREATE_DIR);
    open(u, c);

    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [oid, cerr] = hvrecover::flushClog(false);
    EXPECT_FALSE(cerr) << cerr.Error();
    EXPECT_EQ(oid, 11u);
    auto [id, uerr] = hvrecover::flushUlog(oid, false);
    EXPECT_FALSE(uerr) << uerr.Error();
    EXPECT_EQ(id, 12u);
    EXPECT_EQ(changes(), std::vector<std::string>{"POST /api/v1/fs/v12"}) << log.text();
}

// ---- fallback window --------------------------------------------------------

// A cloud log holding user-log ids 40 to 47: a folder, uploads, a rename and
// a delete.
struct Sample {
    Op mk = folderOp("/Docs");
    Op a = uploadOp("/Docs/a.txt", 1), c = uploadOp("/Docs/c.txt", 2),
       d = uploadOp("/Docs/d.txt", 3);
    Op ren = renameOp("/Docs/a.txt", "/Docs/b.txt", 1);
    Op del = deleteOp("/Docs/c.txt", test_id(0x102));
    Op e = uploadOp("/e.txt", 5);
    Op sub = folderOp("/Docs/Sub");

    void fill(Journal &clog) const
    {
        ov_u64 id = 40;
        for (const Op *op : {&mk, &a, &c, &d, &ren, &del, &e, &sub})
            clog.add_op(*op, ids(id - 30, id)), id++;
    }
};

TEST_F(Flush, WindowStates)
{
    struct Case {
        const char *name;
        ov_u64 progress, youngest;  // stored before the run
        bool reset;
        bool ulogOp50;  // the user log holds the youngest operation, 50
        bool walk, finished;
        ov_u64 outxid;                          // after the set-up
        std::pair<ov_u64, ov_u64> storedAfter;  // progress, youngest
    };
    const std::vector<Case> cases = {
        {"never set", 0, 0, false, false, true, false, 0, {0, 47}},
        {"finished", 47, 47, false, false, false, true, 0, {47, 47}},
        {"progress below a new window", 43, 0, false, false, true, false, 43, {43, 47}},
        {"resumed", 44, 47, false, false, false, false, 0, {44, 47}},
        {"reset of a finished window", 47, 47, true, false, true, false, 1, {1, 47}},
        {"youngest in the user log", 0, 1, false, true, true, false, 0, {0, 50}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
        Sample{}.fill(c);
        if (k.ulogOp50)
            u.add_op(folderOp("/later"), ids(50));
        open(u, c, true);
        // A 0 leaves the stored value as it is: the fixture's 0.
        ASSERT_EQ(hv_sb_set_fallback_txid(k.progress, k.youngest), 0);
        ASSERT_EQ(marks(), (std::pair<ov_u64, ov_u64>{k.progress, k.youngest}));
        hvtest::LogCapture log(hvlog::SetOutputFd);
        auto [w, err] = hvrecover::setupFallbackWindow(k.reset);
        ASSERT_FALSE(err) << err.Error();
        EXPECT_EQ(w.walk, k.walk);
        EXPECT_EQ(w.finished, k.finished);
        EXPECT_EQ(hvrecover::outxid, k.outxid);
        if (w.walk) {
            // A new window is stored only once its walks are done: a run
            // that ends before leaves none (a reset stays), and the next
            // run walks again.
            const std::pair<ov_u64, ov_u64> before =
                k.reset ? std::pair<ov_u64, ov_u64>{1, 1} : std::pair{k.progress, k.youngest};
            EXPECT_EQ(marks(), before);
            auto [again, aerr] = hvrecover::setupFallbackWindow(false);
            ASSERT_FALSE(aerr) << aerr.Error();
            EXPECT_TRUE(again.walk);
            ASSERT_FALSE(hvrecover::storeFallbackWindow());
        }
        EXPECT_EQ(marks(), k.storedAfter);
        EXPECT_EQ(log.text().find("No transactions to do a fallback. Last fallback txid: 47") !=
                      std::string::npos,
                  k.finished)
            << log.text();
        startOver();
    }
}

TEST_F(Flush, NewWindowOverNothingUnpushedStoresNoYoungestId)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    open(u, c, true);
    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [w, err] = hvrecover::setupFallbackWindow(false);
    ASSERT_FALSE(err);
    EXPECT_TRUE(w.walk);
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{0, 0}));
    EXPECT_NE(log.text().find("Nothing to be flushed from " + root + "/mdfs/ulog"),
              std::string::npos);
}

class FallbackFlush : public Flush {
protected:
    void openSample(ov_u64 progress, ov_u64 youngest)
    {
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
        s.fill(c);
        open(u, c, true);
        if (progress || youngest) {
            ASSERT_EQ(hv_sb_set_fallback_txid(progress, youngest), 0);
        }
        for (const Op *op : {&s.a, &s.c, &s.d, &s.e})
            putData(*op, "bytes of " + op->path);
    }
    // The window set-up and both flushes, as the fallback mode runs them.
    hverr::error runFallback()
    {
        auto [w, err] = hvrecover::setupFallbackWindow(false);
        if (err)
            return err;
        if (w.walk) {
            if (hverr::error serr = hvrecover::storeFallbackWindow())
                return serr;
        }
        if (w.finished)
            return {};
        auto [oid, cerr] = hvrecover::flushClog(true);
        if (cerr)
            return cerr;
        return hvrecover::flushUlog(oid, true).err;
    }
    std::string onDrive(const std::string &rel) const { return hvtest::read_file(drive + rel); }
    Sample s;
};

TEST_F(FallbackFlush, AppliesTheWindowOntoTheDriveFolder)
{
    openSample(0, 0);
    hvtest::LogCapture log(hvlog::SetOutputFd);
    ASSERT_FALSE(runFallback());
    EXPECT_TRUE(fs::is_directory(drive + "/Docs/Sub"));
    EXPECT_EQ(onDrive("/Docs/b.txt"), "bytes of /Docs/a.txt");
    EXPECT_EQ(onDrive("/Docs/d.txt"), "bytes of /Docs/d.txt");
    EXPECT_EQ(onDrive("/e.txt"), "bytes of /e.txt");
    EXPECT_FALSE(fs::exists(drive + "/Docs/a.txt"));
    EXPECT_FALSE(fs::exists(drive + "/Docs/c.txt"));
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
    EXPECT_TRUE(changes().empty());  // nothing went to the cloud

    // The next run finds the window finished.
    hvrecover::outxid = 0;
    hvtest::LogCapture again(hvlog::SetOutputFd);
    ASSERT_FALSE(runFallback());
    EXPECT_NE(again.text().find("No transactions to do a fallback. Last fallback txid: 47"),
              std::string::npos);
    EXPECT_EQ(again.text().find("Status:"), std::string::npos);
}

TEST_F(FallbackFlush, StoredProgressSkipsWhatWasApplied)
{
    openSample(43, 0);
    // What the earlier run left on the drive.
    fs::create_directories(drive + "/Docs");
    for (const char *f : {"/Docs/a.txt", "/Docs/c.txt", "/Docs/d.txt"})
        hvtest::write_file(drive + f, std::string("earlier ") + f);
    hvtest::LogCapture log(hvlog::SetOutputFd);
    ASSERT_FALSE(runFallback());
    // 41 to 43 were not applied again: their data is still in the store.
    EXPECT_EQ(onDrive("/Docs/d.txt"), "earlier /Docs/d.txt");
    EXPECT_TRUE(fs::exists(paths.transientPath + "/" + levels(s.d.gid, s.d.eid)));
    EXPECT_EQ(onDrive("/Docs/b.txt"), "earlier /Docs/a.txt");  // 44 on
    EXPECT_FALSE(fs::exists(drive + "/Docs/c.txt"));
    EXPECT_EQ(onDrive("/e.txt"), "bytes of /e.txt");
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
}

// The engine pushed the folder and the three uploads; the rest goes to a new,
// empty drive folder. There the rename finds neither its source nor its
// destination, and the folder creation no parent: no earlier run did them,
// so both fail and the stored progress stays before them for the next run.
// A delete whose target is absent is done.
TEST_F(FallbackFlush, OperationsAnEmptyDriveNeverSawFail)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 32);
    ov_u64 id = 40;
    for (const Op *op : {&s.mk, &s.a, &s.c, &s.d, &s.ren, &s.del, &s.e, &s.sub}) {
        Placed p = c.add_op(*op, ids(id - 30, id));
        if (id++ < 44)
            c.add_pushdone_for(p, op->type);
    }
    open(u, c, true);
    putData(s.e, "bytes of /e.txt");
    hvtest::LogCapture log(hvlog::SetOutputFd);
    EXPECT_TRUE(runFallback());
    const std::string out = log.text();
    EXPECT_NE(out.find("Status: FAILED, Operation: RENAME_FILE"), std::string::npos) << out;
    EXPECT_NE(out.find("Status: FAILED, Operation: CREATE_FOLDER"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping txid 45 as it is already performed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Skipping txid 44 "), std::string::npos) << out;
    EXPECT_EQ(out.find("Skipping txid 47 "), std::string::npos) << out;
    EXPECT_EQ(onDrive("/e.txt"), "bytes of /e.txt");
    EXPECT_LT(marks().first, 44u);  // the window is not finished
    EXPECT_EQ(marks().second, 47u);
}

TEST_F(FallbackFlush, AlreadyAppliedOperationsCountAsDone)
{
    openSample(0, 0);
    ASSERT_FALSE(runFallback());
    // An earlier run that stopped after 41: the window is resumed and every
    // operation is tried again.
    ASSERT_EQ(hv_sb_set_fallback_txid(41, 0), 0);
    hvrecover::outxid = 0;
    hvtest::LogCapture log(hvlog::SetOutputFd);
    ASSERT_FALSE(runFallback());
    const std::string out = log.text();
    for (int id : {41, 42, 43, 44, 45, 46})  // data moved, source renamed, file deleted
        EXPECT_NE(out.find("Skipping txid " + std::to_string(id) +
                           " as it is already performed on the fallback drive."),
                  std::string::npos)
            << id << "\n"
            << out;
    EXPECT_EQ(hvtest::count_of(out, "Status: SUCCESS"), 2u)
        << out;  // the two folders exist already
    EXPECT_EQ(hvtest::count_of(out, "Status: FAILED"), 0u);
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
    EXPECT_EQ(onDrive("/Docs/b.txt"), "bytes of /Docs/a.txt");
}

TEST_F(FallbackFlush, AFailedOperationHoldsTheStoredProgress)
{
    openSample(0, 0);
    // 41 cannot be applied: a file stands where its folder should be.
    fs::create_directories(drive);
    hvtest::write_file(drive + "/Docs", "not a folder");
    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [w, werr] = hvrecover::setupFallbackWindow(false);
    ASSERT_FALSE(werr);
    ASSERT_FALSE(hvrecover::storeFallbackWindow());
    auto [oid, err] = hvrecover::flushClog(true);
    ASSERT_TRUE(err);
    EXPECT_EQ(oid, 47u);
    EXPECT_EQ(onDrive("/e.txt"), "bytes of /e.txt");  // the flush went on
    // The folder (40) counts as made, 41 failed: the stored progress stays
    // at 40 although everything after 41 was applied, so the next run tries
    // 41 again.
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{40, 47}));
    EXPECT_TRUE(hvrecover::fallbackProgressHeld);

    // With the obstacle gone a resumed run completes the window.
    fs::remove(drive + "/Docs");
    hvrecover::outxid = 0;
    hvrecover::fallbackProgressHeld = false;
    ASSERT_FALSE(runFallback());
    EXPECT_EQ(onDrive("/Docs/d.txt"), "bytes of /Docs/d.txt");
    EXPECT_EQ(marks(), (std::pair<ov_u64, ov_u64>{47, 47}));
}

TEST_F(FallbackFlush, UserLogUploadsReadTheTransientAreaRenamesKeepTheirSource)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 16);
    Op up = uploadOp("/n.txt", 7);
    u.add_op(up, ids(60));
    u.add_op(renameOp("/old.txt", "/new.txt", 8), ids(61));
    open(u, c, true);
    putData(up, "new bytes");
    fs::create_directories(drive);
    hvtest::write_file(drive + "/old.txt", "old bytes");
    hvtest::LogCapture log(hvlog::SetOutputFd);
    auto [last, err] = hvrecover::flushUlog(0, true);
    ASSERT_FALSE(err) << err.Error() << log.text();
    EXPECT_EQ(last, 61u);
    EXPECT_EQ(onDrive("/n.txt"), "new bytes");
    EXPECT_EQ(onDrive("/new.txt"), "old bytes");
    EXPECT_FALSE(fs::exists(drive + "/old.txt"));
    EXPECT_EQ(log.text().find("already performed"), std::string::npos) << log.text();
    EXPECT_EQ(marks().first, 61u);
}

}  // namespace

// The test host's push callbacks against the project's cloud test server:
// the one mapping from an answer to a result code, the request slots, and
// pushes that are repeated after a crash converging on the same state.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "client_session.h"
#include "hv_apictx.h"
#include "hv_testhost.h"
#include "hv_testhost_push.h"
#include "hv_testutil.h"

namespace {

using cloudsrv::Fault;

// Builds an answer by hand, with no server. err sets HvError on top of whatever status is given,
// so a 200 that still failed in transport can be expressed.
hvtype::CFSResponse answer(int status, int overr = 0, bool err = false)
{
    hvtype::CFSResponse r;
    r.HvStatus = status;
    r.HvOrvaneErr = overr;
    if (err)
        r.HvError = hverr::error::New("connection reset by peer");
    return r;
}

TEST(PushRcode, OneTableFromAnswerToResultCode)
{
    // done is the status that counts as "already done" for the operation, with 0 meaning there is
    // none. A 404 row therefore appears twice: with done 0 it is a refusal, 0x5000, and with done
    // 404 it is a success, 4096. A transport error still wins over done, giving 0x6001.
    struct Case {
        hvtype::CFSResponse r;
        bool renamed;
        int done;
        // Success is 4096, or 4098 when renamed is set. 0x6001 asks for a retry, and the status
        // decides that before the error code does: 503 with EACCES is still 0x6001. A refusal is
        // 0x5000 plus the error code, held at 0x5fff, so 0x7fff does not run on to 0xcfff.
        ov_u32 want;
    } cases[] = {
        {answer(200), false, 0, 4096},
        {answer(201), false, 0, 4096},
        {answer(204), false, 0, 4096},
        {answer(200), true, 0, 4098},
        {answer(200, 0, true), false, 0, 0x6001},  // a short body
        {answer(500, 0, true), false, 0, 0x6001},  // no answer
        {answer(0, 0, true), false, 0, 0x6001},    // reset
        {answer(429), false, 0, 0x6001},
        {answer(500), false, 0, 0x6001},
        {answer(503, EACCES), false, 0, 0x6001},
        {answer(408), false, 0, 0x6001},
        {answer(302), false, 0, 0x6001},
        {answer(100), false, 0, 0x6001},
        {answer(0), false, 0, 0x6001},
        {answer(409, EEXIST), false, 0, 0x5000 + EEXIST},
        {answer(403, EACCES), false, 0, 0x5000 + EACCES},
        {answer(400, 0x7fff), false, 0, 0x5fff},
        {answer(404), false, 0, 0x5000},
        {answer(404), false, 404, 4096},
        {answer(404, 0, true), false, 404, 0x6001},
        {answer(409, EEXIST), true, 404, 0x5000 + EEXIST},
    };
    for (const Case &c : cases) {
        ov_u32 rc = hvtest::push_rcode(c.r, c.renamed, c.done);
        EXPECT_EQ(rc, c.want) << c.r.HvStatus << " " << c.r.HvOrvaneErr << " " << (bool)c.r.HvError;
        // Nothing but a 2xx or an expected "already done" is a success.
        bool success = rc == 4096 || rc == 4098;
        // States the success rule a second time, independently of the want column, so a wrong row
        // in the table is caught too. The c.done test is needed because the row with status 0 and
        // done 0 would otherwise match and be expected to succeed.
        EXPECT_EQ(success, !c.r.HvError && ((c.r.HvStatus >= 200 && c.r.HvStatus < 300) ||
                                            (c.done && c.r.HvStatus == c.done)));
    }
}

// The callbacks report through the global hv_api_lctx rather than a return value, so the tests
// read results from its request slots. Those outlive a single test, which is why they are cleared
// both before and after.
class PushHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        hvtest::use_cloud_push(srv_->BaseURL());
        clear_slots();
        strcpy(oi_.opi_username, "tester");
        strcpy(oi_.opi_appname, "pushtest");
    }
    void TearDown() override
    {
        cfsapi::SetCABundle("");
        clear_slots();
    }
    // Call this before a push whose slots are to be checked: slot(0) then belongs to that push and
    // not to an earlier one.
    static void clear_slots() { memset(&hv_api_lctx.ctx_cfs, 0, sizeof(hv_api_lctx.ctx_cfs)); }
    static const hv_cfsreq_t &slot(int i) { return hv_api_lctx.ctx_cfs.cfs_req[i]; }
    // One result for the whole slot array. When a push needs several requests, a refused first
    // slot can still end in 4096 here, as the repeated folder creation shows.
    static ov_u32 last() { return hv_last_rcode(hv_api_lctx.ctx_cfs.cfs_req); }
    // Uses EXPECT because the ASSERT macros need a function returning void. A bad text fails the
    // test but the code goes on with whatever id was parsed.
    static cfs_id_t id_of(const std::string &text)
    {
        cfs_id_t id{};
        EXPECT_EQ(ov_uuid_parse(text.c_str(), id.id), 0) << text;
        return id;
    }
    static std::string text_of(const cfs_id_t &id)
    {
        char t[HV_UUID_STRLEN + 1];
        hv_cfs_id_tostr(&id, t);
        return t;
    }
    // The record is reset first, so a null folder id afterwards comes from this call and a record
    // can be reused for a repeat.
    void mkdir(const char *path, hv_cdop_t *cd)
    {
        *cd = hv_cdop_t{};
        cd->cpath = path;
        hv_host.HvPushCreateFolderCFS_C(&hv_api_lctx, &oi_, cd);
    }

    hvtest::TestHost host_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    hv_opinfo_t oi_{};
};

TEST_F(PushHost, CreatingAFolderTwiceAnswersTheSameFolder)
{
    hv_cdop_t cd;
    mkdir("/docs", &cd);
    EXPECT_EQ(last(), 4096u);
    auto made = srv_->store().Find("/docs");
    ASSERT_TRUE(made);
    EXPECT_EQ(text_of(cd.cdop_out.cdo_cfid), made->id);
    EXPECT_EQ(text_of(cd.cdop_out.cdo_pfid), srv_->store().RootId());
    EXPECT_EQ(slot(0).req_res.res_status, 201u);
    EXPECT_NE(slot(0).req_id[0], '\0');
    // An empty second slot shows that a first creation takes a single request.
    EXPECT_EQ(slot(1).req_id[0], '\0');
    // The service's own request id, not the client's.
    EXPECT_NE(std::string(slot(0).req_id).rfind("testhost-", 0), 0u) << slot(0).req_id;
    cfs_id_t svcid{};
    EXPECT_EQ(ov_uuid_parse(slot(0).req_id, svcid.id), 0) << slot(0).req_id;
    // Pushed again after a crash: refused as existing, then found.
    clear_slots();
    hv_cdop_t again;
    mkdir("/docs", &again);
    // The repeat takes two requests. Slot 0 keeps its refusal, 409 with 0x5000 + EEXIST, while the
    // lookup in slot 1 answers 200 and decides the overall 4096.
    EXPECT_EQ(slot(0).req_res.res_status, 409u);
    EXPECT_EQ(slot(0).req_res.res_overr, (ov_u32)EEXIST);
    EXPECT_EQ(slot(0).req_res.res_rcode, 0x5000u + EEXIST);
    EXPECT_EQ(slot(1).req_res.res_status, 200u);
    EXPECT_EQ(last(), 4096u);
    EXPECT_EQ(text_of(again.cdop_out.cdo_cfid), made->id);
    // One child under the root proves that the repeat made no second folder.
    EXPECT_EQ(srv_->store().Children(srv_->store().RootId()).size(), 1u);
}

TEST_F(PushHost, AFileWhereTheFolderShouldBeIsARefusal)
{
    ASSERT_EQ(srv_->store().PutFile("/taken", "x").status, 201);
    hv_cdop_t cd;
    mkdir("/taken", &cd);
    // ENOTDIR rather than EEXIST: the name is taken, but by something that cannot serve as the
    // folder. The id stays null so that the file's id is not mistaken for a folder's.
    EXPECT_EQ(last(), 0x5000u + ENOTDIR);
    EXPECT_TRUE(hv_cfs_id_is_null(&cd.cdop_out.cdo_cfid));
}

TEST_F(PushHost, DeletingWhatIsGoneCountsAsDone)
{
    auto f = srv_->store().PutFile("/old.txt", "bytes");
    ASSERT_EQ(f.status, 201);
    cfs_id_t gid = id_of(f.node.id);
    hv_dfin_t in{};
    // The record holds a pointer, so gid has to outlive both delete calls.
    in.dfi_id = &gid;
    hv_host.HvPushDelFileByIdCFS_C(&hv_api_lctx, &oi_, &in, nullptr);
    EXPECT_EQ(last(), 4096u);
    EXPECT_FALSE(srv_->store().Find("/old.txt"));
    clear_slots();
    hv_host.HvPushDelFileByIdCFS_C(&hv_api_lctx, &oi_, &in, nullptr);
    // The slot keeps the raw 404 even though the push as a whole counts as done.
    EXPECT_EQ(slot(0).req_res.res_status, 404u);
    EXPECT_EQ(last(), 4096u);
    // A folder the same way.
    hv_cdop_t cd;
    mkdir("/gone", &cd);
    // Round 0 deletes the folder and round 1 finds nothing. Both use the id saved from the
    // creation.
    for (int round = 0; round < 2; round++) {
        clear_slots();
        hv_host.HvPushDelFolderByIdCFS_C(&hv_api_lctx, &oi_, &cd.cdop_out.cdo_cfid);
        EXPECT_EQ(last(), 4096u) << round;
    }
    EXPECT_FALSE(srv_->store().Find("/gone"));
}

TEST_F(PushHost, AMoveAlreadyMadeCountsAsDone)
{
    hv_cdop_t a, b;
    mkdir("/a", &a);
    mkdir("/b", &b);
    // In round 1 the folder already sits at /b/a2 and /a is gone, yet the same arguments must
    // succeed again.
    for (int round = 0; round < 2; round++) {
        clear_slots();
        cfs_id_t newpfid = b.cdop_out.cdo_cfid;
        char cfname[HV_CFNAME_LEN] = "";
        hv_rdop_t rd{};
        rd.rdi_pfid = b.cdop_out.cdo_cfid;
        rd.rdi_fid = a.cdop_out.cdo_cfid;
        rd.rdi_src = "/a";
        rd.rdi_dst = "/b/a2";
        rd.rdo_newpfid = &newpfid;
        rd.rdo_cfname = cfname;
        hv_host.HvPushRenameFolderByIdCFS_C(&hv_api_lctx, &oi_, &rd);
        EXPECT_EQ(last(), 4096u) << round;
        EXPECT_EQ(memcmp(&newpfid, &b.cdop_out.cdo_cfid, sizeof(cfs_id_t)), 0);
    }
    auto moved = srv_->store().Find("/b/a2");
    ASSERT_TRUE(moved);
    // The id is unchanged, so the folder was moved and not copied.
    EXPECT_EQ(moved->id, text_of(a.cdop_out.cdo_cfid));
}

TEST_F(PushHost, AnswersThatDidNotArriveWholeAreRetried)
{
    struct Case {
        Fault f;
        const char *what;
    } cases[] = {
        {[] {
             Fault f;
             f.method = "DELETE";
             f.times = -1;
             f.action = Fault::Action::ResetBeforeHeaders;
             return f;
         }(),
         "reset"},
        {[] {
             Fault f;
             f.method = "DELETE";
             f.times = -1;
             f.action = Fault::Action::CloseBeforeHeaders;
             return f;
         }(),
         "no answer"},
        {Fault::Answer("DELETE", "", 429, -1), "429"},
        {Fault::Answer("DELETE", "", 503, -1), "503"},
    };
    auto f = srv_->store().PutFile("/keep.txt", "bytes");
    ASSERT_EQ(f.status, 201);
    cfs_id_t gid = id_of(f.node.id);
    hv_dfin_t in{};
    in.dfi_id = &gid;
    for (const Case &c : cases) {
        // Drops the previous row's fault, so that each row is tested against its own.
        srv_->ClearFaults();
        srv_->AddFault(c.f);
        clear_slots();
        hv_host.HvPushDelFileByIdCFS_C(&hv_api_lctx, &oi_, &in, nullptr);
        EXPECT_EQ(last(), 0x6001u) << c.what;
        EXPECT_NE(slot(0).req_id[0], '\0') << c.what;
        // The file survives each of these faults, so the delete really is still to be done. The
        // short answer in the next test differs: there the work was done and only the answer was
        // lost.
        EXPECT_TRUE(srv_->store().Find("/keep.txt")) << c.what;
    }
    srv_->ClearFaults();
}

TEST_F(PushHost, AShortAnswerIsRetriedAndTheRepeatConverges)
{
    Fault f;
    f.method = "POST";
    f.times = -1;
    f.action = Fault::Action::ShortBody;
    f.body_bytes = 3;
    srv_->AddFault(f);
    hv_cdop_t cd;
    mkdir("/half", &cd);
    EXPECT_EQ(last(), 0x6001u);
    EXPECT_TRUE(hv_cfs_id_is_null(&cd.cdop_out.cdo_cfid));
    // The service made the folder; the answer did not arrive whole.
    auto made = srv_->store().Find("/half");
    ASSERT_TRUE(made);
    // The fault matches POST, which the creation uses, so it must go before the repeat can
    // succeed.
    srv_->ClearFaults();
    clear_slots();
    mkdir("/half", &cd);
    EXPECT_EQ(last(), 4096u);
    EXPECT_EQ(text_of(cd.cdop_out.cdo_cfid), made->id);
}

TEST_F(PushHost, ARefusalWithTheServiceHeaderIsACancellation)
{
    Fault f = Fault::Answer("DELETE", "", 403);
    f.headers = {{"X-Orvane-Errorcode", "prohibited"}};
    srv_->AddFault(f);
    // No file has this id. An ordinary 404 would count as done, so the refusal below can only come
    // from the injected answer.
    cfs_id_t gid = id_of("00000000-0000-4000-8000-000000000001");
    hv_dfin_t in{};
    in.dfi_id = &gid;
    hv_host.HvPushDelFileByIdCFS_C(&hv_api_lctx, &oi_, &in, nullptr);
    EXPECT_EQ(last(), 0x5000u + EACCES);
    EXPECT_EQ(slot(0).req_res.res_status, 403u);
    // The error code is taken from the header's word, here "prohibited", and goes into the result:
    // with EACCES as 13, 0x5000 + 13 is 0x500d.
    EXPECT_EQ(slot(0).req_res.res_overr, (ov_u32)EACCES);
}

// ---- uploads ----

class UploadHost : public PushHost {
protected:
    // A local file of `bytes`, and the argument record that uploads it to
    // `cpath` under the folder `pfid`.
    hv_ufop_t op(const std::string &cpath, const std::string &bytes, const std::string &pfid)
    {
        local_ = tmp_.path() + "/data";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before an upload reads it. Opening also truncates, so each call replaces the earlier
        // content.
        std::ofstream(local_, std::ios::binary) << bytes;
        cpath_ = cpath;
        hv_ufop_t u{};
        // The record points into the members cpath_ and local_, which keeps the pointers good
        // after op returns. Another call to op rewrites both strings, so use one record at a time.
        u.ufop_in.ufi_cpath = cpath_.c_str();
        u.ufop_in.ufi_lpath = local_.c_str();
        u.ufop_in.ufi_pfid = id_of(pfid);
        u.ufop_in.ufi_size = bytes.size();
        snprintf(u.ufop_in.ufi_eid, sizeof(u.ufop_in.ufi_eid), "%s", "e-local");
        // Results land in fixture members. op does not reset them, so a null check after a push
        // relies on their initial zero value.
        u.ufop_out.ufo_newpfid = &npfid_;
        u.ufop_out.ufo_newgid = &ngid_;
        u.ufop_out.ufo_neweid = &neid_;
        u.ufop_out.ufo_cfname = cfname_;
        return u;
    }
    hvtest::TempDir tmp_;
    std::string local_, cpath_;
    cfs_id_t npfid_{}, ngid_{}, neid_{};
    char cfname_[HV_CFNAME_LEN] = {};
};

TEST_F(UploadHost, AWholeFileGoesIntoItsFolderAndAnswersItsIds)
{
    hvtest::CloudUpload up(srv_->BaseURL());
    hv_cdop_t cd;
    mkdir("/docs", &cd);
    clear_slots();
    hv_ufop_t u = op("/docs/a.txt", "alpha", text_of(cd.cdop_out.cdo_cfid));
    hv_host.HvPushUploadFileCFS_C(&hv_api_lctx, &oi_, &u);
    EXPECT_EQ(last(), 4096u);
    auto f = srv_->store().Find("/docs/a.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "alpha");
    EXPECT_EQ(text_of(ngid_), f->id);
    EXPECT_EQ(text_of(neid_), f->entry_id);
    EXPECT_EQ(text_of(npfid_), text_of(cd.cdop_out.cdo_cfid));
    EXPECT_FALSE(u.ufop_out.ufo_nmclash);
    EXPECT_EQ(cfname_[0], '\0');
}

TEST_F(UploadHost, ARefusalLeavesTheOutputAlone)
{
    hvtest::CloudUpload up(srv_->BaseURL());
    hv_cdop_t cd;
    mkdir("/docs", &cd);
    clear_slots();
    cloudsrv::Fault f = Fault::Answer("POST", "", 403, -1);
    f.headers = {{"X-Orvane-Errorcode", "AccessDenied"}};
    // Added after mkdir, because creating the folder is a POST as well and would be refused too.
    srv_->AddFault(f);
    hv_ufop_t u = op("/docs/no.txt", "beta", text_of(cd.cdop_out.cdo_cfid));
    hv_host.HvPushUploadFileCFS_C(&hv_api_lctx, &oi_, &u);
    // Accepts the whole refusal range and does not pin the error code that this header word maps
    // to.
    EXPECT_GE(last(), 0x5000u);
    EXPECT_LE(last(), 0x5fffu);
    EXPECT_EQ(slot(0).req_res.res_status, 403u);
    EXPECT_TRUE(hv_cfs_id_is_null(&ngid_));
    EXPECT_TRUE(hv_cfs_id_is_null(&neid_));
    EXPECT_FALSE(srv_->store().Find("/docs/no.txt"));
}

TEST_F(UploadHost, ChunkCountsFollowTheChunkSize)
{
    hvtest::CloudUpload up(srv_->BaseURL(), 100);
    struct Case {
        // Counts round up with a chunk size of 100: 100 bytes make 1 chunk and 101 make 2. An
        // empty file has 0 chunks, not 1.
        size_t size;
        ov_s64 chunks;
    } cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {300, 3}, {1000, 10}, {4000, 40}};
    for (const Case &c : cases) {
        // Called just to write the local file; the returned record is not used.
        op("/x", std::string(c.size, 'z'), srv_->store().RootId());
        EXPECT_EQ(hv_host.HvGetFileChunkCount_C(local_.c_str()), c.chunks) << c.size;
    }
    // A missing file also gives 0, so the count alone does not tell it from an empty one.
    EXPECT_EQ(hv_host.HvGetFileChunkCount_C((tmp_.path() + "/missing").c_str()), 0);
}

}  // namespace

/*
 * Checks the JSON log lines that hv_log_prefix builds from the current API context, and how that
 * context is set up, handed over and dropped. The prefix tests fill the context behind
 * hv_api_gctx, log through the OV_ macros and parse what LogCapture collected. hv_api_gctx
 * outlives a test body, so it has to be cleared before a test that expects no context. The
 * remaining tests cover the last result code, copying a context in and out, and the request ids of
 * pool jobs.
 */
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_apictx.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_tpool.h"

using nlohmann::json;

namespace {

// Top-level keys of one log line in the order they are written. The regex supplies the order and
// j.contains drops quoted text that is no key of the object. A key written twice is returned
// twice, though the parsed object would hold it once.
std::vector<std::string> keys(const std::string &line)
{
    std::vector<std::string> out;
    auto j = json::parse(line);  // throws (fails the test) when the line is not JSON
    // nlohmann sorts object keys; read them in text order instead.
    std::regex key(R"re("([a-z_]+)":)re");
    for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it)
        if (j.contains((*it)[1].str()))
            out.push_back((*it)[1]);
    return out;
}

class Prefix : public ::testing::Test {
protected:
    void SetUp() override { ov_logfunc = hv_log_prefix; }
    void TearDown() override { hv_deinit_api_lctx(); }
    hvtest::LogCapture log;
};

TEST_F(Prefix, NoContextGivesCommonElementsOnly)
{
    hv_deinit_api_lctx();
    OV_INFO("plain");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys(lines[0]),
              (std::vector<std::string>{"asctime", "level", "filename", "line", "message"}));
    auto j = json::parse(lines[0]);
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["filename"], "hv_apictx_test.cc");
    EXPECT_EQ(j["message"], "plain");
    // regex_match must cover the whole string, so a time zone or a fraction of other than three
    // digits fails.
    EXPECT_TRUE(std::regex_match(j["asctime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(Prefix, EveryElementInOrderAndEscaped)
{
    hv_init_api_lctx("HVRECOVER", HV_CTX_RECOVERY);
    hv_api_gctx->ctx_hovrel.hv_utxid = 812;
    hv_api_gctx->ctx_hovrel.hv_ctxid = 9;
    hv_api_gctx->ctx_client.cl_userid = 42;
    // The trailing backslash is the hard case: unescaped, it would escape the quote that closes
    // the value and break the line.
    snprintf(hv_api_gctx->ctx_client.cl_username, 64, "ann \"the\" admin\\");
    snprintf(hv_api_gctx->ctx_client.cl_reqid, 256, "req-1");
    // The initialiser gives reason, level, ticket, while the line is expected to carry level,
    // reason, ticket.
    ov_alert_t alert{"HOVREL_OFFLINE", 3, true};
    OV_LOG_AT(OV_LOG_ALERT, 5, &alert, "msg with \"quotes\"\nand a newline");
    auto lines = log.lines();
    // The newline in the message has to be written as an escape; a raw one is not allowed inside a
    // JSON string.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys(lines[0]),
              (std::vector<std::string>{"asctime", "level", "filename", "line", "errno",
                                        "alert_level", "alert_reason", "alert_ticket", "utxid",
                                        "ctxid", "hovrel_request_id", "userid", "username",
                                        "tavik_request_id", "message"}));
    auto j = json::parse(lines[0]);
    EXPECT_EQ(j["errno"], 5);
    EXPECT_EQ(j["alert_ticket"], true);
    EXPECT_EQ(j["alert_level"], 3);
    EXPECT_EQ(j["utxid"], 812);
    EXPECT_EQ(j["username"], "ann \"the\" admin\\");
    EXPECT_EQ(j["message"], "msg with \"quotes\"\nand a newline");
    std::string reqid = j["hovrel_request_id"];
    EXPECT_TRUE(std::regex_match(
        reqid, std::regex("HVRECOVER-" + std::to_string(ov_gettid()) + "#[0-9a-f-]{36}")))
        << reqid;
}

TEST_F(Prefix, AnOverlongContextStillGivesOneValidLine)
{
    hv_init_api_lctx("X", HV_CTX_API);
    // Escaping doubles each of the 63 quotes to 126 bytes, so with the 255-byte request id these
    // two values alone need 381 bytes. The last byte of each array is not written here and has to
    // be zero already.
    memset(hv_api_gctx->ctx_client.cl_reqid, 'r', 255);
    memset(hv_api_gctx->ctx_client.cl_username, '"', 63);
    hv_api_gctx->ctx_client.cl_userid = 7;
    for (int i = 0; i < 3; i++)
        OV_ERROR(1, "line %d", i);
    // Only the first five characters are compared, which leaves room for a message that is cut
    // short.
    for (const auto &l : log.lines())
        EXPECT_EQ(json::parse(l)["message"].get<std::string>().substr(0, 5), "line ");
}

TEST_F(Prefix, VfsContextWithoutHandleFallsBackToClientElements)
{
    hv_api_ctx_t conn;
    // 24 is the highest opcode accepted; the death test below uses 25. The global pointer then
    // refers to conn itself, not to a copy, so conn must stay alive while lines are logged.
    hv_set_vfs_ctx(&conn, 1000, 24, 55, "bob", "host", "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(hv_api_gctx, &conn);
    EXPECT_EQ(conn.ctx_type, HV_CTX_VFS);
    EXPECT_STREQ(conn.ctx_vfs.vfsct_drvid, "11111111-2222-3333-4444-555555555555");
    EXPECT_TRUE(std::regex_match(conn.ctx_vfs.vfsct_reqid, std::regex("SMB#[0-9a-f-]{36}")));
    OV_INFO("smb");
    auto j = json::parse(log.lines().at(0));
    EXPECT_EQ(j["hovrel_request_id"], conn.ctx_vfs.vfsct_reqid);
}

TEST(ApiCtxDeathTest, OpcodeAbove24IsAProgrammingError)
{
    hv_api_ctx_t conn;
    EXPECT_DEATH(hv_set_vfs_ctx(&conn, 0, 25, 0, "u", "h", nullptr), "Assertion failed");
}

// The wanted value in each row is the last code of the first run of non-zero codes: 4092, 4093,
// 4094, 0, 4099 gives 4094, and 0, 7, 0, 0, 0 gives 7. Rows hold five codes, so HV_NCFSREQ may not
// exceed five.
TEST(ApiCtx, LastResultCode)
{
    struct Case {
        std::vector<ov_u32> codes;
        ov_u32 want;
    } cases[] = {
        {{4096, 0, 0, 0, 0}, 4096}, {{4092, 4093, 4094, 0, 4099}, 4094},
        {{1, 2, 3, 4, 5}, 5},       {{0, 0, 0, 0, 0}, 0},
        {{0, 7, 0, 0, 0}, 7},
    };
    for (const auto &c : cases) {
        hv_cfsreq_t reqs[HV_NCFSREQ] = {};
        for (int i = 0; i < HV_NCFSREQ; i++)
            reqs[i].req_res.res_rcode = c.codes[i];
        EXPECT_EQ(hv_last_rcode(reqs), c.want);
    }
}

// The caller's context arrives in hv_api_lctx, a result is written through hv_api_gctx, and
// hv_xfer_gctx copies it out. Deinit comes last because it sets the pointer to null.
TEST(ApiCtx, TransferInAndOut)
{
    hv_api_ctx_t caller{};
    caller.ctx_client.cl_userid = 9;
    hv_xfer_ctx(&caller, HV_CTX_API);
    EXPECT_EQ(hv_api_gctx, &hv_api_lctx);
    EXPECT_EQ(hv_api_lctx.ctx_client.cl_userid, 9u);
    hv_api_gctx->ctx_cfs.cfs_req[0].req_res.res_rcode = 4096;
    hv_api_ctx_t out{};
    hv_xfer_gctx(&out);
    EXPECT_EQ(out.ctx_cfs.cfs_req[0].req_res.res_rcode, 4096u);
    EXPECT_EQ(out.ctx_type, HV_CTX_API);
    hv_deinit_api_lctx();
    EXPECT_EQ(hv_api_gctx, nullptr);
}

struct JobLog {
    std::string line1, line2;
};

TEST(ApiCtx, PoolJobsCarryTheirPoolsRequestId)
{
    hvtest::LogCapture log;
    ov_logfunc = hv_log_prefix;
    ASSERT_EQ(ov_init_tpool(), 0);
    ov_tpool_t *tp = ov_tpool_create("RCVRY_TEST", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    for (int i = 0; i < 2; i++) {
        ov_job_notify_t *n = ov_job_create_notify();
        ASSERT_EQ(ov_queue_work(
                      tp, n, [](void *, void *, void *) { OV_INFO("in a job"); }, nullptr),
                  0);
        // Waiting here runs the jobs one after the other, so each notify object is finished with
        // before it is destroyed.
        ov_wait_job_completion(n);
        ov_job_destroy_notify(n);
    }
    // Drained before the log is read. Lines are then picked by message, as the pool may log lines
    // of its own.
    ov_destroy_tpool(tp, OV_TP_DRAIN);
    std::vector<std::string> ids;
    for (const auto &l : log.lines()) {
        auto j = json::parse(l);
        if (j["message"] == "in a job")
            ids.push_back(j["hovrel_request_id"]);
    }
    ASSERT_EQ(ids.size(), 2u);
    for (const auto &id : ids)
        EXPECT_TRUE(std::regex_match(id, std::regex(R"(RCVRY_TEST-\d+#[0-9a-f-]{36})"))) << id;
    EXPECT_NE(ids[0], ids[1]);  // a new UUID per job
}

}  // namespace

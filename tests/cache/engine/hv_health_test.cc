/*
 * Drives the engine's online/offline status and its operating mode through their setters, and
 * checks what comes out: the health fields in the context, the alerts handed to the host, the log
 * text and the records sent to a notification client. Requests are held per actor, so several
 * tests raise more than one and check that the state returns only when the last is withdrawn or
 * the user actor clears them together. The fixture allocates the context and connects the client
 * before any event is raised; the host hook gathers alerts in a shared vector, and statuses()
 * reads the client's stream up to a marker.
 */
#include <string>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_dantestclient.h"
#include "hv_host.h"
#include "hv_logcapture.h"
#include "hv_pools.h"
#include "hv_testutil.h"

namespace {

// Holds its own copies of the hook's C strings, so a test can read them after the call that posted
// them has returned.
struct Alert {
    std::string reason, level, msg;
};
// Kept at namespace scope because the hook is a lambda without captures and cannot reach the
// fixture. It outlives each test, so it has to be cleared before use.
std::vector<Alert> posted;

class Health : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hv_ctx_alloc());
        posted.clear();
        ASSERT_EQ(dan_.rc(), 0);
        ASSERT_TRUE(dan_.connect(client_));
        hv_host.HvPostAlert_C = [](const char *reason, int, const char *level, int, const char *,
                                   const char *msg) {
            posted.push_back({reason, level, msg});
        };
    }
    void TearDown() override
    {
        // Takes the alert hook out again, so that later tests do not post into the vector.
        hv_host_reset();
        hv_ctx_free();
    }
    // Looks the context up on each call; a reference kept across hv_ctx_free would dangle.
    const hv_health_t &h() { return hv_gctx->hvt_health; }
    // The status records the client received so far: a conflict-copy event
    // raised last marks the end of what the test raised.
    std::vector<hvtest::Record> statuses()
    {
        // The marker spares the test a timeout. Each call raises and consumes its own, so a second
        // call returns only the records that came after the first.
        hv_dan_cnflct_cpy(nullptr, "/end");
        std::vector<hvtest::Record> out;
        for (;;) {
            hvtest::Record r = client_.next();
            // An empty record means the stream is over and the marker can no longer come; without
            // this return the loop would not end.
            if (r.empty()) {
                ADD_FAILURE() << "the notification stream ended";
                return out;
            }
            if (hvtest::u32_at(r, 0) == HV_DA_NOTIFY_CNFLCT_CPY)
                return out;
            EXPECT_EQ(hvtest::u32_at(r, 0), (uint32_t)HV_DA_NOTIFY_HV_STATUS);
            out.push_back(r);
        }
    }
    // The offsets the tests read: type at 0, length at 4, time at 8, device id from 16 to 31,
    // action at 32, status at 36, drive id from 384 to 399.
    static int status_of(const hvtest::Record &r) { return (int)hvtest::u32_at(r, 36); }
    static int action_of(const hvtest::Record &r) { return (int)hvtest::u32_at(r, 32); }
    // Declared before the server and the client, so it is destroyed after them.
    hvtest::LogCapture log;
    hvtest::DanServer dan_;
    hvtest::DanClient client_;
};

TEST_F(Health, OtherActorsKeepTheEngineOffline)
{
    EXPECT_EQ(hv_set_status_offline(HV_SA_PUSH_ERROR), 0);
    EXPECT_EQ(hv_set_status_offline(HV_SA_CLOG_ERROR), 0);
    // The result 1 says the engine stays offline, yet the request is not lost: push_error is
    // withdrawn, and hvh_sa below holds clog_error alone.
    EXPECT_EQ(hv_set_status_online(HV_SA_PUSH_ERROR, 1), 1);
    EXPECT_EQ(h().hvh_status, HV_STATUS_OFFLINE);
    EXPECT_EQ(h().hvh_sa, HV_SA_CLOG_ERROR);
    std::string t = log.text();
    EXPECT_NE(t.find("ERR:016"), std::string::npos) << t;
    EXPECT_NE(t.find("Actor push_error could not bring hovrel online as actors clog_error are "
                     "still pending"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Hovrel Status is set to OFFLINE by actor push_error"), std::string::npos);
    EXPECT_EQ(posted.size(), 2u);  // one alert per offline request
    // but one notification: the status changed once
    std::vector<hvtest::Record> st = statuses();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(status_of(st[0]), HV_DA_NOTIFY_OFFLINE);
    EXPECT_EQ(action_of(st[0]), HV_DA_ACTION_STOP);
    EXPECT_FALSE(hv_is_push_offline());  // offline for more than push errors

    // This withdraws the last pending actor, so now the result is 0 and the status changes.
    EXPECT_EQ(hv_set_status_online(HV_SA_CLOG_ERROR, 0), 0);
    EXPECT_EQ(h().hvh_status, HV_STATUS_ONLINE);
    st = statuses();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(status_of(st[0]), HV_DA_NOTIFY_ONLINE);
    EXPECT_EQ(action_of(st[0]), HV_DA_NOTIFY_HV_NONE);
}

TEST_F(Health, StatusRecordCarriesTheDeviceAndTheTime)
{
    // Must be set before the offline request, whose record carries the id.
    hv_gctx->hvt_hvdevid = strdup("00112233-4455-6677-8899-aabbccddeeff");
    time_t before = time(nullptr);
    hv_set_status_offline(HV_SA_POSTPUSH_ERROR);
    std::vector<hvtest::Record> st = statuses();
    ASSERT_EQ(st.size(), 1u);
    const hvtest::Record &r = st[0];
    ASSERT_EQ(r.size(), 400u);  // no path: the record ends after the (zero) drive id
    // The length field inside the record must agree with the bytes received: 384 + 16 = 400.
    EXPECT_EQ(hvtest::u32_at(r, 4), 400u);
    EXPECT_GE((time_t)hvtest::u64_at(r, 8), before);
    EXPECT_LE((time_t)hvtest::u64_at(r, 8), time(nullptr));
    // The bytes follow the text pair by pair, with no group swapped: "00112233-4455" gives 00 11
    // 22 33 44 55.
    const uint8_t dev[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(r.data() + 16, dev, 16), 0);
    EXPECT_EQ(action_of(r), HV_DA_NOTIFY_HV_RESTART);
    EXPECT_EQ(status_of(r), HV_DA_NOTIFY_OFFLINE);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 384, r.end()), std::vector<uint8_t>(16, 0));
}

TEST_F(Health, UserApiClearsEveryActor)
{
    hv_set_status_offline(HV_SA_CLOG_ERROR);
    hv_set_status_offline(HV_SA_PUSH_ERROR);
    EXPECT_EQ(hv_set_status_online(HV_SA_USER_API, 1), 0);
    EXPECT_EQ(h().hvh_sa, 0);
    EXPECT_EQ(h().hvh_status, HV_STATUS_ONLINE);
    std::vector<hvtest::Record> st = statuses();
    // Three requests give two records, as the second offline request found the engine offline
    // already.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(status_of(st[0]), HV_DA_NOTIFY_OFFLINE);
    EXPECT_EQ(status_of(st[1]), HV_DA_NOTIFY_ONLINE);
}

TEST_F(Health, OfflineAlertAndActionPerActor)
{
    struct Case {
        ov_s32 actor;
        int alerts;         // alerts posted
        const char *level;  // in the ALERT line, "" for none
        bool ticket;
        int action;
    } cases[] = {
        {HV_SA_USER_API, 0, "", false, HV_DA_ACTION_STOP},
        {HV_SA_POSTPUSH_ERROR, 1, "2", false, HV_DA_ACTION_RESTART},
        {HV_SA_HEARTBEAT, 1, "3", true, HV_DA_ACTION_NONE},
        {HV_SA_AUTHTOKEN, 1, "3", true, HV_DA_ACTION_NONE},
        {HV_SA_CLOG_ERROR, 1, "2", false, HV_DA_ACTION_STOP},
    };
    // Set once, before any event: the sender logs through it too, and may
    // do so only after it took an event raised below.
    ov_logfunc = [](const char *, const char *level, ov_u64, ov_u64,
                    const ov_alert_t *alert) -> const char * {
        // The returned pointer must stay valid after the call, and the sender's thread may log at
        // the same time; a buffer per thread meets both, until that thread logs its next line.
        thread_local std::string s;
        s = std::string("\"level\":\"") + level + "\", ";
        // Ordinary lines come with a null alert and get no alert fields. For the heartbeat case
        // the fields read "alert_level":3, "alert_ticket":true.
        if (alert)
            s += "\"alert_level\":" + std::to_string(alert->al_level) +
                 ", \"alert_ticket\":" + (alert->al_ticket ? "true" : "false") +
                 ", \"alert_reason\":\"" + alert->al_reason + "\", ";
        s += "\"message\":";
        return s.c_str();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.actor);
        // A fresh context drops the previous case's actor. With that one still pending the engine
        // would already be offline, and this request would send no status record.
        hv_ctx_free();
        ASSERT_TRUE(hv_ctx_alloc());
        posted.clear();
        // The captured text keeps growing over the cases, so the searches below look only at what
        // was added after this point.
        size_t mark = log.text().size();
        hv_set_status_offline(c.actor);
        EXPECT_EQ((int)posted.size(), c.alerts);
        std::string t = log.text().substr(mark);
        if (c.alerts) {
            EXPECT_EQ(posted[0].reason, "HOVREL_OFFLINE");
            EXPECT_EQ(posted[0].level, "ALERT");
            EXPECT_NE(t.find(std::string("\"alert_level\":") + c.level), std::string::npos) << t;
            EXPECT_NE(t.find(std::string("\"alert_ticket\":") + (c.ticket ? "true" : "false")),
                      std::string::npos);
            EXPECT_NE(t.find("HOVREL_OFFLINE"), std::string::npos);
        } else {
            EXPECT_EQ(t.find("ALERT"), std::string::npos) << t;
        }
        EXPECT_EQ(hv_get_da_offline_action(c.actor), c.action);
        std::vector<hvtest::Record> st = statuses();
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(status_of(st[0]), HV_DA_NOTIFY_OFFLINE);
        EXPECT_EQ(action_of(st[0]), c.action);
    }
}

TEST_F(Health, PushOfflineOnlyForPushErrors)
{
    hv_set_status_offline(HV_SA_PUSH_ERROR);
    EXPECT_TRUE(hv_is_push_offline());
    EXPECT_FALSE(hv_is_ready_for_requests());
    // push_error is still pending here, so the expired token is reported even when it is not the
    // sole reason for being offline.
    hv_set_status_offline(HV_SA_AUTHTOKEN);
    EXPECT_TRUE(hv_is_token_expired());
}

TEST_F(Health, OfflinePausesThePushAndRefreshPools)
{
    ASSERT_EQ(ov_init_tpool(), 0);
    // The test makes both pools itself and stores them in the engine's globals, where the status
    // setters find them to pause and resume.
    hv_clog_tpool = ov_tpool_create("CLOG_PROCESS", nullptr, nullptr, 0, 0, 1, 1);
    hv_cffl_tpool = ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_TRUE(hv_clog_tpool && hv_cffl_tpool);
    hv_set_status_offline(HV_SA_CLOG_ERROR);
    EXPECT_TRUE(ov_tpool_is_paused(hv_clog_tpool));
    EXPECT_TRUE(ov_tpool_is_paused(hv_cffl_tpool));
    hv_set_status_offline(HV_SA_PUSH_ERROR);
    // Of the two pending actors one is left, so the pools must stay paused; only the next call,
    // which clears push_error, lets them run.
    hv_set_status_online(HV_SA_CLOG_ERROR, 0);
    EXPECT_TRUE(ov_tpool_is_paused(hv_clog_tpool));  // push_error still holds it
    hv_set_status_online(HV_SA_PUSH_ERROR, 0);
    EXPECT_FALSE(ov_tpool_is_paused(hv_clog_tpool));
    EXPECT_FALSE(ov_tpool_is_paused(hv_cffl_tpool));
    ov_destroy_tpool(hv_clog_tpool, OV_TP_DRAIN);
    ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
    // The globals would otherwise point to destroyed pools when a later status change looks at
    // them.
    hv_clog_tpool = hv_cffl_tpool = nullptr;
}

TEST_F(Health, InvalidValuesChangeNothing)
{
    EXPECT_EQ(hv_set_status(7, HV_SA_PUSH_ERROR, 0), 1);
    // The mode setter returns nothing to check here, so its refusal shows in the log, which says
    // "status" for a mode too, and in the untouched zero fields of the new context.
    hv_set_opmode(9, HV_OPA_ULOG_ERROR);
    EXPECT_EQ(h().hvh_status, 0);
    EXPECT_EQ(h().hvh_opmode, 0);
    EXPECT_EQ(h().hvh_opa, 0);
    EXPECT_NE(log.text().find("Attempt to set invalid status 7"), std::string::npos);
    EXPECT_NE(log.text().find("Attempt to set invalid status 9"), std::string::npos);
}

TEST_F(Health, ReadOnlyNeedsEveryActorCleared)
{
    hv_set_opmode_rdonly(HV_OPA_INIT_DEINIT);
    EXPECT_TRUE(posted.empty());  // start-up's own read-only raises no alert
    hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
    hv_set_opmode_rdonly(HV_OPA_MEMALLOC_ERROR);
    // Three requests, two alerts: the start-up actor's raised none, so index 1 is the one from
    // memalloc_error.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].reason, "HOVREL_READONLY");
    EXPECT_NE(log.text().find("Hovrel is set to READONLY by actor memalloc_error"),
              std::string::npos);
    hv_set_opmode_ready(HV_OPA_INIT_DEINIT);
    hv_set_opmode_ready(HV_OPA_ULOG_ERROR);
    // Two of the three actors are withdrawn by now, and memalloc_error alone keeps the mode
    // read-only.
    EXPECT_EQ(h().hvh_opmode, HV_OPMODE_RDONLY);
    hv_set_opmode_ready(HV_OPA_MEMALLOC_ERROR);
    EXPECT_EQ(h().hvh_opmode, HV_OPMODE_READY);
    EXPECT_TRUE(hv_is_ready_for_requests());

    hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
    hv_set_opmode(HV_OPMODE_READY, HV_OPA_USER_API);  // the user's word clears all
    EXPECT_EQ(h().hvh_opmode, HV_OPMODE_READY);
    EXPECT_EQ(h().hvh_opa, 0);

    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    EXPECT_EQ(h().hvh_opmode, HV_OPMODE_DEINITING);
}

// A plain TEST, because the fixture's SetUp would allocate a context. The call has no result to
// compare: the test passes if it returns without touching the null context.
TEST(HealthNoContext, DeinitingWithoutAContextDoesNothing)
{
    // Also relies on the tests run before it in this process having left no context behind.
    ASSERT_EQ(hv_gctx, nullptr);
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
}

}  // namespace

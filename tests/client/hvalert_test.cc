/*
 * Checks that an alert reaches the consumer of the configured channel with its seven values
 * intact, and that it is refused with an error while no usable configuration is installed. The
 * configuration is process-wide state set through SetHva, so the tests that install one take it
 * out again with nullptr. The remaining tests pin the platform constants and check that the
 * assertion and fault hooks let the caller go on.
 */
#include "hvalert/hvalert.h"

#include <thread>

#include <gtest/gtest.h>

#include "hvassert/hvassert.h"
#include "hvplatformsettings/hvplatformsettings.h"
#include "tdi/tdi.h"

namespace {

TEST(SendAlert, WithoutConfiguration)
{
    hvalert::SetHva(nullptr);
    EXPECT_EQ(hvalert::SendAlert("a", "m", "f", "ALERT", 1, 2, "msg").Error(),
              "HvAlertConfig not initialized");
    // A configuration without a channel is no configuration.
    hvalert::SetHva(std::make_shared<hvalert::HvAlertConfig>());
    EXPECT_EQ(hvalert::SendAlert("a", "m", "f", "ALERT", 1, 2, "msg").Error(),
              "HvAlertConfig not initialized");
    hvalert::SetHva(nullptr);
}

TEST(SendAlert, TheConsumerGetsTheSevenValues)
{
    auto cfg = std::make_shared<hvalert::HvAlertConfig>();
    cfg->HvAlertChan = std::make_shared<hvchan::Chan<hvalert::HvAlertInfo>>();  // no buffer
    hvalert::SetHva(cfg);
    std::optional<hvalert::HvAlertInfo> got;
    // The receiver needs a thread of its own because the channel has no buffer to keep the alert
    // for a later receive. `got` is read only after join(), which orders the consumer's write
    // before the checks.
    std::thread consumer([&] { got = cfg->HvAlertChan->Receive(); });
    EXPECT_FALSE(hvalert::SendAlert("name", "mod:3", "/f.cc", "ALERT", 3, 5, "text \"q\""));
    consumer.join();
    hvalert::SetHva(nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Alertname, "name");
    EXPECT_EQ(got->Module, "mod:3");
    EXPECT_EQ(got->Filename, "/f.cc");
    EXPECT_EQ(got->Level, "ALERT");
    EXPECT_EQ(got->Lineno, 3);
    EXPECT_EQ(got->Errno, 5);
    EXPECT_EQ(got->AlertMsg, "text \"q\"");
}

TEST(PlatformSettings, Values)
{
    using namespace hvplatformsettings;
    EXPECT_FALSE(FSI_LIGHT_API_ENABLED);
    EXPECT_FALSE(USE_IMPERSONATION_HEADER);
    EXPECT_TRUE(USE_HVDA_ACTION_SOURCE);
    EXPECT_TRUE(WEB_SERVER_LOCALHOST);
    EXPECT_EQ(HV_DEVICE_DESCRIPTION, "Windows Hovrel for Desktop App");
    EXPECT_FALSE(LOCK_SNAPSHOT_ENABLED);
    EXPECT_EQ(HvActionSource, "HVDA");
    EXPECT_EQ(HvDeviceType, "HVDA");
}

TEST(Hooks, NeverTakeTheFaultyPath)
{
    // Coming back from these two calls is itself the check: a hook that aborted or exited would
    // end the test program here.
    hvassert::HVGO_DEBUG_ASSERT("da:Test:1", false);
    hvassert::HVGO_DEBUG_EXIT(5);
    EXPECT_FALSE(tdi::GTFI_ACTION("ta:Test:1a"));
    tdi::GTFI_ACTION_SLEEP("ta:Test:1b", 3600);  // returns at once
    EXPECT_FALSE(tdi::GTFI_ACTION_RESPONSE("ta:Test:1c", nullptr, 500));
    EXPECT_FALSE(tdi::GTFI_ACTION_ERROR_RESPONSE("ta:Test:1d", nullptr, hverr::error::New("x")));
    EXPECT_FALSE(tdi::GTFI_EVENT_FAKEUPLOAD());
}

}  // namespace

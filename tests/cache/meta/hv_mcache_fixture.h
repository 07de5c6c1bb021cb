// The test fixture of the folder cache: McacheEnv started before each test
// and stopped after it, with the engine log captured.
#pragma once

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "hv_mcache_env.h"

namespace hvmtest {

class McacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env.start(store_base()), 0) << log.text(); }
    // Where the store goes: a fresh private folder unless a fixture needs
    // another file system (region bitmaps need tmpfs).
    virtual std::string store_base() { return ""; }
    void TearDown() override
    {
        if (!stopped)
            env.stop();
    }
    // Stops the cache and the engine inside the test; the number of folders
    // the last pass kept.
    int stop(int passes)
    {
        stopped = true;
        return env.stop(passes);
    }

    hvtest::LogCapture log;
    McacheEnv env;
    bool stopped = false;
};

}  // namespace hvmtest

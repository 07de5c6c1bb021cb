// Starting the test server from a gtest test.
#pragma once

#include <gtest/gtest.h>

#include "cloudsrv.h"

namespace cloudsrv {

// The started server, or null after recording a test failure with the reason.
inline std::unique_ptr<CloudServer> StartForTest(const Options &opts = {})
{
    std::string err;
    auto srv = CloudServer::Start(opts, &err);
    if (!srv)
        ADD_FAILURE() << "the test server did not start: " << err;
    return srv;
}

}  // namespace cloudsrv

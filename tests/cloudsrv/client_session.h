// The test server with the cloud client pointed at it: its CA trusted and the
// recovery program's action source set, as every client and recovery test
// needs. Tests that include this link the client.
#pragma once

#include "cfsapi/cfsapi.h"
#include "testing.h"

namespace cloudsrv {

// The started server, or null after recording a test failure. The caller
// resets the CA setting (cfsapi::SetCABundle("")) when it is done.
inline std::unique_ptr<CloudServer> StartForClient(const Options &opts = {})
{
    auto srv = StartForTest(opts);
    if (srv) {
        cfsapi::SetCABundle(srv->CAFile());
        cfsapi::HvActionSource = "HOVREL_RECOVERY";
    }
    return srv;
}

}  // namespace cloudsrv

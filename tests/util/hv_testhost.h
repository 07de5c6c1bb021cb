// The one test host of the engine: the host callback table (hv_host.h) set
// per test. A test makes a TestHost, puts its own functions into the entries
// its path reaches, and every entry goes back to its stub when the object
// dies, so no test sees another's callbacks.
#pragma once

#include <string>

#include "hv_host.h"

namespace hvtest {

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    // The engine's table itself: assign entries through it.
    hv_host_callbacks_t *operator->() { return &hv_host; }
    hv_host_callbacks_t &table() { return hv_host; }

    // Installs HvGetFromCFS_Fid_C asking the cloud test server at `base_url`
    // (GET /api/v1/fs/ids/folder/<id>, through the client's request engine):
    // 0 when the server has the folder, ENOENT (2) when it answers 404, and
    // the HTTP status otherwise. No list is returned (the engine passes
    // list_contents 0 and only frees one).
    void use_cloud_fid_lookup(const std::string &base_url);

    // Installs HvFSIListByPathCFS_C and HvFSIListByFidCFS_C listing folders
    // of the cloud test server at `base_url` (GET "api/v1/fs/<path>" and
    // "api/v1/fs/ids/folder/<id>" with list_content, through the client's
    // request engine) and turning each folder record into a folder list
    // (hv_testhost_list.cc).
    void use_cloud_listing(const std::string &base_url);
};

// The bytes of the last list the listing callbacks made for the folder id
// (its text), empty when none; a test compares them with what the engine
// stored.
std::string LastListing(const std::string &fid_text);

}  // namespace hvtest

// Namespace-operation callbacks of the test host: which entry names are
// temporary names of applications, and an alert sink that keeps what it is
// given. Installed into a TestHost, which puts the table back when the test
// ends.
#pragma once

#include <string>
#include <vector>

#include "hv_testhost.h"

namespace hvtest {

struct PostedAlert {
    std::string reason, level, msg;
    int num;
};

// HvIsAllowedTmpFileBasenm_C: true for a name that starts with "~$" or ends
// in ".tmp" (what office applications save through); HvPostAlert_C: each
// alert kept, in the order posted, until TakeAlerts.
void use_ns_answers(TestHost &host);
std::vector<PostedAlert> TakeAlerts();

}  // namespace hvtest

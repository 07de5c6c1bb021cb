#include "hv_testhost.h"

namespace hvtest {

TestHost::TestHost() { hv_host_reset(); }
TestHost::~TestHost() { hv_host_reset(); }

}  // namespace hvtest

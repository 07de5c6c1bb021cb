#include "hv_host.h"

#include "ov_logging_common.h"

namespace {

// A host that has not provided a callback cannot serve the path that needs
// it: stop rather than guess.
#define HV_HOST_STUB(ret, name, args)                                                              \
    ret stub_##name args { OV_FATAL(0, "function %s: Not Implemented", #name); }
HV_HOST_CALLBACKS(HV_HOST_STUB)
#undef HV_HOST_STUB

#define HV_HOST_STUB_ENTRY(ret, name, args) .name = stub_##name,
constexpr hv_host_callbacks_t kStubs = {HV_HOST_CALLBACKS(HV_HOST_STUB_ENTRY)};
#undef HV_HOST_STUB_ENTRY

}  // namespace

hv_host_callbacks_t hv_host = kStubs;

void hv_host_reset(void) { hv_host = kStubs; }

#include "hv_host.h"

#include "ov_logging_common.h"

namespace {

// A host that has not provided a callback cannot serve the path that needs
// it: stop rather than guess.
#define HV_HOST_STUB(name) OV_FATAL(0, "function %s: Not Implemented", name)

void stub_post_alert(const char *, int, const char *, int, const char *, const char *)
{
    HV_HOST_STUB("HvPostAlert_C");
}
int stub_is_allowed_tmp(const char *) { HV_HOST_STUB("HvIsAllowedTmpFile_C"); }
int stub_get_rcvry(const char *, struct hv_rcvry_xattr *) { HV_HOST_STUB("HvGetRcvryXattr"); }
int stub_set_rcvry(const char *, struct hv_rcvry_xattr *) { HV_HOST_STUB("HvSetRcvryXattr"); }

constexpr hv_host_callbacks_t kStubs = {stub_post_alert, stub_is_allowed_tmp, stub_get_rcvry,
                                        stub_set_rcvry};

}  // namespace

hv_host_callbacks_t hv_host = kStubs;

void hv_host_reset(void) { hv_host = kStubs; }

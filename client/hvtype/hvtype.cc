/*
 * Stamps a cloud request with its id, credentials and start time, and gives a response's error
 * text and whether its status is one the request accepts.
 */
#include "hvtype/hvtype.h"

#include <algorithm>

namespace hvtype {

void CFSRequest::FillRequest(const std::string &url, const std::string &method,
                             const std::string &token, const std::string &deviceId,
                             const std::string &prefix)
{
    HvReqId = prefix + hvutil::NewUUID();
    HvReqContext = HVGO_CTX_INTERNAL;
    HvLogLevel = 2;
    HvUrl = url;
    HvMethod = method;
    HvAuthToken = token;
    HvDeviceId = deviceId;
    HvDADeviceId.clear();
    HvStartTime = hvutil::CurTimeInMicroSec();
}

std::string CFSResponse::ErrorMsg() const { return HvError ? HvError.Error() : "None"; }

bool CFSResponse::IsSkipCFSError() const
{
    // Without an attached request there is no list to consult, so no status counts as accepted.
    if (!HvRequest)
        return false;
    const auto &skip = HvRequest->HvSkipCFSErrors;
    return std::find(skip.begin(), skip.end(), HvStatus) != skip.end();
}

}  // namespace hvtype

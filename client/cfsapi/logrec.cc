// The HTTP log records of cloud requests and answers.
//
// Only the fields named here reach a record. The credentials of a request
// (token, basic value, the Authorization header) are never among them; a
// lock token is written as a short prefix (by the record itself), and the
// raw answer is rendered with its secret headers hidden.
#include "cfsapi/cfsapi.h"
#include "hvlog/http_log.h"

namespace cfsapi {
namespace {

std::string header(const hvtype::CFSRequest &r, const char *name)
{
    auto it = r.HvHeaders.find(name);
    return it == r.HvHeaders.end() ? std::string() : it->second;
}

std::string query(const hvtype::CFSRequest &r, const char *name)
{
    auto it = r.HvQueryParams.find(name);
    return it == r.HvQueryParams.end() ? std::string() : it->second;
}

// The members a request and its answer record share.
hvlog::HttpLogMessage common(const hvtype::CFSRequest &r)
{
    hvlog::HttpLogMessage m;
    m.CfsEventType = r.HvAPIName;
    m.ChunkNum = header(r, "X-Orvane-Chunk-Num");
    m.UploadId = header(r, "X-Orvane-Upload-Id");
    m.Utxid = r.HvUserTxId;
    m.Username = r.HvUserName;
    if (r.HvReqContext == hvtype::HVGO_CTX_API)
        m.TavikRequestId = r.HvReqId;
    else
        m.HovrelRequestId = r.HvReqId;
    m.EntryId = query(r, "entry_id");
    m.PrevEntryId = header(r, "X-Orvane-Previous-EntryId");
    m.LastModified = header(r, "Last-Modified");
    m.LkToken = header(r, "X-Orvane-Lock-Token");
    m.Appname = r.HvAppName;
    m.Uri = r.HvReqUrl;
    m.RequestMethod = r.HvMethod;
    m.ClientId = r.HvDeviceId;
    m.DADeviceId = r.HvDADeviceId;
    m.DriveId = r.HvDriveId;
    m.FileRange = header(r, "Range");
    m.Sregion = r.Sregion;
    m.Eregion = r.Eregion;
    m.Nregion = r.Nregion;
    m.Soffset = header(r, "X-File-Start-Offset");
    m.Eoffset = header(r, "X-File-End-Offset");
    m.DSyncId = header(r, "X-Orvane-Diff-Sync-Id");
    return m;
}

}  // namespace

void LogCFSRequest(const hvtype::CFSRequest &req, ov::source_location loc)
{
    if (req.HvLogLevel > 1)
        return;
    hvlog::HttpLogMessage m = common(req);
    if (req.HvAPIName.find("xlm:") != std::string::npos && req.HvReqBody) {
        if (const auto *j = std::get_if<hvtype::Json>(&*req.HvReqBody))
            m.XlmRequest = *j;  // secret members are shortened by the record
        else
            m.XlmRequest = hvtype::Json(std::get<hvtype::Bytes>(*req.HvReqBody));
    }
    m.Message = "CFS-Request.";
    m.LogHttp(hvlog::CallSite::From(loc));
}

void LogCFSResponse(const hvtype::CFSResponse &resp, ov::source_location loc)
{
    static const hvtype::CFSRequest none;
    const hvtype::CFSRequest &req = resp.HvRequest ? *resp.HvRequest : none;
    const int64_t respTime = hvutil::CurTimeInMicroSec() - req.HvStartTime;
    const uint64_t wait = resp.HvWaitSeconds * 1000000;
    cfsAPIList().StatsAPIUpdate("", req.HvAPIName, "", 0, resp.HvStatus, (uint64_t)respTime, wait,
                                resp.HvSize, (uint64_t)req.HvReqSize);
    if (resp.IsSkipCFSError())
        return;
    const bool success =
        (!resp.HvError && resp.HvStatus >= 200 && resp.HvStatus <= 299) || resp.HvStatus == 304;
    if (req.HvLogLevel > 1 && success)
        return;

    hvlog::HttpLogMessage m = common(req);
    m.OrvaneRequestId = resp.HvCFSReqId;
    if (m.EntryId.empty())
        if (const auto *cr = resp.Response<hvtype::CFSCreateFileResponse>())
            m.EntryId = cr->Entry_id;
    m.Status = resp.HvStatus;
    m.RequestSize = (uint64_t)req.HvReqSize;
    m.ResponseSize = resp.HvSize;
    m.ResponseTime = respTime;
    if (resp.HvError)
        m.ErrorMsg = resp.HvError.Error();
    m.OrigSize = header(req, "X-Orvane-Original-Size");
    m.Message = "CFS-Response.";
    if (!success) {
        if (resp.HvHttpResponse)
            m.Message += " Response: " + hvhttp::Describe(*resp.HvHttpResponse);
        if (resp.HvResponseBody)
            m.Message += " Response-Body: " + *resp.HvResponseBody;
    }
    m.LogHttp(hvlog::CallSite::From(loc));
}

}  // namespace cfsapi

/*
 * Turns a filled-in HTTP record into one JSON line and hands it to the shared writer. Encode adds
 * the keys in statement order, and the small helper lambdas decide whether a field appears at all.
 * The lock token and the XLM request go through hvredact before they enter the object, so the
 * dumped text holds their shortened forms.
 */
#include "hvlog/http_log.h"

#include "hvredact/hvredact.h"

namespace hvlog {

std::string HttpLogMessage::Encode(const CallSite &site) const
{
    // An ordered object keeps insertion order; the library's default object type would sort the
    // keys by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto text = [&](const char *key, const std::string &v) {
        if (!v.empty())
            j[key] = v;
    };
    // Zero counts as "not set" here, so a value whose zero must be visible belongs in an optional
    // field and goes through `opt`.
    auto num = [&](const char *key, auto v) {
        if (v != 0)
            j[key] = v;
    };
    auto opt = [&](const char *key, const auto &v) {
        if (v)
            j[key] = *v;
    };
    j["asctime"] = LogTime();
    j["level"] = "INFO";
    // File name and line come from `site`, not from the record's own File and Line.
    j["filename"] = std::string(BaseName(site.file));
    j["line"] = site.line;
    text("event_name", EventType);
    text("cfs_event_name", CfsEventType);
    text("chunk_num", ChunkNum);
    text("upload_id", UploadId);
    num("utxid", Utxid);
    text("username", Username);
    text("tavik_request_id", TavikRequestId);
    text("hovrel_request_id", HovrelRequestId);
    text("orvane_request_id", OrvaneRequestId);
    text("entryid", EntryId);
    text("prev_entryid", PrevEntryId);
    text("last_modified", LastModified);
    // An empty token stays empty after shortening, so the key is still left out. A 12-byte ASCII
    // token shows 3 bytes and "...".
    text("lock_token", hvredact::HeaderValue("X-Orvane-Lock-Token", LkToken));
    text("application", Appname);
    j["request"] = Uri;
    j["request_method"] = RequestMethod;
    text("source_path", SrcPath);
    text("target_path", TargetPath);
    text("client_id", ClientId);
    text("da_device_id", DADeviceId);
    text("drive_id", DriveId);
    text("client_action_source", ActionSource);
    text("client_ip_address", ClientIp);
    text("user_agent", UserAgent);
    text("client_range", FileRange);
    opt("start_region", Sregion);
    opt("end_region", Eregion);
    opt("total_region", Nregion);
    text("start_offset", Soffset);
    text("end_offset", Eoffset);
    text("diff_syncid", DSyncId);
    num("expected_http_status_code", ExpStatus);
    num("http_status_code", Status);
    opt("request_size", RequestSize);
    opt("response_size", ResponseSize);
    opt("response_time", ResponseTime);
    num("mid2handler_time", Mid2HTime);
    num("running_tasks", TaskCount);
    text("error_msg", ErrorMsg);
    text("checksum", Cksum);
    text("orig_size", OrigSize);
    if (!XlmRequest.is_null()) {
        // Json edits in place and this method is const, so a copy is shortened and the caller's
        // record keeps its values.
        nlohmann::ordered_json x = XlmRequest;
        hvredact::Json(x);
        j["xlm_request"] = std::move(x);
    }
    if (LsProf)
        j["list_prof"] = hvcontext::ToJson(*LsProf);
    // Written even when empty, like "request" and "request_method".
    j["message"] = Message;
    // No HTML escaping; bytes that are not UTF-8 become U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void HttpLogMessage::LogHttp(const CallSite &site) const { hvgo_logger.Print(Encode(site) + "\n"); }

}  // namespace hvlog

// The HTTP log record: one JSON object describing a cloud request or answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hvcontext/list_resp_time.h"
#include "hvlog/hvlog.h"
#include "ov_source_location.h"

namespace hvlog {

using AsciiTime = std::string;  // written as the time of writing, whatever it holds
using LevelInfo = std::string;  // written as "INFO", whatever it holds
struct FilePath {
    std::string filename;  // written as its last element
};

// Fields in the order of their keys. Text and number fields marked "omit" are
// left out when empty or zero; optional fields when absent (a present 0 is
// written); XlmRequest when null.
struct HttpLogMessage {
    AsciiTime ASCTime;                     // "asctime"
    LevelInfo Level;                       // "level"
    FilePath File;                         // "filename"
    int Line = 0;                          // "line"
    std::string EventType;                 // "event_name" omit
    std::string CfsEventType;              // "cfs_event_name" omit
    std::string ChunkNum;                  // "chunk_num" omit
    std::string UploadId;                  // "upload_id" omit
    uint64_t Utxid = 0;                    // "utxid" omit
    std::string Username;                  // "username" omit
    std::string TavikRequestId;            // "tavik_request_id" omit
    std::string HovrelRequestId;           // "hovrel_request_id" omit
    std::string OrvaneRequestId;           // "orvane_request_id" omit
    std::string EntryId;                   // "entryid" omit
    std::string PrevEntryId;               // "prev_entryid" omit
    std::string LastModified;              // "last_modified" omit
    std::string LkToken;                   // "lock_token" omit; a secret, written as a prefix
    std::string Appname;                   // "application" omit
    std::string Uri;                       // "request"
    std::string RequestMethod;             // "request_method"
    std::string SrcPath;                   // "source_path" omit
    std::string TargetPath;                // "target_path" omit
    std::string ClientId;                  // "client_id" omit
    std::string DADeviceId;                // "da_device_id" omit
    std::string DriveId;                   // "drive_id" omit
    std::string ActionSource;              // "client_action_source" omit
    std::string ClientIp;                  // "client_ip_address" omit
    std::string UserAgent;                 // "user_agent" omit
    std::string FileRange;                 // "client_range" omit
    std::optional<int> Sregion;            // "start_region" omit
    std::optional<int> Eregion;            // "end_region" omit
    std::optional<int> Nregion;            // "total_region" omit
    std::string Soffset;                   // "start_offset" omit
    std::string Eoffset;                   // "end_offset" omit
    std::string DSyncId;                   // "diff_syncid" omit
    int ExpStatus = 0;                     // "expected_http_status_code" omit
    int Status = 0;                        // "http_status_code" omit
    std::optional<uint64_t> RequestSize;   // "request_size" omit
    std::optional<uint64_t> ResponseSize;  // "response_size" omit
    std::optional<int64_t> ResponseTime;   // "response_time" omit
    int64_t Mid2HTime = 0;                 // "mid2handler_time" omit
    int TaskCount = 0;                     // "running_tasks" omit: tasks running in the process
    std::string ErrorMsg;                  // "error_msg" omit
    std::string Cksum;                     // "checksum" omit
    std::string OrigSize;                  // "orig_size" omit
    nlohmann::ordered_json XlmRequest;     // "xlm_request" omit; secret members redacted
    std::optional<hvcontext::ListRespTime> LsProf;  // "list_prof" omit
    std::string Message;                            // "message"

    // Writes the record as one line, naming `site` (the caller's position by
    // default; a helper passes on its own caller's position).
    void LogHttp(ov::source_location loc = ov::source_location::current()) const
    {
        LogHttp(CallSite::From(loc));
    }
    void LogHttp(const CallSite &site) const;

    // The JSON object as LogHttp writes it for `site`, without the line feed.
    std::string Encode(const CallSite &site) const;
};

}  // namespace hvlog

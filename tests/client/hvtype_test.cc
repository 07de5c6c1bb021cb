/*
 * Checks how JSON text becomes typed records and how those records are written back, then how
 * requests and responses built on them behave. StrInt and StrFloat take a number either bare or as
 * text. The record tests run a decode and an encode through one table, so a row fixes which keys
 * are read, which defaults appear and in what order members are written. Later tests cover partly
 * filled records after an error, the fields FillRequest sets or leaves, and ExpectBody, which
 * hands a body on as raw bytes or as a decoded record held in a std::any.
 */
#include "hvtype/hvtype.h"

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace {

using namespace hvtype;

TEST(StrInt, NumbersAndDecimalTexts)
{
    // The whole text must be a decimal number: a sign is accepted, but spaces, a trailing letter,
    // a hex prefix and an empty string are not. One past INT64_MAX is refused in both forms with
    // different errors: as text it is "out of range", as a bare number it "cannot unmarshal".
    struct Case {
        std::string json;
        bool ok;
        int64_t want;
        std::string err;  // part of the error text
    } cases[] = {
        {"42", true, 42, ""},
        {"\"42\"", true, 42, ""},
        {"\"-7\"", true, -7, ""},
        {"\"+3\"", true, 3, ""},
        {"-9223372036854775808", true, INT64_MIN, ""},
        {"\"9223372036854775807\"", true, INT64_MAX, ""},
        {"null", true, 5, ""},  // left as it was
        {"\"4x\"", false, 5, "invalid syntax"},
        {"\" 42\"", false, 5, "invalid syntax"},
        {"\"\"", false, 5, "invalid syntax"},
        {"\"0x10\"", false, 5, "invalid syntax"},
        {"\"9223372036854775808\"", false, 5, "out of range"},
        {"9223372036854775808", false, 5, "cannot unmarshal"},
        {"1.5", false, 5, "cannot unmarshal"},
        {"true", false, 5, "cannot unmarshal"},
        {"\"4", false, 5, "json"},
    };
    for (const Case &c : cases) {
        // The start value 5 appears in no input, so a row expecting 5 proves that null or a failed
        // decode left the variable alone.
        StrInt v(5);
        hverr::error err = DecodeStrInt(c.json, v);
        // An error converts to true when it is set, so a success is its negation.
        EXPECT_EQ(!err, c.ok) << c.json << " " << err.Error();
        EXPECT_EQ(v.v, c.want) << c.json;
        if (!c.ok) {
            EXPECT_NE(err.Error().find(c.err), std::string::npos) << c.json << " " << err.Error();
        }
    }
}

TEST(StrFloat, NumbersAndDecimalTexts)
{
    // A leading plus, a missing digit before the point and an exponent are accepted. 1e400 is
    // beyond the range of a double and fails instead of turning into infinity, and the text "inf"
    // is refused as well.
    struct Case {
        std::string json;
        bool ok;
        double want;
    } cases[] = {
        {"\"1700000000.25\"", true, 1700000000.25},
        {"1700000000.25", true, 1700000000.25},
        {"2", true, 2},
        {"\"-1e3\"", true, -1000},
        {"\"+.5\"", true, 0.5},
        {"\"1E-2\"", true, 0.01},
        {"\"abc\"", false, 9},
        {"\"1e400\"", false, 9},
        {"\"inf\"", false, 9},
        {"\"--1\"", false, 9},
        {"\" 1\"", false, 9},
        {"[1]", false, 9},
    };
    for (const Case &c : cases) {
        StrFloat v(9);
        hverr::error err = DecodeStrFloat(c.json, v);
        EXPECT_EQ(!err, c.ok) << c.json << " " << err.Error();
        // The comparison allows a few units of rounding, which values such as 0.01 need. Failed
        // rows must still hold the 9 they started with.
        EXPECT_DOUBLE_EQ(v.v, c.want) << c.json;
    }
}

// Each record: decode the input, then encode what was decoded. Rows give the
// encoding expected, or a part of the decoding error.
template <class R>
std::pair<std::string, std::string> round_trip(const std::string &in)
{
    // A fresh record for each call keeps rows independent, and members absent from the input are
    // encoded from their defaults.
    R r;
    // A failure returns the error text with an empty encoding, so the half-filled record is not
    // compared.
    if (hverr::error err = Unmarshal(in, r))
        return {"", err.Error()};
    return {Marshal(r), ""};
}

TEST(JsonRecords, ReadAndWriteEveryRecord)
{
    using Fn = std::function<std::pair<std::string, std::string>(const std::string &)>;
    // The record type has to be known at compile time, but the rows name it as a string. The map
    // joins the two by holding one instance of round_trip per type; a new record needs an entry
    // here before rows can use it.
    const std::map<std::string, Fn> codec = {
        {"CFSFsCreateFolderRequest", round_trip<CFSFsCreateFolderRequest>},
        {"CFSIdRenameFolderRequest", round_trip<CFSIdRenameFolderRequest>},
        {"CFSFileSystemReq", round_trip<CFSFileSystemReq>},
        {"CFSFsCreateFolderResponse", round_trip<CFSFsCreateFolderResponse>},
        {"CFSRenameFolderResponse", round_trip<CFSRenameFolderResponse>},
        {"CFSRenameFileResponse", round_trip<CFSRenameFileResponse>},
        {"CFSCreateFileResponse", round_trip<CFSCreateFileResponse>},
        {"CFSCommitResp", round_trip<CFSCommitResp>},
        {"CFSDSyncStatusResp", round_trip<CFSDSyncStatusResp>},
        {"CFSDSyncErrorResp", round_trip<CFSDSyncErrorResp>},
        {"CFSFSLockInfo", round_trip<CFSFSLockInfo>},
        {"CFSFolderInfo", round_trip<CFSFolderInfo>},
        {"CFSVersionInfo", round_trip<CFSVersionInfo>},
        {"CFSFileInfo", round_trip<CFSFileInfo>},
        {"CFSListFileResponse", round_trip<CFSListFileResponse>},
        {"CFSListFolderResponse", round_trip<CFSListFolderResponse>},
    };
    // Unknown members are dropped, keys match without regard to case, and output follows the
    // record's own order, not that of the input. CFSFileSystemReq leaves out empty members, so {}
    // stays {}, while CFSFsCreateFolderRequest writes its empty action. Number rules differ by
    // member: lock_timeout takes "30" and writes 30, but size in CFSCommitResp refuses "12".
    // Folding the case does not bridge an underscore, so entry_id is ignored where the key is
    // entryId.
    struct Case {
        std::string record, in, out, err;
    } cases[] = {
        {"CFSFsCreateFolderRequest", R"({"ACTION":"add_folder","x":1})",
         R"({"action":"add_folder"})", ""},
        {"CFSFsCreateFolderRequest", R"({})", R"({"action":""})", ""},
        {"CFSIdRenameFolderRequest", R"({"name":"n","destination_id":"d","action":"move"})",
         R"({"action":"move","destination_id":"d","name":"n"})", ""},
        {"CFSIdRenameFolderRequest", R"({})", R"({"action":"","destination_id":"","name":""})", ""},
        {"CFSFileSystemReq", R"({})", R"({})", ""},
        {"CFSFileSystemReq", R"({"lock_timeout":"30","action":"lock","Total_Lock_Time":7})",
         R"({"action":"lock","lock_timeout":30,"total_lock_time":7})", ""},
        {"CFSFileSystemReq",
         R"({"lock_timeout":30,"destination":"/a","entry_id":"e","lock_token":"t","permissions":"p","collaboration":"c"})",
         R"({"destination":"/a","permissions":"p","entry_id":"e","lock_token":"t","collaboration":"c","lock_timeout":30})",
         ""},
        {"CFSFileSystemReq", R"({"lock_timeout":"3x"})", "", "invalid syntax"},
        {"CFSFileSystemReq", R"({"total_lock_time":-1})", "", "cannot unmarshal"},
        {"CFSFileSystemReq", R"({"action":5})", "", "cannot unmarshal number"},
        {"CFSFsCreateFolderResponse", R"({"Folder_ID":"f","PATH":"/a"})",
         R"({"folder_id":"f","path":"/a"})", ""},
        {"CFSRenameFolderResponse", R"({"folder_id":"f","path":"/b"})",
         R"({"folder_id":"f","path":"/b"})", ""},
        {"CFSRenameFileResponse", R"({"group_id":"g","path":"/c","folder_id":"x"})",
         R"({"group_id":"g","path":"/c"})", ""},
        {"CFSCreateFileResponse", R"({"checksum":"c","group_id":"g","entry_id":"e"})",
         R"({"checksum":"c","group_id":"g","entry_id":"e"})", ""},
        {"CFSCreateFileResponse",
         R"({"checksum":"c","group_id":"g","entry_id":"e","path":"","conflict_resolution_path":""})",
         R"({"checksum":"c","group_id":"g","entry_id":"e"})", ""},
        {"CFSCreateFileResponse",
         R"({"entry_id":"e","path":"/p","conflict_resolution_path":"/p-1"})",
         R"({"checksum":"","group_id":"","entry_id":"e","path":"/p","conflict_resolution_path":"/p-1"})",
         ""},
        {"CFSCommitResp", R"({"size":12,"checksum":"c","entryId":"e","entry_id":"no"})",
         R"({"size":12,"checksum":"c","entryId":"e"})", ""},
        {"CFSCommitResp", R"({"size":1.5})", "", "cannot unmarshal"},
        {"CFSCommitResp", R"({"size":"12"})", "", "cannot unmarshal string"},
        {"CFSDSyncStatusResp",
         R"({"id":"i","status":"done","success":{"checksum":"c","entryId":"e"},"error":{"code":"","message":""}})",
         R"({"id":"i","status":"done","success":{"checksum":"c","entryId":"e"},"error":{"code":"","message":""}})",
         ""},
        {"CFSDSyncStatusResp", R"({"status":"failed","error":{"CODE":"E1","message":"m"}})",
         R"({"id":"","status":"failed","success":{"checksum":"","entryId":""},"error":{"code":"E1","message":"m"}})",
         ""},
        {"CFSDSyncStatusResp", R"({"success":[]})", "", "cannot unmarshal array"},
        {"CFSDSyncErrorResp", R"({"error":{"statusCode":"409","message":"conflict"}})",
         R"({"error":{"statusCode":"409","message":"conflict"}})", ""},
        {"CFSFSLockInfo", R"({})", R"({})", ""},
        {"CFSFSLockInfo",
         R"({"owner_id":7,"first_name":"A","last_name":"B","email":"e","collaboration":"c"})",
         R"({"owner_id":7,"first_name":"A","last_name":"B","email":"e","collaboration":"c"})", ""},
        {"CFSFolderInfo",
         R"({"name":"n","path":"/n","folder_id":"f","lastModified":1700000000,"is_folder":true})",
         R"({"name":"n","path":"/n","folder_id":"f","lastModified":1700000000,"is_folder":true})",
         ""},
        {"CFSFolderInfo", R"({"is_folder":"yes"})", "", "cannot unmarshal string"},
        {"CFSVersionInfo", R"({"size":-1,"lastModified":"Mon","entry_id":"e"})",
         R"({"is_folder":false,"entry_id":"e","checksum":"","lastModified":"Mon","uploaded_by":"","size":-1})",
         ""},
        {"CFSFileInfo",
         R"({"name":"f","size":10,"locked":true,"lock_info":{"email":"x@y"},"num_versions":2})",
         R"({"name":"f","path":"","entry_id":"","group_id":"","checksum":"","size":10,"last_modified":"","locked":true,"lock_info":{"email":"x@y"},"is_folder":false,"uploaded_by":"","num_versions":2})",
         ""},
        {"CFSFileInfo", R"({"lock_info":null})",
         R"({"name":"","path":"","entry_id":"","group_id":"","checksum":"","size":0,"last_modified":"","locked":false,"is_folder":false,"uploaded_by":"","num_versions":0})",
         ""},
        {"CFSListFileResponse",
         R"({"name":"f","size":3,"versions":[{"entry_id":"e1","size":3},{"entry_id":"e0"}]})",
         R"({"name":"f","path":"","group_id":"","entry_id":"","lastModified":"","num_versions":0,"size":3,"locked":false,"is_folder":false,"uploaded_by":"","checksum":"","versions":[{"is_folder":false,"entry_id":"e1","checksum":"","lastModified":"","uploaded_by":"","size":3},{"is_folder":false,"entry_id":"e0","checksum":"","lastModified":"","uploaded_by":"","size":0}]})",
         ""},
        {"CFSListFileResponse", R"({"versions":{}})", "", "cannot unmarshal object"},
        {"CFSListFolderResponse",
         R"({"name":"Shared","folder_id":"F","cffl_version":3,"is_folder":true})",
         R"({"name":"Shared","path":"","folder_id":"F","parent_id":"","lastModified":0,"is_folder":true,"cache_hit":false,"cffl_version":3})",
         ""},
        {"CFSListFolderResponse",
         R"({"fixedFolder":true,"count":2,"offset":1,"total_count":9,"public_links":"p","allow_links":true,"restrict_move_delete":true,"cache_hit":true,"folders":[{"name":"a","folder_id":"A","is_folder":true}],"files":[{"name":"b","size":4}]})",
         R"({"fixedFolder":true,"name":"","path":"","folder_id":"","parent_id":"","lastModified":0,"count":2,"offset":1,"total_count":9,"is_folder":false,"public_links":"p","allow_links":true,"restrict_move_delete":true,"cache_hit":true,"cffl_version":0,"folders":[{"name":"a","path":"","folder_id":"A","lastModified":0,"is_folder":true}],"files":[{"name":"b","path":"","entry_id":"","group_id":"","checksum":"","size":4,"last_modified":"","locked":false,"is_folder":false,"uploaded_by":"","num_versions":0}]})",
         ""},
        {"CFSListFolderResponse", R"({"lastModified":-5})", "", "cannot unmarshal number -5"},
        {"CFSListFolderResponse", R"([1,2])", "", "cannot unmarshal array"},
        {"CFSListFolderResponse", R"({"name":)", "", "json"},
    };
    for (const Case &c : cases) {
        // A name missing from the map makes at throw, so a misspelt row fails instead of being
        // passed over.
        auto [out, err] = codec.at(c.record)(c.in);
        EXPECT_EQ(out, c.out) << c.record << " " << c.in;
        // An empty err in the row means that decoding must succeed. Comparing with an empty
        // string, not just testing a flag, puts the actual error in the failure output.
        if (c.err.empty()) {
            EXPECT_EQ(err, "") << c.record << " " << c.in;
        } else {
            // Part of the text is enough, since the full message may also name the member or type
            // concerned.
            EXPECT_NE(err.find(c.err), std::string::npos) << c.record << " " << c.in << ": " << err;
        }
    }
}

TEST(JsonRecords, ExactKeysWinAndLaterMembersOverwrite)
{
    CFSFsCreateFolderResponse r;
    ASSERT_FALSE(
        Unmarshal(R"({"Path":"/fold","path":"/exact","folder_id":"1","FOLDER_ID":"2"})", r));
    // Both spellings lead to the same member, and the value that stays is the second one, /exact.
    EXPECT_EQ(r.Path, "/exact");
    EXPECT_EQ(r.Fid, "2");  // the later member wins, as in the input
    // Text after the one value is not read.
    CFSRenameFileResponse g;
    EXPECT_FALSE(Unmarshal(R"({"group_id":"g"} trailing)", g));
    EXPECT_EQ(g.Gid, "g");
    // Members read before a bad one keep their values.
    CFSCommitResp c;
    // Decoding follows the input order and stops at size, so checksum is set but entryId, which
    // comes after it, is not read. A record must therefore not be taken as complete, or as
    // untouched, once Unmarshal has failed.
    EXPECT_TRUE(Unmarshal(R"({"checksum":"c","size":"x","entryId":"e"})", c));
    EXPECT_EQ(c.Checksum, "c");
    EXPECT_EQ(c.EntryId, "");
}

TEST(CFSRequest, FillRequest)
{
    // FillRequest works on a request that may already hold values. The four fields set here show
    // which ones survive: the basic auth, the headers and the user name stay, while HvDADeviceId
    // is cleared.
    CFSRequest r;
    r.HvBasicAuth = "BASIC abc";
    r.HvHeaders["X-Keep"] = "1";
    r.HvDADeviceId = "old";
    r.HvUserName = "u";
    // The clock is read before and after the call, so the start time can be checked as a range
    // without a fixed clock.
    const int64_t before = hvutil::CurTimeInMicroSec();
    r.FillRequest("https://example.invalid", "GET", "tok", "dev", "hv-");
    // The id is the given prefix followed by 36 characters: "hv-" makes 39 in total.
    EXPECT_EQ(r.HvReqId.size(), 3u + 36u);
    EXPECT_EQ(r.HvReqId.rfind("hv-", 0), 0u);
    EXPECT_EQ(r.HvReqContext, HVGO_CTX_INTERNAL);
    EXPECT_EQ(r.HvLogLevel, 2);
    EXPECT_EQ(r.HvUrl, "https://example.invalid");
    EXPECT_EQ(r.HvMethod, "GET");
    EXPECT_EQ(r.HvAuthToken, "tok");
    EXPECT_EQ(r.HvDeviceId, "dev");
    EXPECT_EQ(r.HvDADeviceId, "");
    EXPECT_GE(r.HvStartTime, before);
    EXPECT_LE(r.HvStartTime, hvutil::CurTimeInMicroSec());
    EXPECT_EQ(r.HvBasicAuth, "BASIC abc");
    EXPECT_EQ(r.HvHeaders.at("X-Keep"), "1");
    EXPECT_EQ(r.HvUserName, "u");

    CFSRequest plain;
    plain.FillRequest("u", "POST", "", "", "");
    // With an empty prefix the id is the 36 characters alone.
    EXPECT_EQ(plain.HvReqId.size(), 36u);
    // The first id is compared without its 3-byte prefix, as otherwise the two would differ by the
    // prefix alone and prove nothing about a new id per call.
    EXPECT_NE(plain.HvReqId, r.HvReqId.substr(3));
}

TEST(CFSResponse, ErrorMsgAndSkippedStatuses)
{
    CFSResponse a;
    // A response without an error still gives printable text, so callers can log ErrorMsg without
    // testing first.
    EXPECT_EQ(a.ErrorMsg(), "None");
    a.HvError = hverr::error::New("boom");
    EXPECT_EQ(a.ErrorMsg(), "boom");

    // A status is skipped when the request lists it: 409 and 404 are in the list, 500 is not. The
    // last row has no request at all, and the answer must then be false without following the null
    // pointer.
    struct Case {
        bool has_request;
        int status;
        bool want;
    } cases[] = {{true, 409, true}, {true, 404, true}, {true, 500, false}, {false, 409, false}};
    for (const Case &c : cases) {
        CFSResponse r;
        if (c.has_request) {
            r.HvRequest = std::make_shared<CFSRequest>();
            // The list belongs to the request, so the response has to keep its request for the
            // status to be judged.
            r.HvRequest->HvSkipCFSErrors = {404, 409};
        }
        r.HvStatus = c.status;
        EXPECT_EQ(r.IsSkipCFSError(), c.want) << c.status << " " << c.has_request;
    }
}

TEST(ExpectBody, RawBytesOrADecodedRecord)
{
    // The length 3 is passed because the first byte is zero; a string built from the bare literal
    // would end there and be empty. Raw must return the bytes unchanged, zero included.
    auto [raw, rerr] = ExpectBody::Raw().Decode(std::string("\x00\x01z", 3));
    ASSERT_FALSE(rerr);
    // The cast has to name the type that was stored. Any other type makes any_cast throw.
    EXPECT_EQ(std::any_cast<Bytes>(raw), std::string("\x00\x01z", 3));

    // Into takes a starting record, and the body is decoded over it. The body has no checksum, so
    // "kept" remains, while entry_id is filled from the input.
    CFSCreateFileResponse initial;
    initial.Checksum = "kept";
    auto [dec, derr] = ExpectBody::Into(initial).Decode(R"({"entry_id":"e"})");
    ASSERT_FALSE(derr);
    CFSResponse resp;
    resp.HvResponse = dec;
    // Response returns a pointer to the stored record, which must be tested because it is null
    // when another type is held, as the last check of this group shows.
    ASSERT_TRUE(resp.Response<CFSCreateFileResponse>());
    EXPECT_EQ(resp.Response<CFSCreateFileResponse>()->Entry_id, "e");
    EXPECT_EQ(resp.Response<CFSCreateFileResponse>()->Checksum, "kept");
    EXPECT_EQ(resp.Response<CFSListFileResponse>(), nullptr);

    // Without a starting record, Into decodes into a default one. A body that is not JSON comes
    // back as an error, not as an exception.
    EXPECT_TRUE(ExpectBody::Into<CFSCreateFileResponse>().Decode("not json").err);
    // Json as the target takes a body of free shape, for callers that have no record type for it.
    auto [j, jerr] = ExpectBody::Into<Json>().Decode(R"({"a":[1]})");
    ASSERT_FALSE(jerr);
    EXPECT_EQ(std::any_cast<Json>(j)["a"][0], 1);

    CFSRequest req;
    // JsonBody encodes the record at once and stores the result as the Json alternative of the
    // request body. The body is optional, so it is dereferenced before the alternative is picked.
    req.HvReqBody = JsonBody(CFSFsCreateFolderRequest{"add_folder"});
    EXPECT_EQ(std::get<Json>(*req.HvReqBody).dump(), R"({"action":"add_folder"})");
}

}  // namespace

// Streamed uploads (a whole file by path, single chunks) against the local
// test server.
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cfsapi/cfsapi.h"
#include "cfsapi/dsync.h"
#include "cfsapi/file_upload.h"
#include "cfsapi/upload.h"
#include "hvclock/hvclock.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"
#include "hvurl/hvurl.h"
#include "ov_fault.h"
#include "client_session.h"
#include "destroy_on_read.h"
#include "held_worker.h"
#include "raw_listener.h"

namespace {

using nlohmann::ordered_json;
using A = cloudsrv::Fault::Action;
using H = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "tok-SECRET-4f9a2b77";
const std::string kLockToken = "lock-SECRET-0123456789";
constexpr int64_t MiB = 1048576;

// The byte at i is (i * 31 + seed) % 251, so with seed 7 the data starts 7, 38, 69 and wraps at i
// = 8, where 255 becomes 4. The pattern repeats every 251 bytes. A chunk size of 300000 is no
// multiple of that (the remainder is 55), so neighbouring chunks start at different points and a
// range read from the wrong offset shows up in the comparison.
std::string pattern(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) % 251);
    return s;
}

std::vector<ordered_json> records(const hvtest::LogCapture &cap, const std::string &msg_prefix)
{
    std::vector<ordered_json> out;
    for (const std::string &l : cap.lines()) {
        // Parsing runs with exceptions turned off: a line that is not JSON gives a discarded
        // value, which is no object and is passed over. The prefix must stand at the very start of
        // the message. Matches keep the order of the log, so callers can use back() for the latest
        // record or an index for the n-th send.
        ordered_json j = ordered_json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("message") && j["message"].is_string() &&
            j["message"].get<std::string>().rfind(msg_prefix, 0) == 0)
            out.push_back(j);
    }
    return out;
}

// The boundary of a recorded form request.
std::string boundary_of(const cloudsrv::Recorded &r)
{
    // The expected form can be rebuilt only with the boundary that the request itself declared, so
    // it is read from the recorded header and handed to form_body.
    const std::string ct = r.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    return ct.substr(prefix.size());
}

std::string form_body(const std::string &boundary, const std::string &filename,
                      const std::string &data)
{
    // These are the exact bytes of a form with a single file part, with CRLF line ends and the
    // closing boundary marked by two more dashes. Tests compare the whole body with it, so an
    // extra field, another part header or a missing line end counts as a difference.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
           boundary + "--\r\n";
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        // The uploads below go to paths under /Shared, so the folder is made before any test body
        // runs.
        ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
        upool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 4);
    }
    void TearDown() override
    {
        // The fault hooks and the variable-chunk flag outlive a single test, so they are put back
        // here even when the test ended early. The pool is drained before the fixture's members
        // go, while the server and the temporary directory that a job may still use exist.
        ov_fault_reset();
        cfsapi::VariableChunkUploadEnabled = false;
        upool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        cfsapi::SetCABundle("");
    }

    hvtype::CFSRequest base()
    {
        // Each call builds a new record, so headers or a URL set for one send do not carry over to
        // the next. The token is a recognisable text that the tests then look for in the captured
        // log.
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), "POST", kToken, "device-1", "test-");
        r.HvLogLevel = 0;
        return r;
    }

    // A request for the chunks of an upload to `cloud`, as the chunked
    // driver prepares it.
    hvtype::CFSRequest chunk_request(const std::string &cloud)
    {
        // sendChunk works from the URL, the API name and the expected headers of the record it is
        // given, so they are filled in here; CFSCreateFileByPath needs none of this and is called
        // with a plain base() record. HvExpectHeaders lists the answer headers that are to come
        // back in the response's HvHeaders.
        hvtype::CFSRequest r = base();
        auto [url, err] = hvurl::URLJoin(r.HvUrl, {"/api/v1/fs-content-chunked/", cloud});
        EXPECT_FALSE(err);
        r.HvReqUrl = url;
        r.HvAPIName = "upload_file:chunked";
        r.HvExpectHeaders =
            std::vector<std::string>{"X-Orvane-Chunk-Sha512-Checksum", "X-Sha512-Checksum"};
        return r;
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::shared_ptr<tpool::ORVANEThreadPool> upool;
    hvtest::TempDir dir;
};

TEST_F(Upload, AWholeFileByPath)
{
    const std::string data = pattern(MiB);
    hvtest::write_file(dir / "x.bin", data);
    const std::string oauth = "oauth oauth_token=" + kToken + ", oauth_version=2.0";
    struct Case {
        const char *name;
        hvutil::StringMap headers;  // the record's own
        H want;                     // fields other than Host, Transfer-Encoding, Accept-Encoding
        int status;
    } cases[] = {
        {"a new file",
         {{"X-Other", "not sent"}},
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/1"},
          {"Authorization", oauth},
          {"Content-Type", ""},
          {"HV-ReqId", ""}},
         201},
        {"a new version, with the version headers",
         {{"X-Orvane-Previous-EntryId", "eid-1"},
          {"X-Orvane-Lock-Token", kLockToken},
          {"Orvane-Client-Revision", "HOVREL/7"}},
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/7"},
          {"Authorization", oauth},
          {"X-Orvane-Previous-EntryId", "eid-1"},
          {"X-Orvane-Lock-Token", kLockToken},
          {"Content-Type", ""},
          {"HV-ReqId", ""}},
         200},
    };
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The order of the cases matters: the first creates the file and gets 201, the second uploads
    // to the same path and gets 200 for a new version. The record's own headers are filtered, not
    // copied: X-Other is dropped, while a client revision in the record replaces the default
    // HOVREL/1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        hvtype::CFSRequest req = base();
        req.HvHeaders = c.headers;
        hvtype::CFSResponse resp =
            cfsapi::CFSCreateFileByPath(req, "Shared/x.bin", dir / "x.bin", MiB, *upool);
        EXPECT_FALSE(resp.HvError) << resp.ErrorMsg();
        EXPECT_EQ(resp.HvStatus, c.status);

        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        const cloudsrv::Recorded &r = reqs[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/v1/fs-content/Shared/x.bin");
        H got;
        for (const auto &[k, v] : r.headers)
            if (k != "Host" && k != "Transfer-Encoding" && k != "Accept-Encoding")
                got.emplace_back(k, k == "Content-Type" || k == "HV-ReqId" ? "" : v);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(r.Header("HV-ReqId"), req.HvReqId);
        // The body is streamed with chunked framing although its size is known beforehand, so
        // there is no Content-Length. The X-Orvane chunk headers belong to sendChunk's numbered
        // chunks and must be absent from a whole-file upload.
        EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(r.HasHeader("Content-Length"));
        EXPECT_FALSE(r.HasHeader("Expect"));
        EXPECT_FALSE(r.HasHeader("X-Orvane-Chunk-Num"));
        EXPECT_FALSE(r.HasHeader("X-Orvane-Last-Chunk"));
        EXPECT_FALSE(r.HasHeader("X-Orvane-Upload-Id"));
        EXPECT_TRUE(r.body == form_body(boundary_of(r), "x.bin", data)) << "form body differs";

        const auto *created = resp.Response<hvtype::CFSCreateFileResponse>();
        ASSERT_TRUE(created);
        EXPECT_EQ(created->Path, "/Shared/x.bin");
        // The parsed answer is checked against what the server really stored, so the ids given to
        // the caller have to be those of the new version and not of an earlier one.
        auto stored = srv->store().Find("/Shared/x.bin");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->data == data);
        EXPECT_EQ(created->Entry_id, stored->entry_id);
        EXPECT_EQ(created->Group_id, stored->id);
        ASSERT_TRUE(resp.HvRequest);
        EXPECT_EQ(resp.HvRequest->HvReqSize, MiB);
        EXPECT_EQ(resp.HvRequest->HvAPIName, "upload_file");

        // The records of this call come last.
        std::vector<ordered_json> reqrecs = records(cap, "CFS-Request.");
        std::vector<ordered_json> resprecs = records(cap, "CFS-Response.");
        ASSERT_FALSE(reqrecs.empty());
        ASSERT_FALSE(resprecs.empty());
        EXPECT_EQ(reqrecs.back()["cfs_event_name"], "upload_file");
        EXPECT_EQ(resprecs.back()["request_size"], MiB);
        EXPECT_EQ(resprecs.back()["entryid"], stored->entry_id);
    }
    // The capture spans both cases, so two records of each kind mean one request and one response
    // record per send. The token searches cover the same text, including the second case, whose
    // lock token was sent as a header.
    EXPECT_EQ(records(cap, "CFS-Request.").size(), 2u);
    EXPECT_EQ(records(cap, "CFS-Response.").size(), 2u);
    EXPECT_FALSE(cap.has(kToken));
    EXPECT_FALSE(cap.has(kLockToken));
}

TEST_F(Upload, ChunksCarryTheirHeadersAndTheSharedUploadId)
{
    const int64_t cs = 300000;
    // The file has 612345 bytes: chunk 1 covers 0 to 299999, chunk 2 covers 300000 to 599999, and
    // the last chunk holds the remaining 12345.
    const std::string data = pattern(2 * cs + 12345);
    hvtest::write_file(dir / "big.bin", data);
    const std::string cloud = "Shared/big.bin";
    hvtest::LogCapture cap(hvlog::SetOutputFd);

    // The id starts empty and is filled from the answer to chunk 1, so that chunk has to be
    // finished before another one is sent. Chunk 1 goes out without X-Orvane-Upload-Id, and the
    // later chunks carry the id held here.
    std::string uploadId;
    hvtype::CFSResponse c1 = cfsapi::sendChunk(chunk_request(cloud), cloud, dir / "big.bin", cs, 1,
                                               false, 0, &uploadId, *upool, nullptr, false);
    EXPECT_EQ(c1.HvStatus, 200) << c1.ErrorMsg();
    EXPECT_FALSE(uploadId.empty());
    ASSERT_TRUE(c1.HvHeaders);
    EXPECT_EQ(c1.HvHeaders->size(), 1u);  // no overall checksum before the last chunk
    EXPECT_EQ(c1.HvHeaders->at("X-Orvane-Chunk-Sha512-Checksum"),
              cloudsrv::Sha512Hex(data.substr(0, cs)));
    EXPECT_FALSE(c1.HvResponse.has_value());

    hvchan::WaitGroup group;
    group.Add(2);  // another chunk's share stays
    hvtype::CFSResponse c2 = cfsapi::sendChunk(chunk_request(cloud), cloud, dir / "big.bin", cs, 2,
                                               false, cs, &uploadId, *upool, &group, false);
    EXPECT_EQ(c2.HvStatus, 200) << c2.ErrorMsg();
    EXPECT_EQ(group.Count(), 1);
    const std::string id = uploadId;

    const int64_t rest = (int64_t)data.size() - 2 * cs;
    hvtype::CFSResponse c3 = cfsapi::sendChunk(chunk_request(cloud), cloud, dir / "big.bin", rest,
                                               3, true, 2 * cs, &uploadId, *upool, nullptr, false);
    EXPECT_FALSE(c3.HvError) << c3.ErrorMsg();
    EXPECT_EQ(c3.HvStatus, 201);
    EXPECT_EQ(uploadId, id);  // only chunk 1's answer sets it
    // The overall checksum is not the digest of the file. It is the SHA-512 of the chunks' hex
    // digests joined as text in chunk order, and its prefix carries the 3 chunks and the chunk
    // size of 300000. It comes with the answer to the last chunk.
    const std::string sums = cloudsrv::Sha512Hex(data.substr(0, cs)) +
                             cloudsrv::Sha512Hex(data.substr(cs, cs)) +
                             cloudsrv::Sha512Hex(data.substr(2 * cs));
    ASSERT_TRUE(c3.HvHeaders);
    EXPECT_EQ(c3.HvHeaders->at("X-Sha512-Checksum"), "2-3-300000-" + cloudsrv::Sha512Hex(sums));
    const auto *created = c3.Response<hvtype::CFSCreateFileResponse>();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Path, "/Shared/big.bin");
    auto stored = srv->store().Find("/Shared/big.bin");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->data == data);

    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    struct Want {
        const char *num, *last;
        bool has_id;
        std::string part;
    } want[] = {
        {"1", "false", false, data.substr(0, cs)},
        {"2", "false", true, data.substr(cs, cs)},
        {"3", "true", true, data.substr(2 * cs)},
    };
    // The sends ran one after another, so the recorded requests are in chunk order and index i
    // belongs to chunk i + 1.
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i + 1);
        const cloudsrv::Recorded &r = reqs[i];
        EXPECT_EQ(r.path, "/api/v1/fs-content-chunked/Shared/big.bin");
        EXPECT_EQ(r.Header("X-Orvane-Chunk-Num"), want[i].num);
        EXPECT_EQ(r.Header("X-Orvane-Last-Chunk"), want[i].last);
        EXPECT_EQ(r.HasHeader("X-Orvane-Upload-Id"), want[i].has_id);
        if (want[i].has_id) {
            EXPECT_EQ(r.Header("X-Orvane-Upload-Id"), id);
        }
        EXPECT_FALSE(r.HasHeader("X-Orvane-Chunk-As-Parts"));
        EXPECT_FALSE(r.HasHeader("Content-Length"));
        EXPECT_TRUE(r.body == form_body(boundary_of(r), "big.bin", want[i].part));
    }
    // The record's own map shows the chunk entries, for the log records.
    ASSERT_TRUE(c2.HvRequest);
    EXPECT_EQ(c2.HvRequest->HvHeaders.at("X-Orvane-Chunk-Num"), "2");
    EXPECT_EQ(c2.HvRequest->HvHeaders.at("X-Orvane-Upload-Id"), id);
    auto reqrecs = records(cap, "CFS-Request.");
    ASSERT_EQ(reqrecs.size(), 3u);
    EXPECT_EQ(reqrecs[1]["chunk_num"], "2");
    EXPECT_EQ(reqrecs[1]["upload_id"], id);
}

TEST_F(Upload, VariableChunksAreSentAsParts)
{
    // The 5000 bytes go as parts of 3000 and 2000. The final argument of sendChunk asks for this
    // mode and must be the same for every chunk of the upload, as each request has to carry the
    // as-parts header.
    const std::string data = pattern(5000);
    hvtest::write_file(dir / "v.bin", data);
    std::string uploadId;
    hvtype::CFSResponse c1 =
        cfsapi::sendChunk(chunk_request("Shared/v.bin"), "Shared/v.bin", dir / "v.bin", 3000, 1,
                          false, 0, &uploadId, *upool, nullptr, true);
    EXPECT_EQ(c1.HvStatus, 200);
    hvtype::CFSResponse c2 =
        cfsapi::sendChunk(chunk_request("Shared/v.bin"), "Shared/v.bin", dir / "v.bin", 2000, 2,
                          true, 3000, &uploadId, *upool, nullptr, true);
    EXPECT_EQ(c2.HvStatus, 201) << c2.ErrorMsg();
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto &r : reqs)
        EXPECT_EQ(r.Header("X-Orvane-Chunk-As-Parts"), "True");
    ASSERT_TRUE(c2.HvHeaders);
    // Only the first seven characters are compared: the leading 4 differs from the 2 that a
    // fixed-size upload gets, and the 2 after it is the number of chunks.
    EXPECT_EQ(c2.HvHeaders->at("X-Sha512-Checksum").substr(0, 7), "4-2-300");
}

TEST_F(Upload, AnswersWithoutTheExpectedHeadersOrJSON)
{
    hvtest::write_file(dir / "m.bin", pattern(4000));
    std::string uploadId = "u-1";
    struct Case {
        const char *name;
        H headers;
    } cases[] = {
        {"lacking the checksum", {}},
        {"with an empty checksum", {{"X-Orvane-Chunk-Sha512-Checksum", ""}}},
    };
    // An empty checksum is treated like a missing one: HvHeaders is set but has no entry, and the
    // send still counts as a 200 without an error. The body is not JSON, yet that does no harm,
    // because the answer is parsed for the last chunk and this one is a middle chunk. Chunk 4 also
    // must not touch the upload id.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloudsrv::Fault f;
        f.action = A::Status;
        f.status = 200;
        f.headers = c.headers;
        f.body = "not json";
        srv->AddFault(f);
        hvtype::CFSResponse r =
            cfsapi::sendChunk(chunk_request("Shared/m.bin"), "Shared/m.bin", dir / "m.bin", 1000, 4,
                              false, 1000, &uploadId, *upool, nullptr, false);
        EXPECT_EQ(r.HvStatus, 200);
        EXPECT_FALSE(r.HvError) << r.ErrorMsg();
        ASSERT_TRUE(r.HvHeaders);
        EXPECT_TRUE(r.HvHeaders->empty());
        EXPECT_FALSE(r.HvResponse.has_value());
    }
    EXPECT_EQ(uploadId, "u-1");
}

TEST(ChunkSize, FollowsTheTables)
{
    struct Case {
        int64_t size;
        bool variable;
        int64_t want;
    } cases[] = {
        {0, false, 10 * MiB},
        {100 * MiB, false, 10 * MiB},
        {300 * MiB - 1, false, 10 * MiB},
        {300 * MiB, false, 35 * MiB},
        {700 * MiB, false, 40 * MiB},
        {1500 * MiB - 1, false, 40 * MiB},
        {1500 * MiB, false, 50 * MiB},
        {4000 * MiB, false, 80 * MiB},
        {40000 * MiB, false, 80 * MiB},
        {128 * MiB - 1, true, 10 * MiB},
        {128 * MiB, true, 128 * MiB},
        {5000 * MiB, true, 128 * MiB},
    };
    // Each limit belongs to the larger size: one byte below 300 MiB still gives 10 MiB chunks, and
    // exactly 300 MiB gives 35 MiB. So the first takes 30 chunks and the second 9. Above the last
    // step the size stays at 80 MiB. With variable chunks there is one step, at 128 MiB.
    for (const Case &c : cases) {
        cfsapi::VariableChunkUploadEnabled = c.variable;
        EXPECT_EQ(cfsapi::getChunkSize(c.size), c.want) << c.size << " " << c.variable;
    }
    // This test does not use the Upload fixture, so no TearDown clears the flag for the tests that
    // follow.
    cfsapi::VariableChunkUploadEnabled = false;
}

TEST_F(Upload, ARefusedQueueingSendsNothing)
{
    hvtest::write_file(dir / "q.bin", pattern(1000));
    // A pool of its own is destroyed before the send, so queueing the job is refused from the
    // start while the fixture's pool stays usable.
    auto dead = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 1);
    dead->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvchan::WaitGroup group;
    group.Add(2);
    std::string uploadId = "u-9";
    hvtype::CFSResponse r =
        cfsapi::sendChunk(chunk_request("Shared/q.bin"), "Shared/q.bin", dir / "q.bin", 500, 2,
                          false, 500, &uploadId, *dead, &group, false);
    EXPECT_EQ(r.HvStatus, 410);
    EXPECT_EQ(r.HvError.Errno(), ESHUTDOWN);
    // The group is lowered on this early way out as well: it starts at 2 and ends at 1. Without
    // that, a driver waiting for its chunks would wait for ever; lowered twice, it would go on
    // while another chunk is still running.
    EXPECT_EQ(group.Count(), 1);  // lowered exactly once
    EXPECT_TRUE(srv->Requests().empty());
    EXPECT_TRUE(cap.has("Could not queue upload work item &ufsub.CFSUploadFileWI{Offset:500, "
                        "Size:500"))
        << cap.text();
    // No exchange took place, so there is neither a request nor a response record. The failure
    // shows up just in the queueing message, which names the work item by offset and size and must
    // not contain the token.
    EXPECT_TRUE(records(cap, "CFS-Request.").empty());
    EXPECT_TRUE(records(cap, "CFS-Response.").empty());
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(Upload, FailedExchangesAndAnswers)
{
    hvtest::write_file(dir / "x.bin", pattern(3000));
    hvtest::LogCapture cap(hvlog::SetOutputFd);

    // A transport error: one attempt, never resent.
    cloudsrv::Fault reset;
    reset.action = A::ResetBeforeHeaders;
    srv->AddFault(reset);
    hvtype::CFSResponse r =
        cfsapi::CFSCreateFileByPath(base(), "Shared/x.bin", dir / "x.bin", 3000, *upool);
    EXPECT_EQ(r.HvStatus, 500);
    EXPECT_TRUE(r.HvError);
    // The count is taken over the whole test so far, so a second attempt after the reset would
    // make it 2. In the log a whole-file upload appears as chunk 0 with the id NA.
    EXPECT_EQ(srv->Requests().size(), 1u);
    EXPECT_TRUE(cap.has("Failed to upload: Shared/x.bin, chunkNum 0, id NA, at 0")) << cap.text();

    // A refusal keeps its raw body.
    const std::string forbidden = R"({"code":"FORBIDDEN","message":"no"})";
    cloudsrv::Fault deny;
    deny.action = A::Status;
    deny.status = 403;
    deny.body = forbidden;
    srv->AddFault(deny);
    r = cfsapi::CFSCreateFileByPath(base(), "Shared/x.bin", dir / "x.bin", 3000, *upool);
    // A refusal sets the status but not HvError, so a caller that looks at the error alone would
    // take it for a success. The reason is found in HvResponseBody, as the server sent it.
    EXPECT_EQ(r.HvStatus, 403);
    EXPECT_FALSE(r.HvError);
    ASSERT_TRUE(r.HvResponseBody);
    EXPECT_EQ(*r.HvResponseBody, forbidden);
    // The body is logged inside a JSON record, so its quotes appear there with a backslash in
    // front. The literal has to spell out both the backslash and the quote.
    EXPECT_TRUE(cap.has("CFS Request ID " + r.HvCFSReqId +
                        ", HTTP Status 403, BODY {\\\"code\\\":\\\"FORBIDDEN\\\""))
        << cap.text();

    // A last chunk whose answer is not JSON.
    cloudsrv::Fault garbled;
    garbled.action = A::Status;
    garbled.status = 200;
    garbled.body = "<html>";
    srv->AddFault(garbled);
    std::string uploadId = "u-2";
    // Because this is the last chunk, its answer has to describe the created file and is parsed.
    // The status stays 200 and the parse failure is reported through HvError, so success needs
    // both to be checked.
    r = cfsapi::sendChunk(chunk_request("Shared/x.bin"), "Shared/x.bin", dir / "x.bin", 1000, 3,
                          true, 2000, &uploadId, *upool, nullptr, false);
    EXPECT_EQ(r.HvStatus, 200);
    EXPECT_TRUE(r.HvError);
    EXPECT_TRUE(cap.has("JSON unmarshal for Shared/x.bin. body:<html>")) << cap.text();
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(Upload, ABodyTheJobCannotCompleteIsNeverStored)
{
    hvtest::write_file(dir / "short.bin", pattern(100000));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    struct Case {
        const char *name;
        std::string local;
        int64_t size;
    } cases[] = {
        {"the file is shorter than announced", dir / "short.bin", 400000},
        {"the file is missing", dir / "gone.bin", 1000},
    };
    // In both cases the job cannot supply the announced number of bytes: 100000 of 400000, or none
    // at all. The request must then not end as if it were complete, or the server would store a
    // truncated file under the path.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtype::CFSResponse r =
            cfsapi::CFSCreateFileByPath(base(), "Shared/short.bin", c.local, c.size, *upool);
        EXPECT_EQ(r.HvStatus, 500);
        EXPECT_TRUE(r.HvError);
        EXPECT_TRUE(srv->Requests().empty());
        EXPECT_FALSE(srv->store().Find("/Shared/short.bin"));
    }
    EXPECT_TRUE(cap.has("Failed to upload: Shared/short.bin")) << cap.text();
}

using clienttest::destroy_on_second_read;
using clienttest::DestroyOnRead;

TEST_F(Upload, APoolDestroyedMidTransferGives410)
{
    hvtest::write_file(dir / "p.bin", pattern(MiB));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The callback acts on the second read, when the transfer is already under way, unlike the
    // refused queueing above where the job never got in. The status is 410 in both situations.
    DestroyOnRead d{upool.get()};
    ov_fault_set_callback(destroy_on_second_read, &d);
    hvtype::CFSResponse r =
        cfsapi::CFSCreateFileByPath(base(), "Shared/p.bin", dir / "p.bin", MiB, *upool);
    // The callback holds a pointer to `d`, which is gone once the test returns, so the hook is
    // removed here and not left to TearDown.
    ov_fault_reset();
    EXPECT_EQ(r.HvStatus, 410);
    EXPECT_TRUE(cap.has("Detected threadpool destroyed, exiting.")) << cap.text();
    EXPECT_TRUE(srv->Requests().empty());
    EXPECT_FALSE(srv->store().Find("/Shared/p.bin"));
}

// Counts the reads that pass the fault seam.
int count_reads(const ov_fault_call_t *call, void *arg)
{
    // The hook is called with `after` both clear and set, so counting one of the two keeps a read
    // from being counted twice. The counter is atomic because reads happen on pool threads while
    // the test thread looks at it.
    if (call->kind == OV_FAULT_READ && !call->after)
        ++*static_cast<std::atomic<int> *>(arg);
    return 0;
}

// A send whose streaming job does not start within the start time-out fails
// that one send (500, an error naming the pool, the WORKER_NOT_SCHEDULED
// alert) and sends nothing; the process goes on, and the job, should it
// start later, ends at once without reading its file. Every kind of send is
// a case: an upload by path (a chunk's texts), the whole-file upload into a
// folder by id (its own texts) and a diff-sync region.
TEST_F(Upload, AStreamingJobThatDoesNotStartFailsOnlyItsSend)
{
    const std::string data = pattern(300000);
    hvtest::write_file(dir / "t.bin", data);
    auto shared = srv->store().Find("/Shared");
    ASSERT_TRUE(shared);
    struct Case {
        const char *name;
        // The pool is a parameter so that the same send can run twice: first against the blocked
        // worker and then again once it is free.
        std::function<hvtype::CFSResponse(tpool::ORVANEThreadPool &)> send;
        const char *alertText;  // what the alert names of this send
    } cases[] = {
        {"an upload by path",
         [&](tpool::ORVANEThreadPool &tp) {
             return cfsapi::CFSCreateFileByPath(base(), "Shared/t.bin", dir / "t.bin",
                                                (int64_t)data.size(), tp);
         },
         "chunkNum:0 Offset:0 Size:300000"},
        {"a whole file into its folder by id",
         [&](tpool::ORVANEThreadPool &tp) {
             std::string newParent;
             return cfsapi::CFSCreateFileById(base(), "/Shared/t.bin", dir / "t.bin", shared->id,
                                              &newParent, tp);
         },
         "current:1 Size:300000 LocalFilePath:"},
        {"a diff-sync region",
         [&](tpool::ORVANEThreadPool &tp) {
             hvtype::CFSDSyncUploadAPIData d;
             d.ApiReq = base();
             d.CfsUrl = srv->BaseURL();
             d.DSyncId = "sid";
             d.LocalPath = dir / "t.bin";
             d.CloudPath = "/Shared/t.bin";
             return cfsapi::CFSSendBlockDetail(d, 0, 999, 1000, tp);
         },
         "dSyncId:sid Offset:0 Size:1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        // The pool is limited to one worker, so holding that worker is enough to leave the
        // streaming job in the queue. A second worker would pick the job up and the time-out would
        // not be reached.
        auto tp = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 1);
        // The pool's one worker is held by another job until released.
        clienttest::HeldWorker worker(*tp);
        ASSERT_TRUE(worker.held());

        hvtest::LogCapture cap(hvlog::SetOutputFd);
        std::atomic<int> reads{0};
        ov_fault_set_callback(count_reads, &reads);
        hvtype::CFSResponse resp;
        {
            // The order of these three matters. They are destroyed in reverse, and the future from
            // std::async waits for its thread, so the send has ended before the clock source is
            // taken away and the clock itself goes. This also holds when the ASSERT below leaves
            // the block early.
            hvclock::ManualClock clock;
            hvclock::ScopedSource source(&clock);
            auto sent = std::async(std::launch::async, [&] { return c.send(*tp); });
            // The start wait runs on the client's clock: move it past the
            // time-out for as long as the send waits.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // One step of 301 s passes the 300 s limit, but a step taken before the send has begun
            // to wait does not count, so the clock is moved again every 5 ms. The 60 s limit is
            // real time and keeps a send that hangs from blocking the test.
            while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < limit)
                clock.Advance(std::chrono::seconds(301));
            ASSERT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            resp = sent.get();
        }
        EXPECT_EQ(resp.HvStatus, 500);
        ASSERT_TRUE(resp.HvError);
        EXPECT_NE(resp.HvError.Error().find(
                      "upload worker not scheduled within 300 seconds: tpool UPLOAD_THREAD_POOL"),
                  std::string::npos)
            << resp.HvError.Error();
        EXPECT_TRUE(cap.has("WORKER_NOT_SCHEDULED")) << cap.text();
        EXPECT_TRUE(cap.has(c.alertText)) << cap.text();
        EXPECT_TRUE(srv->Requests().empty());

        // The job left in the queue starts once the worker is free, and ends
        // without a read: nobody waits for its bytes.
        worker.release();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const tpool::ORVANETPInfo info = tp->ORVANEThreadPoolInfo();
            // An empty queue is not enough: a job already taken off it may still be running and
            // could yet read. So the loop also waits until the idle workers equal the current
            // ones, for at most 30 s of real time, before the reads are counted.
            if ((info.TPJobQLen == 0 && info.TPIdleCount == info.TPCurCount) ||
                std::chrono::steady_clock::now() > limit)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPJobQLen, 0);
        EXPECT_EQ(reads.load(), 0);
        // The callback points at `reads`, which belongs to this pass of the loop, and the next
        // send does read the file.
        ov_fault_reset();

        // The same pool serves the next send.
        hvtype::CFSResponse again = c.send(*tp);
        EXPECT_FALSE(again.HvError) << again.ErrorMsg();
        EXPECT_FALSE(srv->Requests().empty());
        tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        EXPECT_FALSE(cap.has(kToken));
    }
}

// An answer that comes before the whole range went out may refuse the send,
// never accept it: a 2xx then fails the send (500, "uploaded N out of
// requested M"), whatever it says, for every kind of send; a refusal stands
// as it came. The service here answers right after the request head and
// never reads the body.
TEST_F(Upload, AnAnswerBeforeTheWholeBodyNeverAcceptsIt)
{
    const int64_t size = 16 * MiB;  // far more than the sockets take unread
    hvtest::write_file(dir / "e.bin", pattern((size_t)size));
    struct Case {
        const char *name;
        int status;
        bool byId;
        int64_t chunkNum;
        bool last;
    } cases[] = {
        {"a file by path, 200", 200, false, 0, false},
        {"a file by path, 201", 201, false, 0, false},
        {"a file into its folder by id, 201", 201, true, 0, false},
        {"chunk 1, 200", 200, false, 1, false},
        {"a middle chunk, 200", 200, false, 2, false},
        {"the last chunk, 201", 201, false, 3, true},
        {"a refusal, 403", 403, false, 2, false},
    };
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Apart from its timing the 2xx answer looks complete: valid JSON with both ids, an upload
        // id and a checksum of 128 characters. So the unfinished body is what must make the send
        // fail, not something lacking in the answer.
        const std::string body =
            c.status == 403 ? R"({"code":"prohibited"})" : R"({"group_id":"g","entry_id":"e"})";
        hvclienttest::RawListener early(
            "HTTP/1.1 " + std::to_string(c.status) +
                " X\r\nX-Orvane-Upload-Id: u-early\r\nX-Orvane-Chunk-Sha512-Checksum: " +
                std::string(128, 'a') + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            true);
        const std::string base_url = "http://127.0.0.1:" + std::to_string(early.port());
        hvtype::CFSRequest req = base();
        req.HvUrl = base_url;
        // Chunk 1 starts with an empty id because its answer would normally fill it; if u-early
        // turned up here, the rejected answer would have been used. The other cases start with
        // u-1, which has to stay.
        std::string uploadId = c.chunkNum == 1 ? "" : "u-1";
        hvtype::CFSResponse r;
        if (c.byId) {
            std::string newParent = "unchanged";
            r = cfsapi::CFSCreateFileById(req, "/Shared/e.bin", dir / "e.bin", "fid", &newParent,
                                          *upool);
        } else {
            // Chunk number 0 stands for a whole file and selects the plain content path and API
            // name; any other number selects the chunked ones.
            req.HvReqUrl = base_url + (c.chunkNum ? "/api/v1/fs-content-chunked/Shared/e.bin"
                                                  : "/api/v1/fs-content/Shared/e.bin");
            req.HvAPIName = c.chunkNum ? "upload_file:chunked" : "upload_file";
            req.HvExpectHeaders =
                std::vector<std::string>{"X-Orvane-Chunk-Sha512-Checksum", "X-Sha512-Checksum"};
            r = cfsapi::sendChunk(req, "Shared/e.bin", dir / "e.bin", size, c.chunkNum, c.last, 0,
                                  &uploadId, *upool, nullptr, false);
        }
        // One request head means that the failed send was not tried again.
        EXPECT_EQ(early.heads().size(), 1u);
        if (c.status == 403) {
            EXPECT_EQ(r.HvStatus, 403);
            EXPECT_EQ(r.HvOrvaneErr, 0);
            continue;
        }
        EXPECT_EQ(r.HvStatus, 500);
        ASSERT_TRUE(r.HvError);
        EXPECT_NE(r.HvError.Error().find(" out of requested " + std::to_string(size)),
                  std::string::npos)
            << r.HvError.Error();
        EXPECT_FALSE(r.HvResponse.has_value());
        // HvHeaders is unset here, not merely empty as it is for an accepted answer without a
        // checksum, so the two situations can be told apart.
        EXPECT_FALSE(r.HvHeaders);  // no checksum for the driver to record
        EXPECT_EQ(uploadId, c.chunkNum == 1 ? "" : "u-1");
    }
    EXPECT_FALSE(cap.has(kToken));
}

}  // namespace

// The whole-file upload into a folder given by id, the chunk jobs, and the
// resumable chunked upload, against the local test server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cfsapi/cfsapi.h"
#include "cfsapi/chunk_queue.h"
#include "cfsapi/chunk_upload_mgr.h"
#include "cfsapi/file_upload.h"
#include "cfsapi/upload.h"
#include "held_worker.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvurl/hvurl.h"
#include "ov_fault.h"
#include "testing.h"

namespace {

using A = cloudsrv::Fault::Action;
constexpr int64_t MiB = 1048576;
const std::string kToken = "tok-SECRET-77aa01";

// Repeatable content starting 3, 134, 12 (265 % 253) with the default seed. The term i / 4093
// moves the sequence on by one every 4093 bytes, so it does not simply repeat every 253 bytes, and
// a piece stored at the wrong offset shows up in the comparison.
std::string pattern(size_t n, unsigned seed = 3)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed + i / 4093) % 253);
    return s;
}

// A scripted answer `status` to the next `times` requests of `method` under
// `prefix` that carry the header values `match`.
cloudsrv::Fault answer(const std::string &method, const std::string &prefix,
                       std::vector<std::pair<std::string, std::string>> match, int status,
                       int times = 1, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string body = "")
{
    cloudsrv::Fault f;
    f.method = method;
    f.path_prefix = prefix;
    f.match_headers = std::move(match);
    // A count of -1 keeps the answer in force until ClearFaults.
    f.times = times;
    f.action = A::Status;
    f.status = status;
    f.headers = std::move(headers);
    f.body = std::move(body);
    return f;
}

// The stage folder of the process's resume files: the chunk upload service
// starts once per process, as in the recovery program.
const std::string &stage_dir()
{
    // Static, so that the folder lasts as long as the chunk upload service that writes to it.
    // Resume records outlive a single test for the same reason, and each test therefore uses
    // transaction keys of its own.
    static hvtest::TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        (void)cfsapi::PreInitializeChunkUploadService();
        cfsapi::PostInitializeChunkUploadService(dir.path());
    });
    return dir.path();
}

// Where the service keeps the resume record for a transaction key. Whether the file exists tells
// the tests if an upload could still be resumed.
std::string resume_file(const std::string &key)
{
    return stage_dir() + "/attr.cfs_chunked_upload." + key;
}

// Each test gets a new server with one folder, /Shared, and two pools: chunk jobs run on cpool,
// and file content is sent through upool. The resume service is shared by the whole process.
class FileUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service must be running before an upload asks it for a resume record.
        stage_dir();
        srv = cloudsrv::StartForTest();
        ASSERT_TRUE(srv);
        cfsapi::SetCABundle(srv->CAFile());
        // A process-wide setting, cleared again in TearDown. The header test below expects a
        // User-Agent to be sent.
        cfsapi::HvUserAgent = "hvtest/1";
        auto f = srv->store().MakeFolder("/Shared");
        ASSERT_EQ(f.status, 201);
        fid = f.node.id;
        upool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 4);
        cpool = tpool::OVCreateThreadPool("CHUNK_INITIATOR_THREAD_POOL", 1, 4);
    }
    void TearDown() override
    {
        ov_fault_reset();
        // Chunk jobs use upool to send their piece, so the pool they run on is drained first,
        // while upool still takes work.
        cpool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        upool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        cfsapi::SetCABundle("");
        cfsapi::HvUserAgent.clear();
    }

    // Builds a new request on each call, so no headers or ids carry over between uploads. The
    // operation time is fixed so that the Last-Modified entry derived from it can be compared
    // exactly.
    hvtype::CFSRequest base()
    {
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), "POST", kToken, "device-1", "test-");
        r.HvOpTime = "Tue, 01 Dec 2026 10:00:00 GMT";
        return r;
    }

    // Runs a resumable upload to its end on the calling thread. The size is read from disk at the
    // time of the call, and `key` names the resume record: the same key continues an upload, a new
    // one starts afresh.
    hvtype::CFSResponse large(const std::string &local, const std::string &cloud,
                              const std::string &key)
    {
        return cfsapi::CFSUploadLargeFile(base(), cloud, local,
                                          (int64_t)std::filesystem::file_size(local), key, *cpool,
                                          *upool, {}, nullptr);
    }

    // The chunk numbers of the chunk requests, in the order they came.
    std::vector<std::string> chunk_nums()
    {
        // The order matters to the callers: repeats show as repeated numbers, and the last chunk
        // must come after the middle ones.
        std::vector<std::string> out;
        for (const auto &r : srv->Requests())
            if (r.path.rfind("/api/v1/fs-content-chunked/", 0) == 0)
                out.push_back(r.Header("X-Orvane-Chunk-Num"));
        return out;
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::string fid;
    std::shared_ptr<tpool::ORVANEThreadPool> upool, cpool;
    hvtest::TempDir dir;
};

TEST_F(FileUpload, AWholeFileIntoAFolderById)
{
    struct Case {
        const char *name;
        size_t size;
        bool exists;  // a new version (the service answers 200) or a new file (201)
    } cases[] = {
        {"a new file", 300000, false}, {"a new version", 70000, true}, {"empty", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        const std::string name = std::string("f") + std::to_string(c.size) + ".bin";
        if (c.exists) {
            // Stores an older version first, so that the upload has something to replace and is
            // answered with 200.
            ASSERT_EQ(srv->store().PutFile("/Shared/" + name, "old").status, 201);
        }
        const std::string data = pattern(c.size);
        hvtest::write_file(dir / name, data);
        hvtype::CFSRequest req = base();  // no header entries of its own
        // A marker value. The parent id is written only when the upload had to fall back to the
        // path, so it must survive here.
        std::string newParent = "unchanged";
        hvtype::CFSResponse r =
            cfsapi::CFSCreateFileById(req, "/Shared/" + name, dir / name, fid, &newParent, *upool);
        EXPECT_FALSE(r.HvError) << r.ErrorMsg();
        EXPECT_EQ(r.HvStatus, c.exists ? 200 : 201);
        const auto *created = r.Response<hvtype::CFSCreateFileResponse>();
        ASSERT_TRUE(created);
        EXPECT_EQ(created->Path, "/Shared/" + name);
        EXPECT_EQ(newParent, "unchanged");
        auto stored = srv->store().Find("/Shared/" + name);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->data == data);

        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        const cloudsrv::Recorded &w = reqs[0];
        EXPECT_EQ(w.method, "POST");
        EXPECT_EQ(w.path, "/api/v1/fs-content/ids/folder/" + fid);
        // The content is streamed without a stated length, and this holds for the empty file too.
        EXPECT_EQ(w.Header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(w.HasHeader("Content-Length"));
        std::vector<std::string> names;
        // Leaves out the headers that belong to the transport, so that the comparison covers the
        // client's own headers and their order.
        for (const auto &[k, v] : w.headers)
            if (k != "Host" && k != "Transfer-Encoding" && k != "Accept-Encoding" &&
                k != "Accept" && k != "Expect")
                names.push_back(k);
        const std::vector<std::string> want = {
            "User-Agent",    "X-Orvane-Action-Source", "Orvane-Client-Id", "Orvane-Client-Revision",
            "Authorization", "Content-Type",           "HV-ReqId"};
        EXPECT_EQ(names, want);
        ASSERT_TRUE(r.HvRequest);
        EXPECT_EQ(r.HvRequest->HvAPIName, "upload_file:id");
        // The request handed back has gained a Last-Modified entry from HvOpTime, although no such
        // header is among those the server recorded above.
        EXPECT_EQ(r.HvRequest->HvHeaders,
                  (hvutil::StringMap{{"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}));
    }
}

TEST_F(FileUpload, AnUnknownFolderIdFallsBackToThePath)
{
    // With a folder id the server does not know, the upload takes three requests: the attempt by
    // id, the upload by path, and a listing of the parent folder to learn its real id. The cases
    // cross a path with or without its leading slash with a listing that works or fails.
    const std::string data = pattern(50000);
    hvtest::write_file(dir / "x.bin", data);
    ASSERT_EQ(srv->store().PutFile("/Shared/x.bin", "old").status, 201);  // the by-path upload: 200
    const std::string unknown = "9b2f1f1e-0000-4000-8000-00000000abcd";
    struct Case {
        const char *cloudPath;  // with its leading "/", or without one
        bool listingFails;
    } cases[] = {
        {"/Shared/x.bin", false},
        {"/Shared/x.bin", true},
        {"Shared/x.bin", false},
        {"Shared/x.bin", true},
    };
    for (const Case &c : cases) {
        const bool listingFails = c.listingFails;
        SCOPED_TRACE(std::string(c.cloudPath) +
                     (listingFails ? ", the listing fails" : ", the listing succeeds"));
        srv->ClearRequests();
        if (listingFails)
            srv->AddFault(answer("GET", "/api/v1/fs/", {}, 500, 1, {}, ""));
        std::string newParent = "unchanged";
        hvtype::CFSResponse r = cfsapi::CFSCreateFileById(base(), c.cloudPath, dir / "x.bin",
                                                          unknown, &newParent, *upool);
        EXPECT_FALSE(r.HvError) << r.ErrorMsg();
        EXPECT_EQ(r.HvStatus, 200);
        EXPECT_TRUE(r.Response<hvtype::CFSCreateFileResponse>());
        // The listing only serves to report the parent's id. If it fails, the upload still counts
        // as done and the caller's value is left alone.
        EXPECT_EQ(newParent, listingFails ? "unchanged" : fid);
        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].path, "/api/v1/fs-content/ids/folder/" + unknown);
        EXPECT_EQ(reqs[1].method, "POST");
        // Both spellings of the cloud path must lead to the same URL, with exactly one slash
        // before "Shared".
        EXPECT_EQ(reqs[1].path, "/api/v1/fs-content/Shared/x.bin");
        EXPECT_EQ(reqs[2].method, "GET");
        EXPECT_EQ(reqs[2].path, "/api/v1/fs/Shared");
        // The listing asks for the folder alone and not its children, since only its id is needed.
        EXPECT_NE(reqs[2].target.find("list_content=false"), std::string::npos) << reqs[2].target;
        EXPECT_TRUE(srv->store().Find("/Shared/x.bin")->data == data);
        EXPECT_EQ(r.Response<hvtype::CFSCreateFileResponse>()->Path, "/Shared/x.bin");
    }
}

// The whole-file upload into a folder by id writes its own log texts, not
// those of a chunk's send: a failed exchange, a refusal, an answer that is
// no JSON and a late start each name the file its own way.
TEST_F(FileUpload, TheUploadByIdWritesItsOwnLogTexts)
{
    hvtest::write_file(dir / "t.bin", pattern(300000));
    const std::string url = srv->BaseURL() + "/api/v1/fs-content/ids/folder/" + fid;
    // `arrange` scripts the server's fault, `want` lists texts that must be logged, and `never`
    // lists the forms a chunk's send would write. The two can differ in one character: the by-id
    // text ends after the file name, the other goes on with a comma.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::vector<std::string> want, never;
    } cases[] = {
        {"a failed exchange",
         [&] {
             cloudsrv::Fault f;
             f.path_prefix = "/api/v1/fs-content/ids/folder/";
             // The connection is cut before any answer, so there is no status or body to report.
             f.action = A::ResetBeforeHeaders;
             srv->AddFault(f);
         },
         {"Failed to upload: /Shared/t.bin\""},
         {"chunkNum", "Failed to upload: /Shared/t.bin,"}},
        {"a refusal",
         [&] {
             srv->AddFault(answer("POST", "/api/v1/fs-content/ids/folder/", {}, 403, 1, {},
                                  R"({"code":"FORBIDDEN"})"));
         },
         {"URL " + url + ", CFS Request ID ", ", HTTP Status 403, Resp &{Status:403",
          R"(BODY {\"code\":\"FORBIDDEN\"})"},
         {"HTTP Status 403, BODY"}},
        {"an answer that is no JSON",
         [&] {
             srv->AddFault(
                 answer("POST", "/api/v1/fs-content/ids/folder/", {}, 201, 1, {}, "<html>"));
         },
         {"JSON unmarshal for /Shared/t.bin.\"", R"("message":"<html>")"},
         {"body:<html>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Called once per case. Each fault is good for a single request and is used up by the
        // upload below it.
        c.arrange();
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        std::string newParent;
        hvtype::CFSResponse r = cfsapi::CFSCreateFileById(base(), "/Shared/t.bin", dir / "t.bin",
                                                          fid, &newParent, *upool);
        // Success takes both a 200 or 201 and no error. The case without JSON gets a 201, so the
        // status alone would not show its failure.
        EXPECT_FALSE(!r.HvError && (r.HvStatus == 200 || r.HvStatus == 201));
        for (const std::string &w : c.want) {
            EXPECT_TRUE(cap.has(w)) << w << "\n" << cap.text();
        }
        for (const std::string &n : c.never) {
            EXPECT_FALSE(cap.has(n)) << n << "\n" << cap.text();
        }
    }

    // A job that starts late: the pool's one worker is busy while the
    // client's clock moves on by a second.
    auto tp = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 1);
    clienttest::HeldWorker worker(*tp);
    ASSERT_TRUE(worker.held());
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    {
        hvclock::ManualClock clock;
        hvclock::ScopedSource source(&clock);
        // The upload blocks until its job has run, and the job cannot run while the worker is
        // held, so the call needs a thread of its own.
        auto sent = std::async(std::launch::async, [&] {
            std::string newParent;
            return cfsapi::CFSCreateFileById(base(), "/Shared/late.bin", dir / "t.bin", fid,
                                             &newParent, *tp);
        });
        // Waits until the job is really queued. If the clock moved earlier, the second would pass
        // before the job's waiting time began and no late start would be logged.
        while (tp->ORVANEThreadPoolInfo().TPJobQLen == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.Advance(std::chrono::seconds(1));
        worker.release();
        // Collected inside the block, so that the upload has finished before the manual clock is
        // taken away.
        hvtype::CFSResponse r = sent.get();
        EXPECT_FALSE(r.HvError) << r.ErrorMsg();
    }
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_TRUE(cap.has(" nanoseconds. Size:300000 LocalFilePath:" + (dir / "t.bin") +
                        " CloudFilePath:/Shared/late.bin"))
        << cap.text();
    // The line for a late chunk names an upload id, and an upload by id has none.
    EXPECT_FALSE(cap.has("uploadId:")) << cap.text();
}

// Truncates the file being sent at the job's second read.
struct TruncateOnRead {
    std::string path;
    // Atomic because the reads happen on a pool's worker and the test reads the count from its own
    // thread.
    std::atomic<int> reads{0};
};

int truncate_on_second_read(const ov_fault_call_t *call, void *arg)
{
    auto *t = static_cast<TruncateOnRead *>(arg);
    // The hook is called before and after each read, and counting only the first of the two makes
    // 2 mean the second read. The first piece is then already read, and the file shrinks from 2
    // MiB to 100000 bytes under the sender.
    if (call->kind == OV_FAULT_READ && !call->after && ++t->reads == 2)
        std::filesystem::resize_file(t->path, 100000);
    return 0;
}

TEST_F(FileUpload, AFileCutWhileItIsSentIsNeverStored)
{
    hvtest::write_file(dir / "cut.bin", pattern(2 * MiB));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    TruncateOnRead t{dir / "cut.bin"};
    ov_fault_set_callback(truncate_on_second_read, &t);
    std::string newParent;
    hvtype::CFSResponse r = cfsapi::CFSCreateFileById(base(), "/Shared/cut.bin", dir / "cut.bin",
                                                      fid, &newParent, *upool);
    ov_fault_reset();
    // Shows that the cut took place; without a second read the checks below would prove nothing.
    EXPECT_GE(t.reads.load(), 2);
    // Any 2xx would mean that the service took the shortened content as a complete file.
    EXPECT_FALSE(r.HvStatus >= 200 && r.HvStatus < 300) << r.HvStatus;
    EXPECT_TRUE(r.HvError);
    EXPECT_FALSE(srv->store().Find("/Shared/cut.bin"));
}

TEST_F(FileUpload, ChunkedUploadsSplitTheFile)
{
    const int64_t cs = 10 * MiB;
    // Each size is split into 10 MiB pieces, and the last one takes the rest: 25 MiB gives 10, 10
    // and 5. An exact multiple ends with a full piece and not an empty one, and one byte over 30
    // MiB adds a fourth chunk of a single byte. With two chunks there is no middle one, so no
    // chunk job is queued.
    struct Case {
        const char *name;
        int64_t size;
        std::vector<std::string> nums, lasts;
        int64_t lastPiece;
    } cases[] = {
        {"25 MiB", 25 * MiB, {"1", "2", "3"}, {"false", "false", "true"}, 5 * MiB},
        {"exactly 20 MiB: no chunk job", 20 * MiB, {"1", "2"}, {"false", "true"}, cs},
        {"a multiple of the chunk size", 30 * MiB, {"1", "2", "3"}, {"false", "false", "true"}, cs},
        {"one byte more",
         30 * MiB + 1,
         {"1", "2", "3", "4"},
         {"false", "false", "false", "true"},
         1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        const std::string data = pattern(c.size, n);
        const std::string local = dir / ("c" + std::to_string(n) + ".bin");
        const std::string cloud = "/Shared/c" + std::to_string(n) + ".bin";
        // The increment stands here, after the last use of `n` in this round, so that the data,
        // names and key of one case share a number. A key of its own keeps a case from resuming
        // the one before.
        const std::string key = "5e1c7a10-0000-4000-8000-00000000000" + std::to_string(n++);
        hvtest::write_file(local, data);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        hvtype::CFSResponse r = large(local, cloud, key);
        EXPECT_FALSE(r.HvError) << r.ErrorMsg();
        EXPECT_TRUE(r.HvStatus == 200 || r.HvStatus == 201) << r.HvStatus << cap.text();
        const auto *created = r.Response<hvtype::CFSCreateFileResponse>();
        ASSERT_TRUE(created);
        EXPECT_EQ(created->Path, cloud);
        ASSERT_TRUE(r.HvHeaders);
        // The first 13 characters are "2-", the number of chunks, and the chunk size, as in
        // "2-3-10485760-". The length holds only for a count of one digit.
        EXPECT_EQ(r.HvHeaders->at("X-Sha512-Checksum").substr(0, 13),
                  "2-" + std::to_string(c.nums.size()) + "-10485760-");
        auto stored = srv->store().Find(cloud);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->data == data);

        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), c.nums.size());
        std::vector<std::string> nums, lasts;
        for (const auto &w : reqs) {
            EXPECT_EQ(w.path, "/api/v1/fs-content-chunked" + cloud);
            nums.push_back(w.Header("X-Orvane-Chunk-Num"));
            lasts.push_back(w.Header("X-Orvane-Last-Chunk"));
            // Chunk 1 opens the upload and cannot know its id; each later chunk must carry the id
            // that came back.
            EXPECT_EQ(w.HasHeader("X-Orvane-Upload-Id"), w.Header("X-Orvane-Chunk-Num") != "1");
            EXPECT_FALSE(w.HasHeader("Content-Length"));
        }
        // Only the inner part is sorted, so the comparison still requires chunk 1 to arrive first
        // and the last chunk to arrive last. With two chunks the range is empty.
        std::sort(nums.begin() + 1, nums.end() - 1);  // the middle chunks run in parallel
        EXPECT_EQ(nums, c.nums);
        EXPECT_EQ(lasts.back(), "true");
        EXPECT_EQ(std::count(lasts.begin(), lasts.end(), "true"), 1);
        // The size less the full chunks before the last gives the last piece, for example 25 MiB -
        // 2 * 10 MiB = 5 MiB.
        EXPECT_EQ((int64_t)stored->data.size() - (int64_t)(c.nums.size() - 1) * cs, c.lastPiece);
        // The wait for the middle chunks is logged once, even when there are none to wait for.
        EXPECT_EQ(cap.count("Waiting for intermediate chunks to finish txid:" + key), 1u);
        EXPECT_FALSE(cap.has("All chunks not uploaded"));
    }
}

// A file that fits in one chunk (a variable upload of exactly one chunk, or
// a file under the chunk size) is ended by chunk 1 itself.
TEST_F(FileUpload, AFileOfOneChunkIsEndedByChunkOne)
{
    // A little over 1 MiB, far below the chunk size of 10 MiB.
    const std::string data = pattern(MiB + 5, 4);
    hvtest::write_file(dir / "one.bin", data);
    const std::string key = "5f000000-0000-4000-8000-000000000001";
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSResponse r = large(dir / "one.bin", "/Shared/one.bin", key);
    EXPECT_TRUE(r.HvStatus == 200 || r.HvStatus == 201) << r.HvStatus << cap.text();
    EXPECT_TRUE(r.Response<hvtype::CFSCreateFileResponse>());
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Orvane-Chunk-Num"), "1");
    // The single request is first and last at once: it carries the end mark, but no upload id,
    // since none has been given out yet.
    EXPECT_EQ(reqs[0].Header("X-Orvane-Last-Chunk"), "true");
    EXPECT_FALSE(reqs[0].HasHeader("X-Orvane-Upload-Id"));
    EXPECT_TRUE(srv->store().Find("/Shared/one.bin")->data == data);
    // With one chunk there are no several checksums to combine, so that comparison must not be
    // reported.
    EXPECT_FALSE(cap.has("cksum of cksum"));
}

TEST_F(FileUpload, MissingChunksAreSentAgain)
{
    hvtest::write_file(dir / "m.bin", pattern(25 * MiB));
    {
        SCOPED_TRACE("chunk 2 fails once");
        const std::string key = "6a000000-0000-4000-8000-000000000001";
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // Matches by the chunk number header, so only chunk 2 is refused, and only the first time.
        srv->AddFault(answer("POST", "", {{"X-Orvane-Chunk-Num", "2"}}, 500, 1, {}, ""));
        hvtype::CFSResponse r = large(dir / "m.bin", "/Shared/m.bin", key);
        EXPECT_TRUE(r.HvStatus == 200 || r.HvStatus == 201) << r.HvStatus << cap.text();
        EXPECT_EQ(cap.count("All chunks not uploaded for txid:" + key), 1u);
        // The missing chunk is repeated before the last one goes out, because chunk 3 ends the
        // upload.
        EXPECT_EQ(chunk_nums(), (std::vector<std::string>{"1", "2", "2", "3"}));
        EXPECT_TRUE(srv->store().Find("/Shared/m.bin")->data == pattern(25 * MiB));
    }
    {
        SCOPED_TRACE("chunk 2 fails always");
        srv->ClearRequests();
        const std::string key = "6a000000-0000-4000-8000-000000000002";
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        srv->AddFault(answer("POST", "", {{"X-Orvane-Chunk-Num", "2"}}, 500, -1, {}, ""));
        hvtype::CFSResponse r = large(dir / "m.bin", "/Shared/m2.bin", key);
        srv->ClearFaults();
        EXPECT_EQ(r.HvStatus, 408);
        EXPECT_EQ(cap.count("All chunks not uploaded for txid:" + key), 3u);
        // Chunk 2 goes out once as a job and is then repeated three times, once for each "not
        // uploaded" line. After that the upload gives up with 408, and chunk 3 is never sent, so
        // the service does not store a file with a gap.
        EXPECT_EQ(chunk_nums(), (std::vector<std::string>{"1", "2", "2", "2", "2"}));
        EXPECT_FALSE(srv->store().Find("/Shared/m2.bin"));
    }
}

TEST_F(FileUpload, WrongOrMissingChecksums)
{
    // 21 MiB makes three chunks of 10, 10 and 1 MiB.
    hvtest::write_file(dir / "k.bin", pattern(21 * MiB));
    {
        SCOPED_TRACE("a wrong checksum of checksums");
        const std::string key = "6b000000-0000-4000-8000-000000000001";
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // The last chunk is answered as accepted, with a checksum for a
        // different count of chunks.
        srv->AddFault(answer("POST", "", {{"X-Orvane-Last-Chunk", "true"}}, 200, 1,
                             {{"X-Orvane-Chunk-Sha512-Checksum", std::string(128, 'a')},
                              {"X-Sha512-Checksum", "2-2-10485760-00"}},
                             "{\"checksum\":\"x\",\"group_id\":\"g\",\"entry_id\":\"e\"}"));
        hvtype::CFSResponse r = large(dir / "k.bin", "/Shared/k.bin", key);
        // The service answered 200, but its combined checksum names two chunks where the client
        // calculated one over three. The mismatch turns the result into a 500.
        EXPECT_EQ(r.HvStatus, 500);
        EXPECT_TRUE(cap.has("cksum of cksum for txid:" + key + " differ calculated:2-3-10485760-"))
            << cap.text();
        EXPECT_TRUE(cap.has(" returned 2-2-10485760-00"));
    }
    {
        SCOPED_TRACE("chunk 1 answered without its checksum");
        srv->ClearRequests();
        const std::string key = "6b000000-0000-4000-8000-000000000002";
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // The answer gives an upload id but no checksum. Without it chunk 1 cannot be recorded or
        // used in the combined checksum, so the upload stops there, sends no further chunk and
        // leaves no resume record.
        srv->AddFault(answer("POST", "", {{"X-Orvane-Chunk-Num", "1"}}, 200, 1,
                             {{"X-Orvane-Upload-Id", "U-1"}}, "{}"));
        hvtype::CFSResponse r = large(dir / "k.bin", "/Shared/k2.bin", key);
        EXPECT_EQ(r.HvStatus, 500);
        EXPECT_TRUE(cap.has("Did not find checksum for chunk 1 txid " + key)) << cap.text();
        EXPECT_EQ(chunk_nums(), (std::vector<std::string>{"1"}));
        EXPECT_FALSE(std::filesystem::exists(resume_file(key)));
    }
}

TEST_F(FileUpload, ASecondCallResumes)
{
    const std::string data = pattern(25 * MiB, 9);
    hvtest::write_file(dir / "r.bin", data);
    const std::string key = "6c000000-0000-4000-8000-000000000001";
    // Only the last chunk fails, and only once, so chunks 1 and 2 are recorded by the time the
    // first call returns.
    srv->AddFault(answer("POST", "", {{"X-Orvane-Last-Chunk", "true"}}, 500, 1, {}, ""));
    hvtype::CFSResponse r1 = large(dir / "r.bin", "/Shared/r.bin", key);
    EXPECT_EQ(r1.HvStatus, 500);
    // A 500 to the last chunk keeps the record, which is what the second call continues from.
    EXPECT_TRUE(std::filesystem::exists(resume_file(key)));
    srv->ClearRequests();

    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The same key and file again. Chunks 1 and 2 are found in the record and skipped, and only
    // chunk 3 is sent.
    hvtype::CFSResponse r2 = large(dir / "r.bin", "/Shared/r.bin", key);
    EXPECT_TRUE(r2.HvStatus == 200 || r2.HvStatus == 201) << r2.HvStatus << cap.text();
    EXPECT_TRUE(cap.has("Detected a retransmit for " + key + " txid"));
    EXPECT_TRUE(cap.has("txid:" + key + " Chunk 2 already uploaded"));
    EXPECT_EQ(chunk_nums(), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(srv->store().Find("/Shared/r.bin")->data == data);
}

TEST_F(FileUpload, A403ToTheLastChunkStartsAfresh)
{
    hvtest::write_file(dir / "f.bin", pattern(21 * MiB));
    const std::string key = "6d000000-0000-4000-8000-000000000001";
    // Unlike a 500, a 403 to the last chunk discards the resume record. The next call with the
    // same key finds nothing to continue and sends chunks 1 to 3 again.
    srv->AddFault(answer("POST", "", {{"X-Orvane-Last-Chunk", "true"}}, 403, 1, {}, ""));
    hvtype::CFSResponse r1 = large(dir / "f.bin", "/Shared/f.bin", key);
    EXPECT_EQ(r1.HvStatus, 403);
    EXPECT_FALSE(std::filesystem::exists(resume_file(key)));
    srv->ClearRequests();
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSResponse r2 = large(dir / "f.bin", "/Shared/f.bin", key);
    EXPECT_TRUE(r2.HvStatus == 200 || r2.HvStatus == 201) << r2.HvStatus;
    EXPECT_FALSE(cap.has("Detected a retransmit"));
    // The order is fixed although the middle chunks run in parallel, because 21 MiB has only one
    // of them.
    EXPECT_EQ(chunk_nums(), (std::vector<std::string>{"1", "2", "3"}));
}

// Slows every write of a resume record, so that a chunk job that lowered its
// group before recording would be seen as missing.
int slow_writes(const ov_fault_call_t *call, void *)
{
    // Delays once per write, before it happens; the call after the write passes straight through.
    if (call->kind == OV_FAULT_WRITE && !call->after)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return 0;
}

TEST_F(FileUpload, AJobLowersItsGroupOnlyAfterRecording)
{
    // Five chunks, of which 2, 3 and 4 are jobs that record their results at about the same time.
    hvtest::write_file(dir / "s.bin", pattern(45 * MiB));
    const std::string key = "6e000000-0000-4000-8000-000000000001";
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    ov_fault_set_callback(slow_writes, nullptr);
    hvtype::CFSResponse r = large(dir / "s.bin", "/Shared/s.bin", key);
    ov_fault_reset();
    EXPECT_TRUE(r.HvStatus == 200 || r.HvStatus == 201) << r.HvStatus << cap.text();
    // When the wait ends, the uploader looks for chunks without a record. A job that lowered the
    // group too early would still be in its delayed write and be reported here.
    EXPECT_FALSE(cap.has("All chunks not uploaded")) << cap.text();
    // Exactly five requests: no chunk was taken for missing and sent again.
    EXPECT_EQ(chunk_nums().size(), 5u);
}

// What the group of a chunk job showed whenever the job wrote to disk.
struct GroupAtWrite {
    hvchan::WaitGroup *group;
    // Guards `seen`, since the hook runs on whichever thread makes the write.
    std::mutex mu;
    std::vector<int> seen;
};

int note_group(const ov_fault_call_t *call, void *arg)
{
    auto *g = static_cast<GroupAtWrite *>(arg);
    if (call->kind == OV_FAULT_WRITE && !call->after) {
        std::lock_guard lk(g->mu);
        // Taken before the write starts. A count of 1 means that the job has not yet given up its
        // share.
        g->seen.push_back(g->group->Count());
    }
    return 0;
}

TEST_F(FileUpload, AJobRecordsItsChunkBeforeLoweringItsGroup)
{
    // Small chunks are enough here, because the test takes the steps of an upload by hand: send
    // chunk 1, create the record, then queue chunk 2 as a job.
    const int64_t cs = 300000;
    hvtest::write_file(dir / "o.bin", pattern(3 * cs));
    const std::string key = "6e000000-0000-4000-8000-000000000002";
    hvtype::CFSRequest req = base();
    auto [url, err] = hvurl::URLJoin(req.HvUrl, {"/api/v1/fs-content-chunked/", "Shared/o.bin"});
    ASSERT_FALSE(err);
    req.HvReqUrl = url;
    req.HvAPIName = "upload_file:chunked";
    req.HvExpectHeaders =
        std::vector<std::string>{"X-Orvane-Chunk-Sha512-Checksum", "X-Sha512-Checksum"};
    std::string id;
    // Chunk 1 goes out at offset 0 and not as the last one. The upload id from the answer is
    // stored in `id`, which the job needs afterwards.
    hvtype::CFSResponse c1 = cfsapi::sendChunk(req, "/Shared/o.bin", dir / "o.bin", cs, 1, false, 0,
                                               &id, *upool, nullptr, false);
    ASSERT_EQ(c1.HvStatus, 200);
    std::vector<uint8_t> sum;
    ASSERT_TRUE(
        cfsapi::decodeHexChecksum(c1.HvHeaders->at("X-Orvane-Chunk-Sha512-Checksum"), &sum));
    // Creates the resume record with the checksum of chunk 1. It has to exist before the job can
    // add chunk 2 to it.
    ASSERT_FALSE(cfsapi::chunkUploadMgr.CreateNewUpload(id, cs, key, sum, false));

    hvchan::WaitGroup group;
    group.Add(1);
    auto job = std::make_shared<cfsapi::CFSChunkQueueWI>();
    // Gives the job a request of its own, so its chunk headers do not end up in `req`.
    cfsapi::hvCopyAPIReq(job->cfsChunkQApiReq, req);
    job->cfsChunkQCloudPath = "/Shared/o.bin";
    job->cfsChunkQLocalPath = dir / "o.bin";
    job->cfsChunkQChunkSize = cs;
    job->cfsChunkQChunkNum = 2;
    // Chunk numbers start at 1, so chunk 2 begins one chunk size into the file, at 300000.
    job->cfsChunkQOffset = cs;
    // The job keeps bare pointers to the id, the group and the pool it sends through, so all of
    // them must outlive it.
    job->cfsChunkQUploadId = &id;
    job->cfsChunkTxid = key;
    job->cfsChunkQXmitComplete = &group;
    job->cfsChunkQtp = upool.get();
    GroupAtWrite g;
    g.group = &group;
    // Installed only now, so that writes made while the record was created are not noted.
    ov_fault_set_callback(note_group, &g);
    ASSERT_FALSE(cpool->OVQueueWork(job));
    group.Wait();
    ov_fault_reset();
    // The chunk is recorded by the time the group is down, and it was
    // recorded while the job's share was still up.
    EXPECT_TRUE(cfsapi::chunkUploadMgr.VerifyChunkUploaded(key, cs, 2).value);
    // Without any noted write the loop below would pass without checking anything.
    ASSERT_FALSE(g.seen.empty());
    for (int c : g.seen)
        EXPECT_EQ(c, 1);
    // The record belongs to the process-wide service and would otherwise stay behind for later
    // tests.
    cfsapi::chunkUploadMgr.RemoveUploadIdByKey(key);
}

TEST_F(FileUpload, AJobOnADestroyedPoolSendsNothing)
{
    auto dead = tpool::OVCreateThreadPool("DEAD", 1, 1);
    dead->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvchan::WaitGroup group;
    // Two shares, so that the count afterwards shows exactly one was given up and not that the
    // group was emptied.
    group.Add(2);
    std::string id = "U";
    cfsapi::CFSChunkQueueWI job;
    job.cfsChunkQApiReq = base();
    job.cfsChunkQChunkNum = 2;
    job.cfsChunkQChunkSize = 10;
    job.cfsChunkQUploadId = &id;
    job.cfsChunkTxid = "6f000000-0000-4000-8000-000000000001";
    job.cfsChunkQXmitComplete = &group;
    job.cfsChunkQtp = upool.get();
    // Called directly on the test's thread, since a destroyed pool would not run the job.
    job.WorkerFunction(*dead);
    // The job lowers the group even though it sends nothing; otherwise the uploader waiting on the
    // group would never wake.
    EXPECT_EQ(group.Count(), 1);
    EXPECT_TRUE(cap.has("Detected chunkQ threadpool destroyed, exiting"));
    EXPECT_TRUE(srv->Requests().empty());
}

TEST(ChunkJob, CopiesOwnTheirMapsAndLists)
{
    hvtype::CFSRequest src;
    src.HvHeaders = {{"X-Orvane-Lock-Token", "L"}};
    src.HvSkipCFSErrors = {404};
    src.HvExpectHeaders = std::vector<std::string>{"X-Sha512-Checksum"};
    // Makes the body present, so that the checks below can tell that the copy leaves it out.
    src.HvReqBody.emplace();
    src.HvReqId = "rid";
    hvtype::CFSRequest a, b;
    cfsapi::hvCopyAPIReq(a, src);
    cfsapi::hvCopyAPIReq(b, src);
    // Changes one copy's map and both lists. The other copy and the source must keep their single
    // entries, because chunk jobs running in parallel each add headers of their own.
    a.HvHeaders["X-Orvane-Chunk-Num"] = "2";
    a.HvExpectHeaders->push_back("more");
    a.HvSkipCFSErrors.push_back(1);
    EXPECT_EQ(b.HvHeaders.size(), 1u);
    EXPECT_EQ(src.HvHeaders.size(), 1u);
    EXPECT_EQ(src.HvExpectHeaders->size(), 1u);
    EXPECT_EQ(src.HvSkipCFSErrors.size(), 1u);
    EXPECT_EQ(b.HvReqId, "rid");
    // Body, expected body and client are not carried over, while plain values such as the request
    // id are.
    EXPECT_FALSE(b.HvReqBody);
    EXPECT_FALSE(b.HvExpectBody);
    EXPECT_FALSE(b.HvClient);

    hvtype::CFSRequest bare, copy;
    cfsapi::hvCopyAPIReq(copy, bare);
    EXPECT_FALSE(copy.HvExpectHeaders);  // an absent list stays absent
    EXPECT_TRUE(copy.HvHeaders.empty());
}

TEST(ChunkJob, ChecksumsAreRecordedOnlyWhenReadable)
{
    // These tests have no fixture, so the service may not have been started yet.
    stage_dir();
    const std::string key = "70000000-0000-4000-8000-000000000001";
    // 64 bytes is the length of a SHA-512 checksum. The valid header below has 128 hex digits,
    // which decode to the same length.
    std::vector<uint8_t> c1(64, 0x11);
    ASSERT_FALSE(cfsapi::chunkUploadMgr.CreateNewUpload("U", 10 * MiB, key, c1, false));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSResponse none, bad, good;
    bad.HvHeaders = hvutil::StringMap{{"X-Orvane-Chunk-Sha512-Checksum", "zz"}};
    good.HvHeaders = hvutil::StringMap{{"X-Orvane-Chunk-Sha512-Checksum", std::string(128, 'b')}};
    // An answer without headers and one whose checksum is not hexadecimal must both leave chunk 2
    // unrecorded. It then counts as missing and would be sent again, where a false record would
    // make a resumed upload skip it.
    cfsapi::markChunkUploaded(key, 2, none);
    cfsapi::markChunkUploaded(key, 2, bad);
    EXPECT_TRUE(cap.has("Unable to decode cksum zz"));
    EXPECT_FALSE(cfsapi::chunkUploadMgr.VerifyChunkUploaded(key, 10 * MiB, 2).value);
    cfsapi::markChunkUploaded(key, 2, good);
    EXPECT_TRUE(cfsapi::chunkUploadMgr.VerifyChunkUploaded(key, 10 * MiB, 2).value);
    cfsapi::chunkUploadMgr.RemoveUploadIdByKey(key);
}

TEST(ChunkJob, ProgressOnlyWithANotifierAndADrive)
{
    int calls = 0;
    int64_t seen = 0;
    hvdanotify::HvDaNotify n;
    n.HvDanFupldProgress = [&](void *, const std::string &, int64_t, int64_t done, uint64_t) {
        calls++;
        seen = done;
    };
    n.HvDanFupldStatusActive = [] { return uint64_t{1}; };
    int drive = 0;
    auto total = std::make_shared<std::atomic<int64_t>>(100);
    // The function returns a callback, which is called on the spot. With an empty notifier here,
    // or a null drive on the next line, it does nothing and does not even add to the total.
    cfsapi::getChunkQDanotifyCB("/a", 1000, 10, total, {}, &drive)();
    cfsapi::getChunkQDanotifyCB("/a", 1000, 10, total, n, nullptr)();
    EXPECT_EQ(total->load(), 100);
    EXPECT_EQ(calls, 0);
    cfsapi::getChunkQDanotifyCB("/a", 1000, 10, total, n, &drive)();
    // The piece of 10 is added to the 100 already counted, and the notifier is given the new
    // total, 110, not the size of the piece.
    EXPECT_EQ(total->load(), 110);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 110);
}

TEST_F(FileUpload, ThreeUploadsAtOnce)
{
    std::vector<std::string> datas;
    for (int i = 0; i < 3; i++) {
        // Sizes and seeds differ for each upload, so bytes or chunks that ended up in another
        // upload's file would show.
        datas.push_back(pattern(21 * MiB + i * 1000, 20 + i));
        hvtest::write_file(dir / ("t" + std::to_string(i)), datas.back());
    }
    // Sized in advance, so each thread writes an element of its own and no lock is needed. The
    // values are read only after the joins.
    std::vector<int> status(3);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&, i] {
            // Each upload needs its own key: with a shared one they would work on the same resume
            // record.
            const std::string key = "71000000-0000-4000-8000-00000000000" + std::to_string(i);
            // The three uploads share both pools, so their chunk jobs compete for the same
            // workers.
            status[i] = large(dir / ("t" + std::to_string(i)), "/Shared/t" + std::to_string(i), key)
                            .HvStatus;
        });
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(status[i] == 200 || status[i] == 201) << status[i];
        auto f = srv->store().Find("/Shared/t" + std::to_string(i));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->data == datas[i]);
    }
}

}  // namespace

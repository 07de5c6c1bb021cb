// The body pipe, the form writer and the streaming job on their own, without
// an HTTP exchange: the test reads the pipe as a sender would.
#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"
#include "ov_fault.h"
#include "ufsub/ufsub.h"

namespace {

// Byte i is (i * 31 + seed) % 251, so with seed 7 the bytes start 7, 38, 69. The sequence repeats
// every 251 bytes, which divides no power of two, so a block copied from the wrong step does not
// match.
std::string pattern(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) % 251);
    return s;
}

// ---- the pipe ----

TEST(Pipe, AWriteReturnsOnceReadAndTheEndIsEOF)
{
    ufsub::Pipe p = ufsub::NewPipe();
    const std::string data = pattern(100000);
    std::atomic<bool> written{false};
    // The write blocks until its data is read, so it needs its own thread.
    std::thread w([&] {
        auto [n, err] = p.writer->Write(data);
        EXPECT_EQ(n, data.size());
        EXPECT_FALSE(err);
        written = true;
        p.writer->Close();
    });
    // Nothing is buffered: the writer waits for the reader.
    char first[10];
    auto r = p.reader->Read(first);
    ASSERT_FALSE(r.err);
    std::string got(first, r.n);
    // Ten of the 100000 bytes have been read, so the write must still be waiting.
    EXPECT_FALSE(written.load());
    // Takes up where the first read stopped. The writer's plain Close is the normal end, which
    // ReadAll reports as no error.
    auto [rest, err] = hvhttp::ReadAll(*p.reader);
    EXPECT_FALSE(err);
    w.join();
    EXPECT_EQ(got + rest, data);
    EXPECT_TRUE(written.load());
}

TEST(Pipe, AnErrorCloseReachesTheReader)
{
    ufsub::Pipe p = ufsub::NewPipe();
    // Kept in a variable so that the reader's error can be compared with this very one. The bytes
    // written before the close must still arrive.
    const hverr::error cut = hverr::error::New("cut short");
    std::thread w([&] {
        p.writer->Write("abc");
        p.writer->CloseWithError(cut);
    });
    auto [bytes, err] = hvhttp::ReadAll(*p.reader);
    w.join();
    EXPECT_EQ(bytes, "abc");
    EXPECT_EQ(err, cut);
}

TEST(Pipe, AClosedReadEndFailsThePendingAndLaterWrites)
{
    ufsub::Pipe p = ufsub::NewPipe();
    // Written by the thread and read after the join, so it needs no lock.
    hverr::Result<size_t> pending;
    std::thread w([&] { pending = p.writer->Write(pattern(1000)); });
    char buf[100];
    ASSERT_EQ(p.reader->Read(buf).n, 100u);
    // Nobody reads the other 900 bytes, so without this close the join below would wait for ever.
    p.reader->Close();
    w.join();
    // A failed write still reports what the reader took: 100 of 1000.
    EXPECT_EQ(pending.value, 100u);
    EXPECT_EQ(pending.err, ufsub::ErrClosedPipe);
    EXPECT_EQ(p.writer->Write("x").err, ufsub::ErrClosedPipe);
}

// ---- the form ----

TEST(FormWriter, QuotesFileNamesSoThatNoneAddsAHeader)
{
    // The wanted values set the rule: a quote or backslash gets a backslash, control bytes become
    // percent codes, and UTF-8 bytes and a plain percent sign stay as they are. A line break thus
    // becomes %0D%0A and cannot end the header line.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"x.bin", "x.bin"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"x\r\nContent-Type: text/html", "x%0D%0AContent-Type: text/html"},
        {std::string("t\tab\x7f\x01", 6), "t%09ab%7F%01"},
        {"r\xc3\xa9sum\xc3\xa9 100%.txt", "r\xc3\xa9sum\xc3\xa9 100%.txt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ufsub::FormWriter::QuoteParam(c.in), c.want) << c.in;
}

// ---- the job ----

class Job : public ::testing::Test {
protected:
    // Each test gets its own pool, as one of them destroys it midway.
    void SetUp() override { pool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 4); }
    void TearDown() override
    {
        // Faults go first, so that none stays armed for the next test. The destroy below may be
        // the second one for this pool, after the test that aborts it.
        ov_fault_reset();
        pool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    }

    struct Streamed {
        std::string body;
        hverr::error end;  // how the body ended (empty: complete)
        // The job's own count of file bytes. It can differ from the body's length, which includes
        // form text and a short last step.
        int64_t count = 0;
        std::shared_ptr<hvhttp::Request> req;
        std::string boundary;
    };

    // Runs a job over the range and reads its body to the end.
    Streamed stream(const std::string &path, int64_t offset, int64_t size, bool raw,
                    const std::string &cloud = "Shared/x.bin")
    {
        ufsub::Pipe p = ufsub::NewPipe();
        auto job = std::make_shared<ufsub::CFSUploadFileWI>();
        // All fields are set before the job is queued, since a worker may start on it at once.
        job->Offset = offset;
        job->Size = size;
        job->LocalFilePath = path;
        job->CloudFilePath = cloud;
        job->IsDiffSync = raw;
        job->UploadRequest = std::make_shared<hvhttp::Request>();
        job->PipeWriter = p.writer;
        // Wraps the same pipe end the job holds, so form text and file bytes come out of one
        // reader in the order written.
        job->BodyWriter = std::make_shared<ufsub::FormWriter>(p.writer);
        job->UploadEventChan = tpool::ORVANECreateChannel();
        EXPECT_FALSE(pool->OVQueueWork(job));
        // Nothing reads the pipe yet, so the job has to signal before its first write; otherwise
        // both sides would wait until the 60 s are over.
        EXPECT_FALSE(tpool::ORVANETimedWaitChannel(job->UploadEventChan, 60).first);
        tpool::ORVANEDestroyChannel(job->UploadEventChan);
        Streamed s;
        auto [bytes, err] = hvhttp::ReadAll(*p.reader);
        // Has to follow the read, because the job cannot end while its writes wait for a reader.
        // The count read below is then final.
        job->WaitEnded();
        s.body = std::move(bytes);
        s.end = err;
        s.count = job->BytesUploaded->load();
        s.req = job->UploadRequest;
        s.boundary = job->BodyWriter->Boundary();
        return s;
    }

    static std::string part_head(const std::string &boundary, const std::string &name)
    {
        // The name goes in as given, so a caller with quotes in it passes the escaped form.
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    }

    std::shared_ptr<tpool::ORVANEThreadPool> pool;
    hvtest::TempDir dir;
};

TEST_F(Job, SizeZeroGivesOneEmptyPartAndTheClosingBoundary)
{
    // The file has bytes of its own, so an empty part shows that the size decides and not the
    // file.
    hvtest::write_file(dir / "f", "some bytes");
    Streamed s = stream(dir / "f", 0, 0, false);
    EXPECT_FALSE(s.end);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.body, part_head(s.boundary, "x.bin") + "\r\n--" + s.boundary + "--\r\n");
    // The job's size entry is on the request (the transport never sends it).
    EXPECT_EQ(s.req->Header.Get("Content-Length"), "0");
}

TEST_F(Job, CopiesTheRangeRawOrAsTheFilePart)
{
    const std::string data = pattern(1 << 20);
    hvtest::write_file(dir / "f", data);
    // With steps of 262144 bytes, 600000 makes two full steps and one of 75712, while the whole
    // file is exactly four, with no short step at the end.
    struct Case {
        const char *name;
        int64_t offset, size;
    } cases[] = {
        {"inside, several steps", 1000, 600000},
        {"one short step", 5, 17},
        {"ending exactly at the end of the file", (1 << 20) - 600000, 600000},
        {"the whole file", 0, 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want = data.substr((size_t)c.offset, (size_t)c.size);
        Streamed raw = stream(dir / "f", c.offset, c.size, true);
        EXPECT_FALSE(raw.end);
        EXPECT_EQ(raw.count, c.size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of bytes.
        EXPECT_TRUE(raw.body == want) << "raw body differs";
        EXPECT_EQ(raw.req->Header.Get("Content-Length"), std::to_string(c.size));

        // The part's file name is the last piece of the cloud path, with its quotes escaped.
        Streamed form = stream(dir / "f", c.offset, c.size, false, "/a/b/part \"1\".bin");
        EXPECT_FALSE(form.end);
        EXPECT_EQ(form.count, c.size);
        EXPECT_TRUE(form.body == part_head(form.boundary, "part \\\"1\\\".bin") + want + "\r\n--" +
                                     form.boundary + "--\r\n")
            << "form body differs";
    }
}

TEST_F(Job, ARangeTheFileCannotFillEndsTheBodyWithAnError)
{
    const std::string data = pattern(300 * 1024);
    hvtest::write_file(dir / "f", data);
    hvtest::LogCapture cap(hvlog::SetOutputFd);

    // Past the end: the first step meets the end of the file.
    Streamed past = stream(dir / "f", (int64_t)data.size() + 10, 10, true);
    EXPECT_TRUE(past.end);
    // A body closed with plain EOF would look complete to the reader, so the error must be a
    // different one.
    EXPECT_NE(past.end, hvhttp::ErrEOF);
    EXPECT_EQ(past.count, 0);
    EXPECT_EQ(past.body, "");

    // Shorter than the range: the short last step is sent but not counted,
    // and the body does not end as if it were whole.
    Streamed shrunk = stream(dir / "f", 0, 400 * 1024, false);
    EXPECT_TRUE(shrunk.end);
    EXPECT_NE(shrunk.end, hvhttp::ErrEOF);
    // The file has 307200 of the 409600 bytes asked for. The first step of 262144 counts; the
    // second finds 45056 of its 147456, which reach the body but not the count.
    EXPECT_EQ(shrunk.count, ufsub::kUploadStep);
    EXPECT_EQ(shrunk.body, part_head(shrunk.boundary, "x.bin") + data);  // no closing boundary
    EXPECT_FALSE(cap.has("Could not write"));
}

TEST_F(Job, AMissingFileLogsAndCutsTheBody)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    Streamed s = stream(dir / "missing", 0, 100, false);
    EXPECT_TRUE(s.end);
    EXPECT_EQ(s.count, 0);
    // The part's header is in the body although the open failed, so it is written before the file
    // is opened.
    EXPECT_EQ(s.body, part_head(s.boundary, "x.bin"));
    EXPECT_TRUE(cap.has("open of " + (dir / "missing") + " failed.")) << cap.text();
}

TEST_F(Job, AReadErrorLogsTheStepAndCutsTheBody)
{
    hvtest::write_file(dir / "f", pattern(600 * 1024));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The first read passes and the second fails, so exactly one step of 262144 bytes arrives.
    ov_fault_fail(OV_FAULT_READ, 2, EIO);
    Streamed s = stream(dir / "f", 0, 600 * 1024, true);
    EXPECT_TRUE(s.end);
    EXPECT_EQ(s.end.Errno(), EIO);
    EXPECT_EQ(s.count, ufsub::kUploadStep);
    EXPECT_EQ(s.body.size(), (size_t)ufsub::kUploadStep);
    EXPECT_TRUE(
        cap.has("Could not write 262144/262144/614400 bytes from " + (dir / "f") + " to pipe"))
        << cap.text();
}

// Destroys the pool from inside the job, while its second step reads.
struct DestroyOnRead {
    // Borrowed from the fixture, which keeps the pool alive.
    tpool::ORVANEThreadPool *pool;
    std::atomic<int> reads{0};
};

// The hook is called around file operations; testing for the call before a read counts each read
// once. Returning 0 lets the read go on. The destroy has to be an abort, since a drain would wait
// for the very job that is calling it.
int destroy_on_second_read(const ov_fault_call_t *call, void *arg)
{
    auto *d = static_cast<DestroyOnRead *>(arg);
    if (call->kind == OV_FAULT_READ && !call->after && ++d->reads == 2)
        d->pool->OVDestroyThreadPool(tpool::OV_ABORT_TPOOL);
    return 0;
}

TEST_F(Job, APoolDestroyedMidTransferStopsItAtTheNextStep)
{
    hvtest::write_file(dir / "f", pattern(1 << 20));
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    DestroyOnRead d{pool.get()};
    ov_fault_set_callback(destroy_on_second_read, &d);
    Streamed s = stream(dir / "f", 0, 1 << 20, true);
    // The callback points at the local d, so it is removed before d goes out of scope.
    ov_fault_reset();
    EXPECT_TRUE(s.end);
    // The step under way is still sent and counted; the pool is checked between steps, so 524288
    // of 1048576 bytes get through.
    EXPECT_EQ(s.count, 2 * ufsub::kUploadStep);
    EXPECT_EQ(s.body.size(), (size_t)(2 * ufsub::kUploadStep));
    EXPECT_EQ(cap.count("Detected threadpool destroyed, exiting."), 1u) << cap.text();
}

TEST_F(Job, DescribesItselfWithoutTheRequest)
{
    ufsub::CFSUploadFileWI job;
    job.Offset = 5;
    job.Size = 9;
    job.LocalFilePath = "/tmp/l";
    job.CloudFilePath = "Shared/c";
    job.UploadRequest = std::make_shared<hvhttp::Request>();
    // The whole description is compared below, so any trace of this header would fail the test.
    job.UploadRequest->Header.Add("Authorization", "oauth oauth_token=SECRET");
    EXPECT_EQ(job.Describe(), "&ufsub.CFSUploadFileWI{Offset:5, Size:9, LocalFilePath:\"/tmp/l\", "
                              "CloudFilePath:\"Shared/c\", IsDiffSync:false}");
}

}  // namespace

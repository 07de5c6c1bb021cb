// An in-memory pipe that joins a writing task to the reader of an HTTP
// request body, and the writers that produce such a body.
//
// The pipe has no buffer: Write hands its bytes to readers and returns only
// once they have all been read (or the read end was closed), so the writer
// goes exactly as fast as the request is sent. The write end finishes the
// body with Close (the reader then sees the end) or with CloseWithError (the
// reader sees that error, and an HTTP transfer reading it aborts instead of
// ending the body as complete). Closing the read end makes every later (and
// the pending) Write fail, so a writer never waits for a reader that left.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "hverr/hverr.h"
#include "hvhttp/hvhttp.h"

namespace ufsub {

// "io: read/write on closed pipe": a write after either end was closed, or a
// read after the read end was.
extern const hverr::error ErrClosedPipe;

// Where bytes go: a pipe's write end, a form part.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of `data`, or fewer bytes with the error that stopped it.
    virtual hverr::Result<size_t> Write(std::string_view data) = 0;
};

struct PipeState;

// The reading end: the body of the HTTP request.
class PipeReadEnd : public hvhttp::ReadCloser {
public:
    explicit PipeReadEnd(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
    // Waits for bytes; the write end's close gives hvhttp::ErrEOF, or the
    // error it was closed with.
    hvhttp::ReadResult Read(std::span<char> buf) override;
    // Later writes fail with ErrClosedPipe.
    void Close() override { CloseWithError({}); }
    // Later writes fail with `err` (ErrClosedPipe when empty).
    void CloseWithError(const hverr::error &err);

private:
    std::shared_ptr<PipeState> st_;
};

class PipeWriteEnd : public Writer {
public:
    explicit PipeWriteEnd(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
    hverr::Result<size_t> Write(std::string_view data) override;
    // The reader sees the end of the body. Only the first close counts.
    void Close() { CloseWithError({}); }
    // The reader sees `err` (the end of the body when empty).
    void CloseWithError(const hverr::error &err);

private:
    std::shared_ptr<PipeState> st_;
};

struct Pipe {
    std::shared_ptr<PipeReadEnd> reader;
    std::shared_ptr<PipeWriteEnd> writer;
};
Pipe NewPipe();

// A multipart/form-data body (RFC 7578) written into a Writer as it is
// produced; the boundary is random.
class FormWriter {
public:
    explicit FormWriter(std::shared_ptr<Writer> out);
    const std::string &Boundary() const { return boundary_; }
    // "multipart/form-data; boundary=<boundary>".
    std::string FormDataContentType() const;
    // Starts a file part: its header names the field and the file
    // (application/octet-stream); the bytes then go to the returned writer
    // until the next part or Close.
    hverr::Result<std::shared_ptr<Writer>> CreateFormFile(std::string_view field,
                                                          std::string_view filename);
    // Writes the closing boundary. Only the first close writes.
    hverr::error Close();

    // A value for a quoted header parameter: backslashes and double quotes
    // escaped, and every control byte (CR and LF among them) percent-encoded,
    // so that no name can end the header line or add a header of its own.
    static std::string QuoteParam(std::string_view v);

private:
    std::shared_ptr<Writer> out_;
    std::string boundary_;
    bool parts_ = false;
    bool closed_ = false;
};

}  // namespace ufsub

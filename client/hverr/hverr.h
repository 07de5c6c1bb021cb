// Error values of the client.
//
// Client operations return their error beside their result and never throw.
// `error` is a small immutable value: empty (no error), or a text with an
// optional errno. Copies share the text. The kind tells how it was made, so
// that hvsys can recover an HvErrno from it (hvsys::AsHvErrno).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hvfmt/hvfmt.h"

namespace hverr {

enum class Kind : uint8_t {
    Plain,     // a message only
    Sys,       // a failed system call: "<op> <path>: <errno text>"
    HvErrno,   // an hvsys::HvErrno: "<errno text>: <message>"
    Sentinel,  // one of the generic errors below, compared by identity
    Net,       // a failed network exchange; detail names its cause (hvhttp)
};

class error {
public:
    error() = default;  // no error

    // A plain error with this text (the text must not be empty to be useful).
    static error New(std::string text);
    // An error that carries an errno; `text` is its whole text and `detail`
    // the part a caller supplied (the message of an HvErrno).
    static error WithErrno(Kind kind, int errnum, std::string text, std::string detail = {});
    // A generic error, equal only to itself.
    static error Sentinel(std::string text);

    explicit operator bool() const { return rep_ != nullptr; }
    bool operator==(const error &o) const { return rep_ == o.rep_; }

    // The text; "<nil>" for no error.
    std::string Error() const;
    // The errno carried, 0 when none.
    int Errno() const { return rep_ ? rep_->errnum : 0; }
    Kind kind() const { return rep_ ? rep_->kind : Kind::Plain; }
    const std::string &detail() const;

private:
    struct Rep {
        Kind kind;
        int errnum;
        std::string text;
        std::string detail;
    };
    std::shared_ptr<const Rep> rep_;
};

// A result and its error, for `auto [v, err] = f();`. `value` is meaningful
// only when `err` is empty, unless the operation says otherwise.
template <class T>
struct Result {
    T value{};
    error err;
};

// Generic errors that errno-carrying errors match through Is().
extern const error ErrPermission;   // "permission denied"
extern const error ErrExist;        // "file already exists"
extern const error ErrNotExist;     // "file does not exist"
extern const error ErrUnsupported;  // "unsupported operation"

// The C library's text for an errno, or "errno <n>" when it has none.
std::string ErrnoText(int errnum);

// Whether errnum falls under a generic error: EACCES, EPERM under
// ErrPermission; EEXIST, ENOTEMPTY under ErrExist; ENOENT under ErrNotExist;
// ENOSYS, ENOTSUP, EOPNOTSUPP under ErrUnsupported. Any other target: false.
bool ErrnoIs(int errnum, const error &target);

// err is target itself, or carries an errno that falls under target.
bool Is(const error &err, const error &target);

// A failed system call on a path: "<op> <path>: <errno text>".
error SysError(std::string_view op, std::string_view path, int errnum);
// The same with two paths: "<op> <from> <to>: <errno text>".
error SysError2(std::string_view op, std::string_view from, std::string_view to, int errnum);

template <class... A>
error Errorf(std::string_view fmt, const A &...a)
{
    return error::New(hvfmt::Sprintf(fmt, a...));
}

}  // namespace hverr

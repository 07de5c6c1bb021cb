/*
 * Builds the immutable error values and decides when one falls under another. The factories each
 * allocate a new shared Rep, and equality compares that pointer, so a sentinel equals itself and
 * its copies but not another error with the same text. SysError and SysError2 put the errno into
 * the text and also keep it as a number, which is what Is later hands to ErrnoIs.
 */
#include "hverr/hverr.h"

#include <cerrno>
#include <cstring>

namespace hverr {

error error::New(std::string text)
{
    error e;
    e.rep_ = std::make_shared<const Rep>(Rep{Kind::Plain, 0, std::move(text), {}});
    return e;
}

error error::WithErrno(Kind kind, int errnum, std::string text, std::string detail)
{
    error e;
    e.rep_ = std::make_shared<const Rep>(Rep{kind, errnum, std::move(text), std::move(detail)});
    return e;
}

error error::Sentinel(std::string text)
{
    error e;
    e.rep_ = std::make_shared<const Rep>(Rep{Kind::Sentinel, 0, std::move(text), {}});
    return e;
}

std::string error::Error() const { return rep_ ? rep_->text : std::string("<nil>"); }

const std::string &error::detail() const
{
    // The result is a reference, so the empty case needs a string that outlives the call.
    static const std::string empty;
    return rep_ ? rep_->detail : empty;
}

const error ErrPermission = error::Sentinel("permission denied");
const error ErrExist = error::Sentinel("file already exists");
const error ErrNotExist = error::Sentinel("file does not exist");
const error ErrUnsupported = error::Sentinel("unsupported operation");

std::string ErrnoText(int errnum)
{
    char buf[256];
    // The GNU form returns a pointer to the text, in buf or static.
    const char *s = strerror_r(errnum, buf, sizeof(buf));
    // An errno without a text of its own gets the short "errno <n>" form instead of the library's
    // wording.
    if (!s || strncmp(s, "Unknown error", 13) == 0)
        return "errno " + std::to_string(errnum);
    return s;
}

bool ErrnoIs(int errnum, const error &target)
{
    if (target == ErrPermission)
        return errnum == EACCES || errnum == EPERM;
    if (target == ErrExist)
        return errnum == EEXIST || errnum == ENOTEMPTY;
    if (target == ErrNotExist)
        return errnum == ENOENT;
    if (target == ErrUnsupported)
        return errnum == ENOSYS || errnum == ENOTSUP || errnum == EOPNOTSUPP;
    return false;
}

bool Is(const error &err, const error &target)
{
    // Identity comes first, so two empty errors match here. Past this point an empty one on either
    // side matches nothing. An error from SysError with ENOENT is not ErrNotExist itself, but
    // matches it through its errno.
    if (err == target)
        return true;
    if (!err || !target)
        return false;
    return err.Errno() != 0 && ErrnoIs(err.Errno(), target);
}

error SysError(std::string_view op, std::string_view path, int errnum)
{
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += ErrnoText(errnum);
    return error::WithErrno(Kind::Sys, errnum, std::move(text));
}

error SysError2(std::string_view op, std::string_view from, std::string_view to, int errnum)
{
    std::string text(op);
    text += ' ';
    text += from;
    text += ' ';
    text += to;
    text += ": ";
    text += ErrnoText(errnum);
    return error::WithErrno(Kind::Sys, errnum, std::move(text));
}

}  // namespace hverr

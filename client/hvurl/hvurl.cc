/*
 * Splits URL text into parts, checks it, and builds new URLs from a base and escaped components.
 * URLJoin, URLParse and URLValidate all begin with parse, which refuses malformed text before they
 * use a part. URLJoin sends each component through URLEncodePath, folds the results into one
 * reference with resolve, resolves that against the base path and writes the URL back with String.
 * WithQuery works on the text directly, taking the query apart with PercentDecode and rebuilding
 * it with PercentEncode. No state is kept between calls, and parsing or joining failures come back
 * as an error beside an empty value.
 */
#include "hvurl/hvurl.h"

#include <cctype>
#include <vector>

namespace hvurl {
namespace {

// Bytes written as they are in a path segment.
bool keep_in_segment(unsigned char c)
{
    // The parameter is an unsigned char because isalnum is undefined for negative values, which a
    // plain char may hold for bytes from 0x80 up.
    if (std::isalnum(c))
        return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case '=':
    case '@': return true;
    default: return false;
    }
}

// Bytes written as they are in a query key or value.
bool keep_in_query(unsigned char c)
{
    // "+" is not kept here: PercentEncode writes a space as "+", so a real plus must become %2B to
    // stay distinct.
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Gives 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the negative
// value to leave a bad escape alone.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_hex(char c) { return std::isxdigit((unsigned char)c) != 0; }

struct URL {
    std::string scheme;  // lower case
    bool has_authority = false;
    std::string authority;
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    std::string String() const
    {
        std::string s;
        if (!scheme.empty())
            s += scheme + ":";
        if (has_authority)
            s += "//" + authority;
        s += path;
        if (has_query)
            s += "?" + query;
        if (has_fragment)
            s += "#" + fragment;
        return s;
    }
};

hverr::error parse_error(std::string_view raw, std::string_view why)
{
    return hverr::Errorf("parse %q: %s", raw, why);
}

// The reason is formatted first and then passed on as an argument, so a "%" inside it is not taken
// as a format verb again.
template <class... A>
hverr::error parse_errorf(std::string_view raw, std::string_view fmt, const A &...a)
{
    return parse_error(raw, hvfmt::Sprintf(fmt, a...));
}

// Checks `part` only; `raw` is the whole URL, passed along for the error message.
hverr::error check_escapes(std::string_view raw, std::string_view part)
{
    for (size_t i = 0; i < part.size(); i++) {
        if (part[i] != '%')
            continue;
        // The length test comes first so that the two digits are not read past the end. For
        // "ab%4", i is 2 and 4 >= 4 refuses it; substr then clips the quoted text to "%4".
        if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2]))
            return parse_errorf(raw, "invalid URL escape %q", part.substr(i, 3));
    }
    return {};
}

hverr::error check_authority(std::string_view raw, std::string_view auth)
{
    if (hverr::error e = check_escapes(raw, auth))
        return e;
    // The last "@" ends the userinfo, so an earlier "@" belongs to it; URLParse splits at the same
    // place and must stay in step.
    size_t at = auth.rfind('@');
    std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
    if (at != std::string_view::npos) {
        for (unsigned char c : auth.substr(0, at))
            if (!std::isalnum(c) &&
                std::string_view("-._:~!$&'()*+,;=%@").find((char)c) == std::string_view::npos)
                return parse_error(raw, "net/url: invalid userinfo");
    }
    std::string_view port;
    // A bracketed host holds colons of its own, so the port is looked for only after the "]".
    // URLParse counts on the closing bracket, and on a ":" before whatever follows it, having been
    // checked here.
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos)
            return parse_error(raw, "missing ']' in host");
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return parse_errorf(raw, "invalid port %q after host", rest);
            port = rest.substr(1);
        }
    } else {
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        // Control characters need no entry in this list, since parse has already refused them in
        // the whole text.
        for (unsigned char c : host)
            if (std::string_view(" \"<>\\^`{|}").find((char)c) != std::string_view::npos)
                return parse_errorf(raw, "invalid character %q in host name",
                                    std::string(1, (char)c));
    }
    // An empty port, as in "h:", passes because the loop has nothing to test.
    for (char c : port)
        if (!std::isdigit((unsigned char)c))
            return parse_errorf(raw, "invalid port %q after host", ":" + std::string(port));
    return {};
}

// Cuts from the outside in: fragment, query, scheme, authority, and what remains is the path. The
// order matters, because each cut removes text in which the later separators would mean something
// else.
hverr::Result<URL> parse(std::string_view raw)
{
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7F)
            return {{}, parse_error(raw, "invalid control character in URL")};
    URL u;
    std::string_view rest = raw;
    // The fragment goes before the query, so a "?" after the "#" stays in the fragment: "p#a?b"
    // has no query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        u.has_fragment = true;
        u.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.has_query = true;
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
    for (size_t i = 0; i < rest.size(); i++) {
        unsigned char c = rest[i];
        if (std::isalpha(c))
            continue;
        // These may not begin a scheme. In "1a:b" the loop stops at once with an empty scheme, and
        // the colon test on the first path segment then refuses the text.
        if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                break;
            continue;
        }
        if (c == ':') {
            if (i == 0)
                return {{}, parse_error(raw, "missing protocol scheme")};
            u.scheme = rest.substr(0, i);
            for (auto &ch : u.scheme)
                ch = (char)std::tolower((unsigned char)ch);
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        u.has_authority = true;
        u.authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (hverr::error e = check_authority(raw, u.authority))
            return {{}, e};
    } else if (u.scheme.empty() && !rest.empty() && rest[0] != '/') {
        // Without a scheme, a colon before the first slash would be ambiguous. "a_b:c" ends up
        // here because "_" stops the scheme scan.
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos)
            return {{}, parse_error(raw, "first path segment in URL cannot contain colon")};
    }
    if (hverr::error e = check_escapes(raw, rest))
        return {{}, e};
    u.path = rest;
    return {u, {}};
}

// RFC 3986 dot-segment removal on a path made to begin with "/".
std::string remove_dot_segments(std::string_view path)
{
    // `out` holds views into this copy, so it must live, unchanged, until the result has been
    // joined.
    std::string p = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
    std::vector<std::string_view> out;
    std::string_view rest = std::string_view(p).substr(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (seg == ".") {
            if (last)
                out.push_back("");
        } else if (seg == "..") {
            // A ".." at the root has nothing to remove and is dropped, so the path cannot climb
            // above "/".
            if (!out.empty())
                out.pop_back();
            // A final dot segment names a folder, so an empty last segment keeps the slash:
            // "/a/b/.." becomes "/a/".
            if (last)
                out.push_back("");
        } else {
            out.push_back(seg);
        }
        if (last)
            break;
        rest = rest.substr(slash + 1);
    }
    std::string r;
    for (auto seg : out) {
        r += '/';
        r += seg;
    }
    return r.empty() ? "/" : r;
}

// The path of `ref` (not empty) resolved against the path `base`.
std::string resolve(std::string_view base, std::string_view ref)
{
    if (ref[0] == '/')
        return remove_dot_segments(ref);
    // The base's last segment is replaced unless the base ends in a slash: "/v1/api" with "x"
    // gives "/v1/x", "/v1/api/" with "x" gives "/v1/api/x".
    size_t slash = base.rfind('/');
    std::string merged =
        slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1));
    merged += ref;
    return remove_dot_segments(merged);
}

}  // namespace

hverr::Result<std::string> URLEncodePath(std::string_view path)
{
    auto refuse = [&](const char *why) {
        return hverr::Result<std::string>{{}, hverr::Errorf("invalid path %q: %s", path, why)};
    };
    if (path.find('\0') != std::string_view::npos)
        return refuse("NUL byte");
    if (path.empty())
        return {std::string(), {}};
    if (path.find("//") != std::string_view::npos)
        return refuse("empty segment");
    // The outer slashes are taken off before the split, because they would otherwise appear as
    // empty segments. "/a b/c/" is split as "a b" and "c", and comes out as "a%20b/c/".
    std::string_view inner = path;
    if (inner.front() == '/')
        inner.remove_prefix(1);
    const bool trailing = !inner.empty() && inner.back() == '/';
    if (trailing)
        inner.remove_suffix(1);
    std::string out;
    if (!inner.empty()) {
        for (;;) {
            size_t slash = inner.find('/');
            std::string_view seg = inner.substr(0, slash);
            if (seg.empty())
                return refuse("empty segment");
            if (seg == "." || seg == "..")
                return refuse("dot segment");
            out += PercentEncode(seg, Escape::PathSegment);
            if (slash == std::string_view::npos)
                break;
            out += '/';
            inner = inner.substr(slash + 1);
        }
    }
    // "/" alone loses its slash as the leading one, so `trailing` is false and it needs its own
    // test.
    if (trailing || path == "/")
        out += '/';
    return {out, {}};
}

// A trailing slash on a component decides whether the next one is added or takes its place: {"a/",
// "b"} gives "/a/b", but {"a", "b"} gives "/b". The base's query and fragment survive only when
// the components add nothing.
hverr::Result<std::string> URLJoin(std::string_view base,
                                   const std::vector<std::string> &components)
{
    auto [u, err] = parse(base);
    if (err)
        return {{}, err};
    if (components.empty())
        return {u.String(), {}};
    std::string ref;
    for (size_t i = 0; i < components.size(); i++) {
        auto [enc, eerr] = URLEncodePath(components[i]);
        if (eerr)
            return {{}, eerr};
        // The first component is taken unresolved and may stay relative, so that a single "x"
        // lands beside the base path's last segment. Later ones pass through resolve, which makes
        // the reference begin with "/".
        if (i == 0)
            ref = enc;
        else if (!enc.empty())
            ref = resolve(ref, enc);
    }
    // resolve reads the first character of its reference, so an empty one must not reach it.
    if (ref.empty())
        return {u.String(), {}};
    u.path = resolve(u.path, ref);
    u.has_query = false;
    u.query.clear();
    u.has_fragment = false;
    u.fragment.clear();
    return {u.String(), {}};
}

hverr::Result<std::string> URLBuild(std::string_view scheme, std::string_view host,
                                    const std::vector<std::string> &components)
{
    std::string base = scheme.empty() ? std::string("http") : std::string(scheme);
    base += "://";
    base += host;
    return URLJoin(base, components);
}

// The parts are copied without percent-decoding, and the fragment is not returned.
hverr::Result<URLParts> URLParse(std::string_view raw)
{
    auto [u, err] = parse(raw);
    if (err)
        return {{}, err};
    URLParts p;
    p.scheme = u.scheme;
    std::string_view auth = u.authority;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
        p.userinfo = auth.substr(0, at);
        auth = auth.substr(at + 1);
    }
    if (!auth.empty() && auth[0] == '[') {
        // parse has made sure of the "]". In "[::1]:8080" it is at 4, so the host is the 3
        // characters from 1 and the port starts at 6, past the colon.
        size_t close = auth.find(']');
        p.host = auth.substr(1, close - 1);
        if (close + 1 < auth.size())
            p.port = auth.substr(close + 2);
    } else {
        size_t colon = auth.rfind(':');
        p.host = auth.substr(0, colon);
        if (colon != std::string_view::npos)
            p.port = auth.substr(colon + 1);
    }
    p.path = u.path;
    p.query = u.query;
    return {p, {}};
}

hverr::error URLValidate(std::string_view url)
{
    auto [u, err] = parse(url);
    if (err)
        return err;
    // parse has lowered the scheme, so "HTTPS" passes this plain comparison.
    if (u.scheme != "http" && u.scheme != "https")
        return hverr::Errorf("Invalid Scheme URL: %s", url);
    return {};
}

std::string PercentEncode(std::string_view s, Escape mode)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (mode == Escape::PathSegment ? keep_in_segment(c) : keep_in_query(c)) {
            out += (char)c;
        } else if (mode == Escape::QueryComponent && c == ' ') {
            out += '+';
        } else {
            // The high half of the byte comes first: "/" is 0x2F and becomes "%2F". With a signed
            // char, bytes from 0x80 up would give a negative index.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string PercentDecode(std::string_view s, Escape mode)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        int hi, lo;
        if (mode == Escape::QueryComponent && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
                   (lo = hex_value(s[i + 2])) >= 0) {
            // Both digits were read in the condition, so the index skips them and decoded text is
            // not decoded twice: "%2541" gives "%41".
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string WithQuery(std::string_view url, const std::map<std::string, std::string> &params)
{
    const size_t hash = url.find('#');
    std::string base(url.substr(0, hash));
    const std::string frag = hash == std::string_view::npos ? "" : std::string(url.substr(hash));
    std::map<std::string, std::vector<std::string>> q;
    const size_t qm = base.find('?');
    if (qm != std::string::npos) {
        std::string_view raw = std::string_view(base).substr(qm + 1);
        while (!raw.empty()) {
            size_t amp = raw.find('&');
            std::string_view kv = raw.substr(0, amp);
            raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
            if (kv.empty())
                continue;
            size_t eq = kv.find('=');
            // Decoding first lets differently escaped spellings of one key meet in one entry. A
            // key without "=" gets an empty value and is written back as "k=".
            q[PercentDecode(kv.substr(0, eq), Escape::QueryComponent)].push_back(
                eq == std::string_view::npos
                    ? std::string()
                    : PercentDecode(kv.substr(eq + 1), Escape::QueryComponent));
        }
        // The old query is cut off only now, because `raw` and `kv` are views into `base`.
        base.resize(qm);
    }
    for (const auto &[k, v] : params)
        q[k].push_back(v);
    std::string enc;
    for (const auto &[k, vs] : q)
        for (const auto &v : vs)
            enc += (enc.empty() ? "" : "&") + PercentEncode(k, Escape::QueryComponent) + "=" +
                   PercentEncode(v, Escape::QueryComponent);
    return enc.empty() ? base + frag : base + "?" + enc + frag;
}

}  // namespace hvurl

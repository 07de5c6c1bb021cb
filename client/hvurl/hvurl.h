// Building request URLs from a base and path components.
//
// Every component is a path of the cloud (or of the API) and is escaped
// segment by segment. A component is refused, never resolved, when it holds a
// "." or ".." segment, an empty segment between two slashes, or a NUL byte:
// such a name could otherwise reach another API path than the one meant. A
// leading and a trailing slash are allowed and carry meaning (see URLJoin).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hverr/hverr.h"

namespace hvurl {

// Which bytes percent-encoding keeps as they are.
enum class Escape {
    // Letters, digits and - _ . ~ $ & + = @ (not the colon, so that no
    // segment can be read as a URL scheme).
    PathSegment,
    // Standard query encoding: letters, digits and - _ . ~; a space is "+".
    QueryComponent,
};

// The client's one percent-encoder: every other byte as %XX (upper-case
// hex digits).
std::string PercentEncode(std::string_view s, Escape mode);
// The reverse; "+" is a space in query components. A "%" not followed by
// two hex digits stays as it is.
std::string PercentDecode(std::string_view s, Escape mode);

// The URL with the query it has plus `params`, in query encoding with the
// keys sorted (several values of one key in the order they came); a
// fragment stays at the end.
std::string WithQuery(std::string_view url, const std::map<std::string, std::string> &params);

// Escapes each segment (every byte but letters, digits and - _ . ~ $ & + = @
// as %XX; the colon too, so that no segment can be read as a URL scheme) and
// joins them with "/". A leading "/" is dropped, a trailing "/" kept; "/"
// alone gives "/" and "" gives "".
hverr::Result<std::string> URLEncodePath(std::string_view path);

// Resolves the escaped components in order, each against the reference built
// so far (RFC 3986; a resolved path always begins with "/"), and the result
// against the base URL. So one relative component goes below the base path's
// folder, and two or more replace the base path: give the whole path in the
// components. With no components, the base URL.
hverr::Result<std::string> URLJoin(std::string_view base,
                                   const std::vector<std::string> &components);

// URLJoin of "<scheme>://<host>" ("http" when the scheme is empty).
hverr::Result<std::string> URLBuild(std::string_view scheme, std::string_view host,
                                    const std::vector<std::string> &components);

// The parts of a URL that parses; the scheme in lower case, the host without
// its port (and without the brackets of an IPv6 address).
struct URLParts {
    std::string scheme;
    std::string userinfo;  // may hold a password: never log it
    std::string host;
    std::string port;
    std::string path;
    std::string query;
};
hverr::Result<URLParts> URLParse(std::string_view raw);

// The URL parses and its scheme is http or https (in any case).
hverr::error URLValidate(std::string_view url);

}  // namespace hvurl

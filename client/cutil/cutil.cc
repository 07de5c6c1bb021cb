#include "cutil/cutil.h"

#include <cstring>
#include <vector>

#include "ov_utf8.h"

namespace cutil {

std::string JavaToLower(std::string_view text)
{
    const std::string src(text.substr(0, std::min(text.find('\0'), text.size())));
    // Lower-casing grows a text by at most half; sizing by the input keeps a
    // long name from ending the process.
    std::vector<char> buf(std::max(HV_MAXPATH_LEN, src.size() * 3 / 2 + 1), '\0');
    ov_string_tolower(buf.data(), src.c_str(), buf.size());
    return std::string(buf.data());
}

}  // namespace cutil

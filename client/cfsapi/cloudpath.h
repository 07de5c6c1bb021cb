// Cloud paths as the operations report and list them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cfsapi {

// The clean absolute form of a cloud path: one leading "/", no empty, "."
// or trailing elements, ".." resolved (never above the root). "" gives "/".
inline std::string CleanCloudPath(std::string_view p)
{
    std::vector<std::string_view> names;
    while (!p.empty()) {
        const size_t slash = p.find('/');
        std::string_view n = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
        if (n.empty() || n == ".")
            continue;
        if (n == "..") {
            if (!names.empty())
                names.pop_back();
            continue;
        }
        names.push_back(n);
    }
    std::string out;
    for (std::string_view n : names) {
        out += '/';
        out += n;
    }
    return out.empty() ? "/" : out;
}

// The folder that holds the path: its clean form without the last element
// ("/Shared/a/" gives "/Shared", "a" gives "/").
inline std::string ParentCloudPath(std::string_view p)
{
    std::string c = CleanCloudPath(p);
    const size_t slash = c.rfind('/');
    return slash == 0 ? "/" : c.substr(0, slash);
}

// The last element of the path ("" for the root).
inline std::string BaseCloudName(std::string_view p)
{
    std::string c = CleanCloudPath(p);
    return c.substr(c.rfind('/') + 1);
}

}  // namespace cfsapi

// The operations through which a desktop application that embeds the client
// follows its uploads. The client only calls them; an empty table (no
// operation set) means that nobody listens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hvdanotify {

struct HvDaNotify {
    std::function<void(void *drive, const std::string &name, uint64_t a, uint64_t b)>
        HvDanFileUpload;
    std::function<void(void *drive, const std::string &cloudPath, int64_t fileSize, int64_t done,
                       uint64_t status)>
        HvDanFupldProgress;
    std::function<uint64_t()> HvDanFupldStatusActive;

    bool empty() const
    {
        return !HvDanFileUpload && !HvDanFupldProgress && !HvDanFupldStatusActive;
    }
};

}  // namespace hvdanotify

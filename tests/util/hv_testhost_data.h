// The cloud's file data as the test host serves it to the engine: every
// version is the content of one reference file. The three download and
// stream callbacks of the host table copy byte ranges from it, count their
// calls and can be told to fail. Made beside a TestHost, which puts the
// table back when the test ends.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ov_types.h"

namespace hvtest {

class CloudData {
public:
    // Installs HvDownloadAllRegions_C, HvDownloadRegion_C and HvStreamRegion_C
    // serving `reffile`. One at a time.
    explicit CloudData(const std::string &reffile);
    ~CloudData();
    CloudData(const CloudData &) = delete;
    CloudData &operator=(const CloudData &) = delete;

    // HvDownloadAllRegions_C: 0 writes the reference file (sized to the
    // version's size) into the stage area and moves it into dcfs with
    // hv_dcfs_cache_file; any other value is returned without doing anything.
    std::atomic<int> all_result{0};
    // Report the whole download as made region by region: the dcfs file then
    // carries full bitmaps with every region resident.
    std::atomic<bool> all_by_region{false};
    // HvDownloadRegion_C call number `region_fail_nth` (1 for the first; 0:
    // none) fails with region_err, writing nothing.
    std::atomic<int> region_fail_nth{0};
    std::atomic<int> region_err{5};
    // HvStreamRegion_C: 0 copies the range; any other value is returned.
    std::atomic<int> stream_result{0};

    int all_calls() const { return all_calls_.load(); }
    int region_calls() const { return region_calls_.load(); }
    int stream_calls() const { return stream_calls_.load(); }
    // (offset, length) of every HvDownloadRegion_C call, in order.
    std::vector<std::pair<ov_u64, ov_u64>> region_requests() const;
    // (offset, length) of every HvStreamRegion_C call, in order.
    std::vector<std::pair<ov_u64, ov_u64>> stream_requests() const;
    void reset_counts();

    const std::string &reffile() const { return ref_; }

    // For the callbacks.
    std::atomic<int> all_calls_{0}, region_calls_{0}, stream_calls_{0};
    mutable std::mutex mu_;
    std::vector<std::pair<ov_u64, ov_u64>> requests_, stream_requests_;

private:
    std::string ref_;
};

}  // namespace hvtest

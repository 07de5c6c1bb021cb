// Per-API counters of cloud calls: counts by status class, fast calls, and
// total, smallest and largest response time, answer size and request size.
//
// Two buckets, so that one can be filled while the other is read; the index
// of the one being filled is read atomically and stays 0 until a reporter
// (not part of this package) switches it. The maps of API names are made
// once, before any recording, and only read afterwards; counters change by
// atomic operations without a lock. Minimum and maximum take one
// compare-and-swap each and may miss a value under contention; counts and
// totals never lose an update.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace apistats {

// A call is good when its response time, less time spent waiting out rate
// limits, is below this (microseconds).
inline constexpr uint64_t API_RESP_THRESHOLD_USEC = 5000000;
inline constexpr int STATS_NUM_ELEMENT_BUCKETS = 2;

// One measured quantity.
struct statsAPI {
    std::atomic<uint64_t> statsAPITotal{0};
    std::atomic<uint64_t> statsAPIMin{~uint64_t(0)};  // all ones: nothing counted
    std::atomic<uint64_t> statsAPIMax{0};
    std::atomic<double> statsAPIAvg{0};  // left to a reporter
};

// The counters of one API name.
struct statsAPICollection {
    std::atomic<uint64_t> statsAPICount{0};
    std::atomic<uint64_t> statsAPI2xxCount{0};
    std::atomic<uint64_t> statsAPI400Count{0};
    std::atomic<uint64_t> statsAPI404Count{0};
    std::atomic<uint64_t> statsAPI5xxCount{0};
    std::atomic<uint64_t> statsAPIGoodCount{0};
    statsAPI statsAPIRespSize;  // answer-body bytes
    statsAPI statsAPIDataSize;  // request-body bytes
    statsAPI statsAPIRespTime;  // microseconds
};

struct statsBucket {
    std::mutex statsModLock;  // guards userCounter, maxInflightReq and the totals below
    uint64_t maxInflightReq = 0;
    uint64_t totalAPICount = 0;
    uint64_t totalAPIAvgsCount = 0;
    uint64_t totalAPIGoodCount = 0;
    uint64_t totalAPIRespMin = ~uint64_t(0);
    uint64_t totalAPIRespMax = 0;
    uint64_t totalAPIRespTotal = 0;
    std::map<std::string, int32_t> userCounter;
    // One entry per name of HVGO_API_LIST; filled once, then only read.
    std::map<std::string, std::unique_ptr<statsAPICollection>, std::less<>> statsAPIBMap;
};

using BucketList = std::vector<std::unique_ptr<statsBucket>>;

struct StatsAPIList {
    std::atomic<int32_t> StatsAPICurrent{0};
    std::atomic<uint64_t> UnregisteredAPICalls{0};
    std::string StatType;
    std::string StatDeviceId;
    BucketList StatsAPIBucketList;

    // Records one answer in the bucket being filled. A name not in the list
    // counts as unregistered (INFO "%s request not registered %s"), except
    // under a request path beginning "/hovrel/private", which counts nothing.
    void StatsAPIUpdate(std::string_view user, std::string_view apiName, std::string_view reqPath,
                        uint64_t inflight, int status, uint64_t respTimeUsec, uint64_t waitUsec,
                        uint64_t respSize, uint64_t dataSize);
};

// Two buckets, each with a cleared collection for every registered name.
BucketList StatsInitAPIBucket();
void StatsAPIInitMap(statsBucket &b);
void statsAPIClearBucket(statsAPICollection &c);
void statsAPIClear(statsAPI &q);
void statsUpdateStored(statsAPI &q, uint64_t value);

}  // namespace apistats

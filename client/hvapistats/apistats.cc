/*
 * Records finished API calls in the current bucket, one set of counters per API name.
 * StatsInitAPIBucket has to build the buckets first, since StatsAPIUpdate drops calls while there
 * are none. Updates look names up without a lock, so the maps must not be rebuilt while calls are
 * being recorded; only the per-user counts and the in-flight peak take the bucket's mutex.
 */
#include "hvapistats/apistats.h"

#include "hvconst/hvconst.h"
#include "hvlog/hvlog.h"

namespace apistats {

BucketList StatsInitAPIBucket()
{
    BucketList list;
    for (int i = 0; i < STATS_NUM_ELEMENT_BUCKETS; i++) {
        // A bucket holds a mutex and cannot be moved, so the list stores pointers.
        auto b = std::make_unique<statsBucket>();
        StatsAPIInitMap(*b);
        b->totalAPIRespMin = ~uint64_t(0);
        for (auto &[name, c] : b->statsAPIBMap)
            statsAPIClearBucket(*c);
        list.push_back(std::move(b));
    }
    return list;
}

void StatsAPIInitMap(statsBucket &b)
{
    // This destroys the old collections, so a reference an update still held would dangle.
    b.statsAPIBMap.clear();
    b.userCounter.clear();
    b.totalAPIRespMin = ~uint64_t(0);
    for (std::string_view name : hvconst::HVGO_API_LIST) {
        auto c = std::make_unique<statsAPICollection>();
        statsAPIClearBucket(*c);
        b.statsAPIBMap.emplace(std::string(name), std::move(c));
    }
}

void statsAPIClearBucket(statsAPICollection &c)
{
    c.statsAPICount.store(0);
    c.statsAPI2xxCount.store(0);
    c.statsAPI400Count.store(0);
    c.statsAPI404Count.store(0);
    c.statsAPI5xxCount.store(0);
    c.statsAPIGoodCount.store(0);
    statsAPIClear(c.statsAPIRespTime);
    statsAPIClear(c.statsAPIDataSize);
    statsAPIClear(c.statsAPIRespSize);
}

void statsAPIClear(statsAPI &q)
{
    q.statsAPIAvg.store(0);
    q.statsAPITotal.store(0);
    q.statsAPIMin.store(~uint64_t(0));
    q.statsAPIMax.store(0);
}

void statsUpdateStored(statsAPI &q, uint64_t value)
{
    q.statsAPITotal.fetch_add(value);
    uint64_t min = q.statsAPIMin.load();
    // If the minimum is 50 and another thread stores 30 after the load, the exchange for a value
    // of 20 fails and 20 is lost.
    if (value < min)
        q.statsAPIMin.compare_exchange_strong(min, value);  // not retried
    uint64_t max = q.statsAPIMax.load();
    if (value > max)
        q.statsAPIMax.compare_exchange_strong(max, value);
}

void StatsAPIList::StatsAPIUpdate(std::string_view user, std::string_view apiName,
                                  std::string_view reqPath, uint64_t inflight, int status,
                                  uint64_t respTimeUsec, uint64_t waitUsec, uint64_t respSize,
                                  uint64_t dataSize)
{
    // Loaded once, so the whole record lands in one bucket even if the index is switched
    // meanwhile.
    const int32_t cur = StatsAPICurrent.load();
    if (cur < 0 || (size_t)cur >= StatsAPIBucketList.size())
        return;  // no buckets made: nothing to record into
    statsBucket &b = *StatsAPIBucketList[(size_t)cur];
    auto it = b.statsAPIBMap.find(apiName);
    if (it != b.statsAPIBMap.end()) {
        statsAPICollection &c = *it->second;
        statsUpdateStored(c.statsAPIRespTime, respTimeUsec);
        statsUpdateStored(c.statsAPIRespSize, respSize);
        statsUpdateStored(c.statsAPIDataSize, dataSize);
        c.statsAPICount.fetch_add(1);
        // A status such as 302, 403 or 429 raises only the total, so the class counts need not add
        // up to it.
        if (status >= 200 && status <= 299)
            c.statsAPI2xxCount.fetch_add(1);
        else if (status == 400)
            c.statsAPI400Count.fetch_add(1);
        else if (status == 404)
            c.statsAPI404Count.fetch_add(1);
        else if (status >= 500)
            c.statsAPI5xxCount.fetch_add(1);
        // Unsigned on purpose: a wait longer than the call wraps round and
        // does not count as good.
        if (respTimeUsec - waitUsec < API_RESP_THRESHOLD_USEC)
            c.statsAPIGoodCount.fetch_add(1);
    } else {
        // Returning here also skips the per-user count below, which other unregistered names still
        // reach.
        if (reqPath.starts_with("/hovrel/private"))
            return;
        UnregisteredAPICalls.fetch_add(1);
        hvlog::LogInfo("%s request not registered %s", reqPath, apiName);
    }
    // A call without a user leaves the in-flight peak alone too.
    if (!user.empty()) {
        std::lock_guard lk(b.statsModLock);
        b.userCounter[std::string(user)]++;
        if (inflight > b.maxInflightReq)
            b.maxInflightReq = inflight;
    }
}

}  // namespace apistats

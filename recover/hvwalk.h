// The walk of a store area and the parallel replay job.
//
// The walk runs on the main thread and gathers, per group id, the newest
// recovery record found in the data files of one area; the driver then
// replays the records serially or queues one RecoveryThr per record on the
// recovery pool. A job owns its record; what jobs share (id trackers,
// recovery service, bitmap context) carries its own lock.
//
// Whatever a walk or a job could not replay is counted in runFailures, so
// that a run that left files unreplayed does not end with status 0.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "hverr/hverr.h"
#include "hvrecinfo.h"
#include "tpool/tpool.h"

namespace hvrecover {

// Group id text -> the newest record found for it. Written by the walk only.
using LatestGid = std::map<std::string, hvrecinfo::HVRecoveryInfo>;

// What a run failed to replay, beside the serial replays' errors.
struct RunFailures {
    std::atomic<int> skippedFiles{0};   // data files the walk could not read a record from
    std::atomic<int> unreadEntries{0};  // folders and entries the walk could not read
    std::atomic<int> stoppedWalks{0};   // walks that stopped before their end
    std::atomic<int> failedJobs{0};     // jobs whose replay failed or that were never queued
    bool any() const
    {
        return skippedFiles > 0 || unreadEntries > 0 || stoppedWalks > 0 || failedJobs > 0;
    }
    void Clear()
    {
        skippedFiles = 0;
        unreadEntries = 0;
        stoppedWalks = 0;
        failedJobs = 0;
    }
};
extern RunFailures runFailures;

// Looks at one entry of a walk: `info` is its lstat (null when it could not
// be had), `walkErr` the walk's error for it. Keeps the entry's record in
// `latest` when it is the newest of its group. An error stops the walk: a
// failed stat in the SMB-transient area or a failed clone step. A data file
// without a readable record or without an entry id in its name is logged,
// counted and passed over, as is an entry the walk could not read (a folder
// that cannot be listed, say), unless it was not there.
hverr::error walkFunc(const std::string &path, const struct stat *info, const hverr::error &walkErr,
                      LatestGid &latest);

// Walks `root` depth first, the names of a folder in ascending byte order,
// without following symbolic links, and hands every entry, the root
// included, to walkFunc. A root that cannot be looked at is reported to
// walkFunc with the error; a folder that cannot be read is reported with the
// error and not descended into. Gives walkFunc's error when it stopped the
// walk (and counts the stopped walk), else none.
hverr::error walkArea(const std::string &root, LatestGid &latest);

// The job that replays one record on a worker of the recovery pool and
// writes its result line.
class RecoveryThr : public tpool::ORVANEWorker {
public:
    explicit RecoveryThr(hvrecinfo::HVRecoveryInfo rec) : rec_(std::move(rec)) {}
    void WorkerFunction(tpool::ORVANEThreadPool &pool) override;

private:
    hvrecinfo::HVRecoveryInfo rec_;
};

}  // namespace hvrecover

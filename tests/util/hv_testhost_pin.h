// The pinning callbacks of the test host: pin records kept as "user."
// attributes of the folder's metadata directory, path pairs made with the
// engine's lower-casing, file versions downloaded from the cloud test server
// into the stage area, and the status posts to the hybrid service recorded
// and answered with a scripted etag or error. Made beside a TestHost, which
// puts the table back when the test ends. One at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hv_id.h"
#include "ov_types.h"

struct hv_pinxattr;

namespace hvtest {

class PinHost {
public:
    // The size of a version on the server (gid and entry id texts), or -1
    // when it has none: the download asks for exactly that many bytes.
    using SizeOf = std::function<int64_t(const std::string &gid, const std::string &eid)>;

    PinHost(const std::string &base_url, SizeOf size_of);
    ~PinHost();
    PinHost(const PinHost &) = delete;
    PinHost &operator=(const PinHost &) = delete;

    struct StatsPost {
        std::string fid, path;
        int status = 0;
        bool retry = false;
        ov_u64 nfile = 0, datasz = 0, nerr = 0, fnfile = 0, nhit = 0, nrej = 0, nfolder = 0;
    };
    struct MultiPost {
        int status = 0;
        int nent = 0;
        bool retry = false;
        std::vector<std::string> fids;  // the records' ids, empty for zero records
    };

    // Answers of the posts: the etag handed back (the caller's own when
    // unset) and the result.
    void answer_etag(const cfs_id_t &etag);
    // Only the statistics posts answer this etag (the status posts keep
    // answering as above).
    void answer_stats_etag(const cfs_id_t &etag);
    std::atomic<int> stats_err{0};
    std::atomic<int> multi_err{0};
    // A download of a gid listed here answers the error without fetching.
    void fail_download(const std::string &gid, int err);
    // HvSetPinXattr answers this error without storing (0: stores).
    std::atomic<int> set_err{0};

    std::vector<StatsPost> stats_posts() const;
    std::vector<MultiPost> multi_posts() const;
    std::vector<std::string> downloads() const;  // gids, in order
    void clear();

    // For the callbacks.
    mutable std::mutex mu_;
    std::string base_;
    SizeOf size_of_;
    bool have_etag_ = false;
    cfs_id_t etag_{};
    bool have_stats_etag_ = false;
    cfs_id_t stats_etag_{};
    std::map<std::string, int> dl_err_;
    std::vector<StatsPost> stats_;
    std::vector<MultiPost> multi_;
    std::vector<std::string> dl_;
};

// The stored pin record of a metadata directory (full path): 0 with the
// record's fixed part and whether a payload is stored, else the errno.
int ReadPinRecord(const std::string &dir, struct hv_pinxattr *out, bool *has_payload);

}  // namespace hvtest

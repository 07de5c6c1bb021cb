// The store checker of crash tests: what must hold of a store after any
// crash and restart, each rule reported by itself.
//   "journal"    both journals open and walk, record by record, to their
//                end without a reader error;
//   "cffl"       every folder list (the store's and lost+found's) passes the
//                list walk's non-aborting check;
//   "data"       every data file version (a "<gid>.<eid>" file) lies in
//                exactly one data area;
//   "lostfound"  every file in lost+found's data areas is listed exactly
//                once in lost+found's folder lists;
//   "cloud"      the cloud test server's store equals the test's model.
// A problem is one line: the rule, a colon, what and where.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cloudsrv {
class Store;
}

namespace hvtest {

struct StoreReport {
    std::vector<std::string> problems;
    bool ok() const { return problems.empty(); }
    // The problems of one rule.
    std::vector<std::string> of(const std::string &rule) const;
    std::string text() const;
};

// The local rules on the store under `root` (the folder with mdfs, dcfs,
// blkfs, lns, sns and lost+found).
StoreReport check_store(const std::string &root);

// The cloud's content as a test expects it: path -> the file's bytes, or
// nothing for a folder. The root folder is not listed.
using CloudModel = std::map<std::string, std::optional<std::string>>;
void check_cloud(const cloudsrv::Store &store, const CloudModel &model, StoreReport *report);
// Every object of the cloud, one line each in path order: its path, its id
// and, for a file, its current entry id. Equal texts: nothing was made,
// removed, moved or given a new version in between.
std::string cloud_ids(const cloudsrv::Store &store);

}  // namespace hvtest

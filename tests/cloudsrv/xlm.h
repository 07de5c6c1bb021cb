// The test server's table of the cross-client lock manager: per file group
// id, open locks and application byte-range locks, each named by a token the
// server makes; and the batches of extend requests it answered. Tests read it
// to see what the service holds and register the group ids it knows.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cloudsrv {

struct XlmOpenLock {
    int amode = 0, shmode = 0, ttl = 0;
    int64_t etime = 0;  // seconds since the epoch
};

struct XlmAppLock {
    std::string token;
    int grant = 0;
    uint64_t off = 0, len = 0;
};

class XlmTable {
public:
    // A group id the service knows as a file.
    void AddKnown(const std::string &gid);
    bool Known(const std::string &gid) const;

    // Open locks of a file by token.
    std::map<std::string, XlmOpenLock> Opens(const std::string &gid) const;
    // App locks of a file in the order they were made.
    std::vector<XlmAppLock> Apps(const std::string &gid) const;
    // The gids of each extend request, in arrival order.
    std::vector<std::vector<std::string>> Extends() const;

    // The token of a new open lock.
    std::string OpenLock(const std::string &gid, int amode, int shmode, int ttl);
    // False when no such open lock is held.
    bool OpenUnlock(const std::string &gid, const std::string &token);
    // The new lock, or none when another token holds an exclusive lock over
    // the range or the range overlaps an existing lock and either is
    // exclusive.
    std::optional<XlmAppLock> AppLock(const std::string &gid, int grant, uint64_t off,
                                      uint64_t len);
    // Releases [off, off + len) of the lock with that token: none when it is
    // not held, else the pieces still locked (empty: released whole), each
    // a lock of its own with a new token.
    std::optional<std::vector<XlmAppLock>>
    AppUnlock(const std::string &gid, const std::string &token, uint64_t off, uint64_t len);
    // Moves every open lock of those files to now plus its lifetime; how
    // many of the gids hold any.
    int Extend(const std::vector<std::string> &gids);

private:
    mutable std::mutex mu_;  // guards the members below
    std::set<std::string> known_;
    std::map<std::string, std::map<std::string, XlmOpenLock>> opens_;
    std::map<std::string, std::vector<XlmAppLock>> apps_;
    std::vector<std::vector<std::string>> extends_;
};

}  // namespace cloudsrv

// The test server's table of file locks: a lock per file group id, taken or
// renewed with a token and a lifetime, released with the same token. Tests
// read it to see what the service holds, register group ids the service
// knows beyond the Store's files, and choose the expiry of the next answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace cloudsrv {

struct FileLock {
    std::string token;
    uint64_t owner = 0;
    int64_t ctime = 0;  // seconds since the epoch
    int64_t etime = 0;
    int takes = 0;  // first takes and renewals with this token
};

class LockTable {
public:
    // A group id the service knows as a file (besides the Store's files).
    void AddKnown(const std::string &gid);
    bool Known(const std::string &gid) const;

    std::optional<FileLock> Get(const std::string &gid) const;
    size_t Size() const;
    // How many take-or-renew and release requests were answered 200.
    int Takes() const;
    int Releases() const;

    // The next take or renewal answers this expiry (seconds since the epoch)
    // instead of now plus the lifetime.
    void SetNextExpiry(int64_t etime);

    // 200 with the lock, or 409 when another token holds it unexpired.
    int TakeOrRenew(const std::string &gid, const std::string &token, int lifetime, uint64_t owner,
                    FileLock *out);
    // 200 when released (or not held), 409 for another token's lock.
    int Release(const std::string &gid, const std::string &token);

private:
    mutable std::mutex mu_;  // guards the members below
    std::set<std::string> known_;
    std::map<std::string, FileLock> locks_;
    std::optional<int64_t> next_expiry_;
    int takes_ = 0, releases_ = 0;
};

}  // namespace cloudsrv

// The service's file-lock routes, answered from the server's LockTable:
//
//   POST   /api/v1/locks/ids/file/<gid>   {"token": "...", "timeout": 300}
//          take or renew: 200 {"owner": n, "created": s, "created_nsec": 0,
//          "expires": s, "expires_nsec": 0}; 409 "FileLocked" while another
//          token holds it; 400 for a body without a token
//   DELETE /api/v1/locks/ids/file/<gid>?token=...
//          release: 200; 409 "FileLocked" for another token's lock
//
// Both answer 404 for a group id the service does not know (neither a file
// of the Store nor one registered in the table).
#include <ctime>

#include <nlohmann/json.hpp>

#include "cloudsrv.h"

namespace cloudsrv {
namespace {

using json = nlohmann::ordered_json;

// Both handlers judge who holds a lock by its token alone; this number is only stored with the
// lock and reported back as "owner".
constexpr uint64_t kOwner = 1001;

void answer(httplib::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

// The code goes out twice, in the header and in the JSON body. A refused take and a refused
// release share this answer.
void locked(httplib::Response &res)
{
    res.set_header("X-Orvane-Errorcode", "FileLocked");
    answer(res, 409, json{{"code", "FileLocked"}, {"message", "the file is locked"}});
}

}  // namespace

void LockTable::AddKnown(const std::string &gid)
{
    std::lock_guard lk(mu_);
    known_.insert(gid);
}

bool LockTable::Known(const std::string &gid) const
{
    std::lock_guard lk(mu_);
    return known_.count(gid) != 0;
}

// Hands back a copy made under the mutex, so the caller can read it while requests change the
// table. An expired lock is still returned, since etime is not compared with the clock here.
std::optional<FileLock> LockTable::Get(const std::string &gid) const
{
    std::lock_guard lk(mu_);
    auto it = locks_.find(gid);
    if (it == locks_.end())
        return std::nullopt;
    return it->second;
}

size_t LockTable::Size() const
{
    std::lock_guard lk(mu_);
    return locks_.size();
}

int LockTable::Takes() const
{
    std::lock_guard lk(mu_);
    return takes_;
}

int LockTable::Releases() const
{
    std::lock_guard lk(mu_);
    return releases_;
}

void LockTable::SetNextExpiry(int64_t etime)
{
    std::lock_guard lk(mu_);
    next_expiry_ = etime;
}

// A lock blocks only while it carries another token and its etime lies ahead. Taken at 1000 for
// 300 seconds it ends at 1300: another token gets 409 at 1299 and takes it over at 1300. A 409
// leaves *out, the counters and a preset expiry untouched.
int LockTable::TakeOrRenew(const std::string &gid, const std::string &token, int lifetime,
                           uint64_t owner, FileLock *out)
{
    const int64_t now = (int64_t)time(nullptr);
    std::lock_guard lk(mu_);
    auto it = locks_.find(gid);
    if (it != locks_.end() && it->second.token != token && it->second.etime > now)
        return 409;
    // A first take or a takeover starts from a fresh entry, with a new ctime and takes at 0. The
    // same token keeps its entry, even an expired one, so a renewal does not move ctime.
    if (it == locks_.end() || it->second.token != token) {
        FileLock fresh;
        fresh.token = token;
        fresh.owner = owner;
        fresh.ctime = now;
        it = locks_.insert_or_assign(gid, fresh).first;
    }
    FileLock &l = it->second;
    // A preset expiry wins over now plus lifetime, and the reset after it makes it serve one
    // successful take only.
    l.etime = next_expiry_ ? *next_expiry_ : now + lifetime;
    next_expiry_.reset();
    l.takes++;
    takes_++;
    *out = l;
    return 200;
}

// Expiry plays no part here: another token's lock gives 409 even after its etime. An id without a
// lock counts as released, so a repeated release gives 200 again and still raises the counter.
int LockTable::Release(const std::string &gid, const std::string &token)
{
    std::lock_guard lk(mu_);
    auto it = locks_.find(gid);
    if (it != locks_.end()) {
        if (it->second.token != token)
            return 409;
        locks_.erase(it);
    }
    releases_++;
    return 200;
}

void CloudServer::install_lock_routes()
{
    const std::string pattern = "/api/v1/locks/ids/file/([0-9a-f-]{36})";
    auto known = [this](const std::string &gid) {
        return locks_.Known(gid) || store_.FindById(gid).has_value();
    };
    Route("POST", pattern,
          [this, known](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const std::string gid = m[1];
              if (!known(gid)) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              const json body = json::parse(req.body, nullptr, false);
              // The parse above does not throw; malformed JSON comes back as a discarded value and
              // is turned into a 400 here.
              if (body.is_discarded() || !body.contains("token") || !body["token"].is_string()) {
                  answer(res, 400, json{{"code", "BAD_REQUEST"}});
                  return;
              }
              const int lifetime = body.value("timeout", 300);
              FileLock l;
              if (locks_.TakeOrRenew(gid, body["token"], lifetime, kOwner, &l) != 200) {
                  locked(res);
                  return;
              }
              answer(res, 200,
                     json{{"owner", l.owner},
                          {"created", l.ctime},
                          {"created_nsec", 0},
                          {"expires", l.etime},
                          {"expires_nsec", 0}});
          });
    Route("DELETE", pattern,
          [this, known](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const std::string gid = m[1];
              if (!known(gid)) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              // A missing token parameter reads as an empty string, which still releases nothing
              // held under a non-empty token.
              if (locks_.Release(gid, req.get_param_value("token")) != 200) {
                  locked(res);
                  return;
              }
              answer(res, 200, json::object());
          });
}

}  // namespace cloudsrv

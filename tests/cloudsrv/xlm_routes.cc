// The service's routes of the cross-client lock manager, answered from the
// server's XlmTable:
//
//   POST   /api/v1/xlm/ids/file/<gid>/open   {"amode": n, "shmode": n, "grant": 0, "ttl": 60}
//          200 {"token": "..."}
//   DELETE /api/v1/xlm/ids/file/<gid>/open?token=...
//          200; 404 "NOT_FOUND" when that open lock is not held
//   POST   /api/v1/xlm/ids/file/<gid>/app    {"grant": 1|0, "offset": n, "length": n}
//          200 {"locks": [lock]} with the new lock first; 409 "FileLocked" on
//          a conflicting range
//   POST   /api/v1/xlm/ids/file/<gid>/app/unlock {"token": "...", "offset": n, "length": n}
//          200 {"resp": 3} released whole, or {"resp": 5, "locks": [lock ...]}
//          with the ranges still locked; 404 when the token holds nothing
//   POST   /api/v1/xlm/extend                {"ids": ["<gid>", ...]}
//          200 {"extended": n}
//
// A lock is {"client_id", "gid", "token", "type", "amode", "shmode",
// "grant", "offset", "length"}. The routes of one file answer 404 for a group
// id the service does not know (neither a file of the Store nor registered).
#include <ctime>

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

#include "cloudsrv.h"

namespace cloudsrv {
namespace {

using json = nlohmann::ordered_json;

// Keeps open locks and byte-range locks in memory per group id and serves them as JSON over HTTP.
// A handler checks the request, makes one call on the table and turns the result into a status and
// a reply. Each table method takes mu_ for its own work and returns results by value, so callers
// never hold references into the maps. The mutex is not recursive, so a method holding it must not
// call another that takes it.
constexpr const char *kClientId = "00000000-0000-0000-0000-00000000c11e";

void answer(httplib::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

// Makes a random-looking unique name for a lock; the buffer holds the 36 characters of a UUID's
// text form plus the terminating null.
std::string new_token()
{
    uuid_t u;
    uuid_generate(u);
    char s[37];
    uuid_unparse_lower(u, s);
    return s;
}

// The exclusive end of a range, clamped so that it cannot wrap: an offset of UINT64_MAX - 5 with
// length 10 ends at UINT64_MAX, not at 4. Without the clamp, a range to the end of the file could
// look as if it ended before it began.
uint64_t end_of(uint64_t off, uint64_t len)
{
    return len > UINT64_MAX - off ? UINT64_MAX : off + len;
}

// Only the gid, token, grant and range vary; the other fields are constants. ordered_json keeps
// the keys in the order written here.
json lock_json(const std::string &gid, const XlmAppLock &l)
{
    return json{{"client_id", kClientId},
                {"gid", gid},
                {"token", l.token},
                {"type", 2},
                {"amode", 0},
                {"shmode", 0},
                {"grant", l.grant},
                {"offset", l.off},
                {"length", l.len}};
}

}  // namespace

void XlmTable::AddKnown(const std::string &gid)
{
    std::lock_guard lk(mu_);
    known_.insert(gid);
}

// Sees only ids added through AddKnown; the routes also accept files found in the store.
bool XlmTable::Known(const std::string &gid) const
{
    std::lock_guard lk(mu_);
    return known_.count(gid) != 0;
}

std::map<std::string, XlmOpenLock> XlmTable::Opens(const std::string &gid) const
{
    std::lock_guard lk(mu_);
    auto it = opens_.find(gid);
    return it == opens_.end() ? std::map<std::string, XlmOpenLock>{} : it->second;
}

std::vector<XlmAppLock> XlmTable::Apps(const std::string &gid) const
{
    std::lock_guard lk(mu_);
    auto it = apps_.find(gid);
    return it == apps_.end() ? std::vector<XlmAppLock>{} : it->second;
}

std::vector<std::vector<std::string>> XlmTable::Extends() const
{
    std::lock_guard lk(mu_);
    return extends_;
}

std::string XlmTable::OpenLock(const std::string &gid, int amode, int shmode, int ttl)
{
    // The token is made before taking the mutex, which is needed only for the map.
    const std::string token = new_token();
    std::lock_guard lk(mu_);
    // With ttl 60 at time 1000, etime is 1060. Passing etime removes nothing: the entry stays
    // until OpenUnlock.
    opens_[gid][token] = XlmOpenLock{amode, shmode, ttl, (int64_t)time(nullptr) + ttl};
    return token;
}

bool XlmTable::OpenUnlock(const std::string &gid, const std::string &token)
{
    std::lock_guard lk(mu_);
    auto it = opens_.find(gid);
    if (it == opens_.end() || it->second.erase(token) == 0)
        return false;
    // Drops the gid with its last lock, so an entry in opens_ means at least one lock is held.
    // Extend counts on this.
    if (it->second.empty())
        opens_.erase(it);
    return true;
}

std::optional<XlmAppLock> XlmTable::AppLock(const std::string &gid, int grant, uint64_t off,
                                            uint64_t len)
{
    std::lock_guard lk(mu_);
    std::vector<XlmAppLock> &v = apps_[gid];
    const uint64_t e = end_of(off, len);
    // Ranges are half-open and grant 0 is exclusive. With [0, 100) held, a request at 100 for 50
    // fails off < end (100 < 100) and is granted, while one at 99 conflicts unless both grants are
    // nonzero. No owner is compared, so a client's own earlier lock conflicts too.
    for (const XlmAppLock &l : v)
        if (l.off < e && off < end_of(l.off, l.len) && (grant == 0 || l.grant == 0))
            return std::nullopt;
    XlmAppLock l{new_token(), grant, off, len};
    v.push_back(l);
    return l;
}

std::optional<std::vector<XlmAppLock>>
XlmTable::AppUnlock(const std::string &gid, const std::string &token, uint64_t off, uint64_t len)
{
    std::lock_guard lk(mu_);
    std::vector<XlmAppLock> &v = apps_[gid];
    size_t i = 0;
    while (i < v.size() && v[i].token != token)
        i++;
    if (i == v.size())
        return std::nullopt;
    // Copied because the erase destroys the element, and the pieces below are computed from it.
    // The old token is gone from here on, even if the whole range stays locked.
    const XlmAppLock l = v[i];
    v.erase(v.begin() + (ptrdiff_t)i);
    // Releasing 20 bytes at 40 from [0, 100) gives le 100 and ue 60, leaving [0, 40) and [60,
    // 100). The min and max keep pieces inside the old lock when the released range misses it:
    // releasing 10 at 200 leaves one piece, [0, 100), under a new token.
    const uint64_t le = end_of(l.off, l.len), ue = end_of(off, len);
    std::vector<XlmAppLock> left;
    if (off > l.off)
        left.push_back(XlmAppLock{new_token(), l.grant, l.off, std::min(off, le) - l.off});
    if (ue < le)
        left.push_back(
            XlmAppLock{new_token(), l.grant, std::max(ue, l.off), le - std::max(ue, l.off)});
    // Pieces go to the end, since they count as newly made locks in the order Apps reports.
    v.insert(v.end(), left.begin(), left.end());
    return left;
}

int XlmTable::Extend(const std::vector<std::string> &gids)
{
    const int64_t now = (int64_t)time(nullptr);
    std::lock_guard lk(mu_);
    // Recorded before any lookup, so the list also shows gids that hold no open lock.
    extends_.push_back(gids);
    int n = 0;
    for (const std::string &g : gids) {
        auto it = opens_.find(g);
        if (it == opens_.end())
            continue;
        for (auto &[tok, o] : it->second)
            o.etime = now + o.ttl;
        // Counts gids, not locks: a file with two open locks adds one, and a gid listed twice adds
        // two.
        n++;
    }
    return n;
}

void CloudServer::install_xlm_routes()
{
    // The capture group becomes m[1], the gid, in the handlers; it takes 36 lowercase hex digits
    // or hyphens.
    const std::string file = "/api/v1/xlm/ids/file/([0-9a-f-]{36})";
    auto known = [this](const std::string &gid) {
        return xlm_.Known(gid) || store_.FindById(gid).has_value();
    };
    auto body_of = [](const httplib::Request &req) {
        // The false argument makes malformed JSON yield a discarded value instead of throwing.
        // That, like an array or a bare number, comes back as null, so callers need only one test.
        json b = json::parse(req.body, nullptr, false);
        return b.is_object() ? b : json();
    };
    Route("POST", file + "/open",
          [this, known, body_of](const httplib::Request &req, httplib::Response &res,
                                 const std::smatch &m) {
              if (!known(m[1])) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              const json b = body_of(req);
              if (b.is_null()) {
                  answer(res, 400, json{{"code", "BAD_REQUEST"}});
                  return;
              }
              // The defaults stand in for missing keys, so an empty object is a valid request with
              // a lifetime of 60.
              const std::string token = xlm_.OpenLock(m[1], b.value("amode", 0),
                                                      b.value("shmode", 0), b.value("ttl", 60));
              answer(res, 200, json{{"token", token}});
          });
    Route("DELETE", file + "/open",
          [this, known](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              // An unknown file and a token not held get the same 404; the file is checked first,
              // so the table is not touched for an unknown one.
              if (!known(m[1]) || !xlm_.OpenUnlock(m[1], req.get_param_value("token"))) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              answer(res, 200, json::object());
          });
    Route("POST", file + "/app",
          [this, known, body_of](const httplib::Request &req, httplib::Response &res,
                                 const std::smatch &m) {
              if (!known(m[1])) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              const json b = body_of(req);
              if (b.is_null()) {
                  answer(res, 400, json{{"code", "BAD_REQUEST"}});
                  return;
              }
              auto l = xlm_.AppLock(m[1], b.value("grant", 0), b.value("offset", (uint64_t)0),
                                    b.value("length", (uint64_t)0));
              if (!l) {
                  res.set_header("X-Orvane-Errorcode", "FileLocked");
                  answer(res, 409, json{{"code", "FileLocked"}});
                  return;
              }
              answer(res, 200, json{{"locks", json::array({lock_json(m[1], *l)})}});
          });
    Route("POST", file + "/app/unlock",
          [this, known, body_of](const httplib::Request &req, httplib::Response &res,
                                 const std::smatch &m) {
              const json b = body_of(req);
              // A body that is not an object gets 404 here, where the other routes that read a
              // body answer 400.
              if (!known(m[1]) || b.is_null()) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              auto left = xlm_.AppUnlock(m[1], b.value("token", ""), b.value("offset", (uint64_t)0),
                                         b.value("length", (uint64_t)0));
              // No value means the token was not found, while an empty list means nothing of the
              // lock remains, so this test must come before the one on empty().
              if (!left) {
                  answer(res, 404, json{{"code", "NOT_FOUND"}});
                  return;
              }
              if (left->empty()) {
                  answer(res, 200, json{{"resp", 3}});
                  return;
              }
              json locks = json::array();
              for (const XlmAppLock &l : *left)
                  locks.push_back(lock_json(m[1], l));
              answer(res, 200, json{{"resp", 5}, {"locks", locks}});
          });
    Route(
        "POST", "/api/v1/xlm/extend",
        [this, body_of](const httplib::Request &req, httplib::Response &res, const std::smatch &) {
            const json b = body_of(req);
            // The contains test must precede b["ids"], because operator[] on a const object
            // requires the key to exist.
            if (b.is_null() || !b.contains("ids") || !b["ids"].is_array()) {
                answer(res, 400, json{{"code", "BAD_REQUEST"}});
                return;
            }
            std::vector<std::string> ids;
            // Entries that are not strings are skipped, so they appear neither in the count nor in
            // the recorded batch. Ids are not checked against the known files here.
            for (const json &g : b["ids"])
                if (g.is_string())
                    ids.push_back(g.get<std::string>());
            answer(res, 200, json{{"extended", xlm_.Extend(ids)}});
        });
}

}  // namespace cloudsrv

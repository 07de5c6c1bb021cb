// The service's routes of file content read by range and of diff sync.
//
// Ranged download: GET of a file's version by group id, the version named by
// the query key "entry_id" (the current one without it). With a "Range"
// header the answer is 206 and those bytes; the inner HTTP server cuts the
// range out of the whole version itself and writes "Content-Range". Without
// it, 200 and the whole version.
//
// Diff sync: init opens a session on a copy of the base version's bytes;
// updates write a region's bytes into the copy, a truncate shortens it;
// commit makes the copy the file's new version (201 with its size, checksum
// and entry id); status answers COMPLETE for a committed session, INVALID
// for an unknown one and IN_PROGRESS otherwise. Answers of 202 and scripted
// status answers come from the fault script.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloudsrv.h"

namespace cloudsrv {
namespace {

using json = nlohmann::ordered_json;

// The service's error body of a diff-sync request.
void dsync_refuse(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(
        json{{"error", {{"statusCode", std::to_string(status)}, {"message", message}}}}.dump(),
        "application/json; charset=utf-8");
}

bool parse_num(const std::string &s, int64_t *out)
{
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoll(s);
    return true;
}

struct DSyncSession {
    std::string gid;
    std::string data;       // the base version, as updated so far
    std::string committed;  // the new entry id once committed
    std::string checksum;
};
struct DSyncSessions {
    std::mutex mu;  // guards by_id
    std::map<std::string, DSyncSession> by_id;
};

}  // namespace

void CloudServer::install_content_routes()
{
    Store &st = store_;

    Route("GET", "/api/v1/fs-content/ids/file/([^/]+)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const std::string eid =
                  req.has_param("entry_id") ? req.get_param_value("entry_id") : std::string();
              auto bytes = st.Version(m[1].str(), eid);
              if (!bytes) {
                  res.status = 404;
                  res.set_content("{\"code\":\"NOT_FOUND\"}", "application/json; charset=utf-8");
                  return;
              }
              res.status = req.has_header("Range") ? 206 : 200;
              res.set_content(*bytes, "application/octet-stream");
          });

    const std::string base = "/public-api/v1/fs-content-block/diff-sync/";
    auto sessions = std::make_shared<DSyncSessions>();

    Route(
        "POST", base + "init",
        [&st, sessions](const httplib::Request &req, httplib::Response &res, const std::smatch &) {
            auto n = st.Find(req.get_header_value("X-Source-Path"));
            if (!n || n->folder)
                return dsync_refuse(res, 404, "no such file");
            auto bytes = st.Version(n->id, req.get_header_value("X-Cfs-Entry-Id"));
            if (!bytes)
                return dsync_refuse(res, 409, "no such version");
            const std::string id = NewId();
            {
                std::lock_guard lk(sessions->mu);
                sessions->by_id[id] = DSyncSession{n->id, std::move(*bytes), "", ""};
            }
            res.set_header("X-Orvane-Diff-Sync-Id", id);
            res.status = 200;
            res.set_content(json{{"id", id}}.dump(), "application/json; charset=utf-8");
        });

    RouteRecorded("POST", base + "update/([^/]+)",
                  [sessions](const Recorded &rec, const httplib::Request &, httplib::Response &res,
                             const std::smatch &m) {
                      int64_t start = 0, end = 0, len = 0;
                      if (!parse_num(rec.Header("X-File-Start-Offset"), &start) ||
                          !parse_num(rec.Header("X-File-End-Offset"), &end) ||
                          !parse_num(rec.Header("X-Block-Size"), &len))
                          return dsync_refuse(res, 400, "bad region headers");
                      std::lock_guard lk(sessions->mu);
                      auto it = sessions->by_id.find(m[1].str());
                      if (it == sessions->by_id.end() || !it->second.committed.empty())
                          return dsync_refuse(res, 404, "no such session");
                      std::string &data = it->second.data;
                      if (rec.Header("X-File-Truncate") == "True") {
                          if (len != 0 || !rec.body.empty() || start > (int64_t)data.size())
                              return dsync_refuse(res, 400, "bad truncate");
                          data.resize((size_t)start);
                      } else {
                          if (end < start || len != end - start + 1 ||
                              (int64_t)rec.body.size() != len)
                              return dsync_refuse(res, 400, "the body does not match the region");
                          if ((int64_t)data.size() < end + 1)
                              data.resize((size_t)end + 1, '\0');
                          data.replace((size_t)start, (size_t)len, rec.body);
                      }
                      res.status = 200;
                      res.set_content("{}", "application/json; charset=utf-8");
                  });

    Route(
        "POST", base + "commit/([^/]+)",
        [&st, sessions](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
            int64_t size = 0;
            if (!parse_num(req.get_header_value("X-Orvane-Plain-Size"), &size))
                return dsync_refuse(res, 400, "bad size");
            std::lock_guard lk(sessions->mu);
            auto it = sessions->by_id.find(m[1].str());
            if (it == sessions->by_id.end() || !it->second.committed.empty())
                return dsync_refuse(res, 404, "no such session");
            DSyncSession &s = it->second;
            if ((int64_t)s.data.size() != size)
                return dsync_refuse(res, 400, "the size does not match the blocks");
            Change c = st.PutVersion(s.gid, s.data);
            if (c.status != 200)
                return dsync_refuse(res, c.status, "cannot store the version");
            s.committed = c.node.entry_id;
            s.checksum = c.node.checksum;
            res.status = 201;
            res.set_content(json{{"size", c.node.data.size()},
                                 {"checksum", c.node.checksum},
                                 {"entryId", c.node.entry_id}}
                                .dump(),
                            "application/json; charset=utf-8");
        });

    Route("POST", base + "status/([^/]+)",
          [sessions](const httplib::Request &, httplib::Response &res, const std::smatch &m) {
              std::lock_guard lk(sessions->mu);
              auto it = sessions->by_id.find(m[1].str());
              json j{{"id", m[1].str()}};
              if (it == sessions->by_id.end())
                  j["status"] = "INVALID";
              else if (it->second.committed.empty())
                  j["status"] = "IN_PROGRESS";
              else
                  j.update(json{
                      {"status", "COMPLETE"},
                      {"success",
                       {{"checksum", it->second.checksum}, {"entryId", it->second.committed}}}});
              res.status = 200;
              res.set_content(j.dump(), "application/json; charset=utf-8");
          });
}

}  // namespace cloudsrv

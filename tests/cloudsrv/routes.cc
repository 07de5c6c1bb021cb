// The service's own routes: the requests of the cloud file service that the
// client makes, answered from the Store in the forms the client reads.
// Later requests are added here, one route each.
#include <ctime>

#include <nlohmann/json.hpp>

#include "cloudsrv.h"

namespace cloudsrv {
namespace {

using json = nlohmann::ordered_json;

void send_json(httplib::Response &res, int status, const json &j)
{
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

void refuse(httplib::Response &res, int status, const std::string &errcode,
            const std::string &message)
{
    if (!errcode.empty())
        res.set_header("X-Orvane-Errorcode", errcode);
    send_json(res, status,
              json{{"code", errcode.empty() ? "ERROR" : errcode}, {"message", message}});
}

std::string http_date(uint64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

json file_info(const Store &st, const Node &n)
{
    return json{{"name", n.name},
                {"path", st.PathOf(n.id)},
                {"entry_id", n.entry_id},
                {"group_id", n.id},
                {"checksum", n.checksum},
                {"size", n.data.size()},
                {"last_modified", http_date(n.mtime)},
                {"locked", false},
                {"is_folder", false},
                {"uploaded_by", ""},
                {"num_versions", 1}};
}

json file_listing(const Store &st, const Node &n)
{
    json version{{"is_folder", false},     {"entry_id", n.entry_id},
                 {"checksum", n.checksum}, {"lastModified", http_date(n.mtime)},
                 {"uploaded_by", ""},      {"size", n.data.size()}};
    return json{{"name", n.name},
                {"path", st.PathOf(n.id)},
                {"group_id", n.id},
                {"entry_id", n.entry_id},
                {"lastModified", http_date(n.mtime)},
                {"num_versions", 1},
                {"size", n.data.size()},
                {"locked", false},
                {"is_folder", false},
                {"uploaded_by", ""},
                {"checksum", n.checksum},
                {"versions", json::array({version})}};
}

json folder_listing(const Store &st, const Node &n, bool content)
{
    json j{{"name", n.name},        {"path", st.PathOf(n.id)}, {"folder_id", n.id},
           {"parent_id", n.parent}, {"lastModified", n.mtime}, {"is_folder", true},
           {"cache_hit", false},    {"cffl_version", 1}};
    if (content) {
        json folders = json::array(), files = json::array();
        for (const Node &c : st.Children(n.id)) {
            if (c.folder)
                folders.push_back(json{{"name", c.name},
                                       {"path", st.PathOf(c.id)},
                                       {"folder_id", c.id},
                                       {"lastModified", c.mtime},
                                       {"is_folder", true}});
            else
                files.push_back(file_info(st, c));
        }
        j["folders"] = folders;
        j["files"] = files;
    }
    return j;
}

bool flag(const httplib::Request &req, const char *name)
{
    return req.has_param(name) && req.get_param_value(name) == "true";
}

}  // namespace

void CloudServer::install_routes()
{
    Store &st = store_;
    // Routes added later are tried first: the general path forms go first.

    // List a folder or a file by its path.
    Route("GET", "/api/v1/fs/(.*)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              auto n = st.Find(m[1].str());
              if (!n)
                  return refuse(res, 404, "", "no such path");
              if (n->folder)
                  return send_json(res, 200, folder_listing(st, *n, flag(req, "list_content")));
              send_json(res, 200, file_listing(st, *n));
          });

    // Create a folder by path.
    Route("POST", "/api/v1/fs/(.*)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              json body = json::parse(req.body, nullptr, false);
              const std::string action =
                  body.is_object() && body.contains("action") && body["action"].is_string()
                      ? body["action"].get<std::string>()
                      : std::string();
              if (action != "add_folder")
                  return refuse(res, 400, "", "unsupported action \"" + action + "\"");
              Change c = st.MakeFolder(m[1].str());
              if (c.status != 201)
                  return refuse(res, c.status, c.errcode, "cannot create the folder");
              send_json(res, 201, json{{"folder_id", c.node.id}, {"path", c.path}});
          });

    // List by id.
    Route("GET", "/api/v1/fs/ids/(file|folder)/([^/]+)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const bool folder = m[1].str() == "folder";
              auto n = st.FindById(m[2].str());
              if (!n || n->folder != folder)
                  return refuse(res, 404, "", "no such id");
              send_json(res, 200,
                        folder ? folder_listing(st, *n, flag(req, "list_content"))
                               : file_listing(st, *n));
          });

    // Delete by id.
    Route("DELETE", "/api/v1/fs/ids/(file|folder)/([^/]+)",
          [&st](const httplib::Request &, httplib::Response &res, const std::smatch &m) {
              const int status = st.Remove(m[2].str(), m[1].str() == "folder");
              if (status != 200)
                  return refuse(res, status, "", "no such id");
              send_json(res, 200, json::object());
          });
}

}  // namespace cloudsrv

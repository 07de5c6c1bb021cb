// The service's own routes: the requests of the cloud file service that the
// client makes, answered from the Store in the forms the client reads.
// Later requests are added here, one route each.
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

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

// An empty errcode means no error header and "ERROR" as the body's code; a non-empty one appears
// in both places.
void refuse(httplib::Response &res, int status, const std::string &errcode,
            const std::string &message)
{
    if (!errcode.empty())
        res.set_header("X-Orvane-Errorcode", errcode);
    send_json(res, status,
              json{{"code", errcode.empty() ? "ERROR" : errcode}, {"message", message}});
}

// Formats seconds since the epoch as an HTTP date in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// gmtime_r fills a local struct, so handlers on several threads do not share a buffer.
std::string http_date(uint64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A file as an entry of its folder's listing. Its time member is spelled "last_modified", while
// file_listing, the answer for the file itself, says "lastModified"; keep the two apart. The lock,
// uploader and version count members are constants, not read from the node.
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

// The single element of "versions" describes the node's current content, in line with the constant
// "num_versions" of 1.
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

// Covers one level: child folders appear as short entries without their own content. Without
// content, "folders" and "files" are left out altogether, so an absent list differs from an empty
// one. Folder times go out as plain numbers, file times as HTTP dates.
json folder_listing(const Store &st, const Node &n, bool content)
{
    json j{{"name", n.name},        {"path", st.PathOf(n.id)}, {"folder_id", n.id},
           {"parent_id", n.parent}, {"lastModified", n.mtime}, {"is_folder", true},
           {"cache_hit", false},    {"cffl_version", 1},       {"permissions", n.perms},
           {"created", n.btime}};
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

// Only the exact text "true" counts; "1", "True" or an absent parameter mean false.
bool flag(const httplib::Request &req, const char *name)
{
    return req.has_param(name) && req.get_param_value(name) == "true";
}

// Yields an empty string for a body that is not an object, a missing key or a value of another
// type. Handlers can therefore pass in a body that failed to parse and refuse it by its empty
// action. The contains test must come before body[key], because indexing a const object needs the
// key to exist.
std::string text_member(const json &body, const char *key)
{
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
}

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string filename;
    // Tells a part with an empty file name from a plain field that has no filename parameter.
    bool has_filename = false;
    std::string data;
};

// A quoted header parameter `key="..."` of a Content-Disposition value,
// backslash escapes undone. False when absent or not closed.
bool quoted_param(const std::string &line, const std::string &key, std::string *out)
{
    // The opening quote belongs to the search text, so an unquoted value such as name=file is not
    // found.
    const std::string want = key + "=\"";
    size_t at = 0;
    for (;;) {
        at = line.find(want, at);
        if (at == std::string::npos)
            return false;
        // The key must start a parameter ("; filename=" not "xfilename=").
        if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ';') {
            // Moves on by one character and searches again. With key "name", the hit inside
            // filename="a.txt" follows an "e" and is skipped, so a name parameter placed after it
            // is still found.
            at++;
            continue;
        }
        break;
    }
    out->clear();
    for (size_t i = at + want.size(); i < line.size(); i++) {
        // A backslash makes the next character literal, so the value a\"b yields a"b instead of
        // ending at the inner quote. A backslash at the very end of the line is kept as it is.
        if (line[i] == '\\' && i + 1 < line.size()) {
            *out += line[++i];
        } else if (line[i] == '"') {
            return true;
        } else {
            *out += line[i];
        }
    }
    return false;
}

// The parts of a form body, in order; false when the body is not a
// well-formed form of that boundary.
bool parse_form(const std::string &content_type, const std::string &body,
                std::vector<FormPart> *parts)
{
    const std::string key = "boundary=";
    size_t at = content_type.find(key);
    if (content_type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos)
        return false;
    // Takes everything up to the end of the header, so the boundary is read as its last parameter;
    // surrounding quotes are removed next.
    std::string boundary = content_type.substr(at + key.size());
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    // With boundary XX the body must open with "--XX" and a line break, with no text before it,
    // and later boundaries are looked for as a line break plus "--XX". That line break belongs to
    // the delimiter, so it does not end up in the part's data.
    const std::string first = "--" + boundary + "\r\n";
    const std::string delim = "\r\n--" + boundary;
    if (body.compare(0, first.size(), first) != 0)
        return false;
    size_t pos = first.size();
    for (;;) {
        const size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos)
            return false;
        FormPart part;
        bool disposition = false;
        // head_end points at the line break that closes the last header line. The bound of
        // head_end + 2 lets that line be read and stops before the blank line, and every find
        // inside the loop is sure to hit.
        for (size_t l = pos; l < head_end + 2;) {
            const size_t eol = body.find("\r\n", l);
            const std::string line = body.substr(l, eol - l);
            l = eol + 2;
            // Header names are matched without regard to case on a lowered copy, while the
            // parameters come from the original line so that file names keep their case.
            std::string lower = line;
            for (char &c : lower)
                c = (char)tolower((unsigned char)c);
            if (lower.rfind("content-disposition:", 0) == 0) {
                disposition = quoted_param(line, "name", &part.name);
                part.has_filename = quoted_param(line, "filename", &part.filename);
            }
        }
        if (!disposition)
            return false;
        const size_t data_at = head_end + 4;
        // The search starts right after the blank line, and the data may hold any bytes, including
        // zeros, except the delimiter itself.
        const size_t end = body.find(delim, data_at);
        if (end == std::string::npos)
            return false;
        part.data = body.substr(data_at, end - data_at);
        parts->push_back(std::move(part));
        pos = end + delim.size();
        // After a delimiter, "--" ends the form and whatever follows is ignored, while a line
        // break opens the next part. Anything else fails the parse, though parts already read stay
        // in *parts. If the body ends here, both compares simply differ.
        if (body.compare(pos, 2, "--") == 0)
            return true;  // the closing boundary
        if (body.compare(pos, 2, "\r\n") != 0)
            return false;
        pos += 2;
    }
}

// The bytes of the one file part "file" of a form body, or a refusal.
bool file_part(const Recorded &rec, httplib::Response &res, std::string *data)
{
    // On a refusal the answer is already written and *data is untouched, so the caller only has to
    // return.
    std::vector<FormPart> parts;
    if (!parse_form(rec.Header("Content-Type"), rec.body, &parts)) {
        refuse(res, 400, "", "the body is not a form");
        return false;
    }
    if (parts.size() != 1 || parts[0].name != "file" || !parts[0].has_filename) {
        refuse(res, 400, "", "the form must hold exactly one file part \"file\"");
        return false;
    }
    *data = std::move(parts[0].data);
    return true;
}

// Shared by the three upload routes, so a client reads the stored file's ids and checksum the same
// way from each of them.
json upload_answer(const Change &c)
{
    return json{{"checksum", c.node.checksum},
                {"group_id", c.node.id},
                {"entry_id", c.node.entry_id},
                {"path", c.path}};
}

// Chunked uploads in progress, by upload id.
struct ChunkUpload {
    std::string path;
    int version = 2;  // of the checksum of checksums: 4 for chunks sent as parts
    // The size of chunk 1, which goes into the final checksum header; later chunks do not change
    // it.
    int64_t chunk_size = 0;
    // Keyed by chunk number, so chunks may arrive in any order after the first, and one sent again
    // replaces its earlier bytes.
    std::map<int64_t, std::string> chunks;
    std::map<int64_t, std::string> sums;  // each chunk's SHA-512, taken when it came
};
// Shared by all requests to the chunk route. An entry is added by chunk 1 and removed only once
// the joined file is stored.
struct ChunkUploads {
    std::mutex mu;  // guards all
    std::map<std::string, ChunkUpload> by_id;
};

// Accepts plain digits only, with no sign or space. The limit of 18 digits keeps stoll from
// overflowing, as 999999999999999999 still fits into 64 bits. *out is left alone on failure.
bool parse_int(const std::string &s, int64_t *out)
{
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoll(s);
    return true;
}

// Ends the moves by path and by id alike; the folder flag decides whether the id is reported as
// "folder_id" or "group_id".
void moved(httplib::Response &res, const Change &c, bool folder)
{
    if (c.status != 200)
        return refuse(res, c.status, c.errcode, "cannot move");
    send_json(res, 200, json{{folder ? "folder_id" : "group_id", c.node.id}, {"path", c.path}});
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

    // Create a folder by path, or move the object at that path.
    Route("POST", "/api/v1/fs/(.*)",
          [this, &st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              json body = json::parse(req.body, nullptr, false);
              const std::string action = text_member(body, "action");
              if (action == "move") {
                  auto n = st.Find(m[1].str());
                  if (!n)
                      return refuse(res, 404, "", "no such path");
                  // The path only finds the object; the move itself goes by id, just as in the
                  // route for moves by id.
                  return moved(res, st.MoveTo(n->id, n->folder, text_member(body, "destination")),
                               n->folder);
              }
              if (action != "add_folder")
                  return refuse(res, 400, "", "unsupported action \"" + action + "\"");
              // The suffix joins the name whether or not the folder exists, so the client has to
              // take the folder's real path from the answer.
              Change c = st.MakeFolder(m[1].str() + clash_suffix());
              if (c.status != 201)
                  return refuse(res, c.status, c.errcode, "cannot create the folder");
              send_json(res, 201, json{{"folder_id", c.node.id}, {"path", c.path}});
          });

    // A whole file by path: one form part "file"; a new file or a new version.
    RouteRecorded("POST", "/api/v1/fs-content/(.*)",
                  [&st](const Recorded &rec, const httplib::Request &, httplib::Response &res,
                        const std::smatch &m) {
                      // file_part has already answered when it returns false. Here the form's file
                      // name is ignored and the URL path names the file.
                      std::string data;
                      if (!file_part(rec, res, &data))
                          return;
                      Change c = st.PutFile(m[1].str(), std::move(data));
                      if (c.status != 200 && c.status != 201)
                          return refuse(res, c.status, c.errcode, "cannot store the file");
                      // Store's status is passed on, so the client sees the same 200 or 201 that
                      // PutFile reported.
                      send_json(res, c.status, upload_answer(c));
                  });

    // A whole file into a folder given by its id; the form part's file name
    // names the file. A new file or a new version.
    RouteRecorded("POST", "/api/v1/fs-content/ids/folder/([^/]+)",
                  [this, &st](const Recorded &rec, const httplib::Request &, httplib::Response &res,
                              const std::smatch &m) {
                      // FindById can also yield a file, so the folder flag is checked before the
                      // id is used as a directory.
                      auto folder = st.FindById(m[1].str());
                      if (!folder || !folder->folder)
                          return refuse(res, 404, "", "no such folder id");
                      std::vector<FormPart> parts;
                      // A slash in the file name is refused because it would place the file in
                      // some other folder than the one named by the id.
                      if (!parse_form(rec.Header("Content-Type"), rec.body, &parts) ||
                          parts.size() != 1 || parts[0].name != "file" || !parts[0].has_filename ||
                          parts[0].filename.find('/') != std::string::npos)
                          return refuse(res, 400, "", "the form must hold one file part");
                      std::string dir = st.PathOf(folder->id);
                      // Adds the separator only where it is lacking: "/Shared" becomes "/Shared/",
                      // while "/" stays as it is.
                      if (dir.empty() || dir.back() != '/')
                          dir += '/';
                      // Read once and kept, so the test and the name below use the same value.
                      const std::string suffix = clash_suffix();
                      std::string path = dir + parts[0].filename;
                      // A suffix applies only to a path that does not exist yet; an existing file
                      // is stored under its own path. With a suffix of "-2", a new /a/b.txt is
                      // stored as /a/b.txt-2, and the answer names that path as
                      // "conflict_resolution_path".
                      const bool apart = !suffix.empty() && !st.Find(path);
                      if (apart)
                          path += suffix;
                      Change c = st.PutFile(path, std::move(parts[0].data));
                      if (c.status != 200 && c.status != 201)
                          return refuse(res, c.status, c.errcode, "cannot store the file");
                      json answer = upload_answer(c);
                      if (apart)
                          answer["conflict_resolution_path"] = path;
                      send_json(res, c.status, answer);
                  });

    // One chunk of a chunked upload. Chunk 1 opens an upload and its answer
    // names it; every accepted chunk is answered with its SHA-512; the last
    // chunk stores the chunks joined in order and is answered with the
    // checksum of checksums and the file.
    auto uploads = std::make_shared<ChunkUploads>();
    RouteRecorded("POST", "/api/v1/fs-content-chunked/(.*)",
                  [&st, uploads](const Recorded &rec, const httplib::Request &,
                                 httplib::Response &res, const std::smatch &m) {
                      int64_t num = 0;
                      if (!parse_int(rec.Header("X-Orvane-Chunk-Num"), &num) || num < 1)
                          return refuse(res, 400, "", "bad chunk number");
                      const std::string last = rec.Header("X-Orvane-Last-Chunk");
                      if (last != "true" && last != "false")
                          return refuse(res, 400, "", "bad last-chunk flag");
                      std::string data;
                      if (!file_part(rec, res, &data))
                          return;
                      // Parsing and hashing are done before the mutex is taken. From there on it
                      // is held to the end, so chunks of different uploads are stored one at a
                      // time.
                      const std::string sum = Sha512Hex(data);
                      std::lock_guard lk(uploads->mu);
                      std::string id = rec.Header("X-Orvane-Upload-Id");
                      // Chunk 1 always gets a new id, whatever id the request carried; sending it
                      // again opens a separate upload.
                      if (num == 1) {
                          id = NewId();
                          ChunkUpload u;
                          u.path = m[1].str();
                          u.version = rec.Header("X-Orvane-Chunk-As-Parts") == "True" ? 4 : 2;
                          u.chunk_size = (int64_t)data.size();
                          uploads->by_id[id] = std::move(u);
                      }
                      auto it = uploads->by_id.find(id);
                      if (id.empty() || it == uploads->by_id.end())
                          return refuse(res, 404, "", "no such upload");
                      ChunkUpload &u = it->second;
                      u.chunks[num] = std::move(data);
                      u.sums[num] = sum;
                      // Set before the last-chunk work, so a refusal further down still carries
                      // the upload id and this chunk's checksum.
                      res.set_header("X-Orvane-Upload-Id", id);
                      res.set_header("X-Orvane-Chunk-Sha512-Checksum", sum);
                      if (last != "true")
                          return send_json(res, 200, json{{"upload_id", id}});
                      std::string whole, sums;
                      size_t total = 0;
                      // Adds up the sizes first so that joining needs no repeated reallocation.
                      // Chunks numbered above the last one are neither counted nor joined.
                      for (const auto &[k, bytes] : u.chunks)
                          total += k <= num ? bytes.size() : 0;
                      whole.reserve(total);
                      // Stops at the first gap, so a huge last number costs no more steps than
                      // there are chunks. On a gap the upload is kept: the client can send the
                      // missing chunk and then the last one again.
                      for (int64_t k = 1; k <= num; k++) {
                          auto c = u.chunks.find(k);
                          if (c == u.chunks.end())
                              return refuse(res, 400, "",
                                            "chunk " + std::to_string(k) + " is missing");
                          whole += c->second;
                          // Each sum is stored together with its chunk, so the lookup finds one
                          // for every chunk that passed the test above.
                          sums += u.sums[k];
                      }
                      Change c = st.PutFile(u.path, std::move(whole));
                      if (c.status != 200 && c.status != 201)
                          return refuse(res, c.status, c.errcode, "cannot store the file");
                      // Reads version, chunk count, size of chunk 1, then the hash of the joined
                      // chunk sums: three chunks with a first one of 1000 bytes give "2-3-1000-"
                      // and the hash. It must be built before the erase, which destroys u.
                      res.set_header("X-Sha512-Checksum",
                                     std::to_string(u.version) + "-" + std::to_string(num) + "-" +
                                         std::to_string(u.chunk_size) + "-" + Sha512Hex(sums));
                      uploads->by_id.erase(it);
                      send_json(res, c.status, upload_answer(c));
                  });

    // List by id.
    Route("GET", "/api/v1/fs/ids/(file|folder)/([^/]+)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const bool folder = m[1].str() == "folder";
              auto n = folder ? st.FindFolderById(m[2].str()) : st.FindById(m[2].str());
              // Checks the kind as well, so a folder's id asked for under "file" gives 404 instead
              // of a file listing.
              if (!n || n->folder != folder)
                  return refuse(res, 404, "", "no such id");
              send_json(res, 200,
                        folder ? folder_listing(st, *n, flag(req, "list_content"))
                               : file_listing(st, *n));
          });

    // Move by id: version 1 names the destination path, version 2 the
    // destination folder's id and the new name.
    Route("POST", "/api/v1/fs/ids/(file|folder)/([^/]+)",
          [&st](const httplib::Request &req, httplib::Response &res, const std::smatch &m) {
              const bool folder = m[1].str() == "folder";
              json body = json::parse(req.body, nullptr, false);
              if (text_member(body, "action") != "move")
                  return refuse(res, 400, "", "unsupported action");
              // The mere presence of "destination_id" selects version 2, even if its value is not
              // a string; in that case an empty id goes to Move.
              if (body.is_object() && body.contains("destination_id"))
                  return moved(res,
                               st.Move(m[2].str(), folder, text_member(body, "destination_id"),
                                       text_member(body, "name")),
                               folder);
              moved(res, st.MoveTo(m[2].str(), folder, text_member(body, "destination")), folder);
          });

    // Delete by id.
    Route("DELETE", "/api/v1/fs/ids/(file|folder)/([^/]+)",
          [&st](const httplib::Request &, httplib::Response &res, const std::smatch &m) {
              // The kind from the URL goes along with the id, and whatever status other than 200
              // Remove returns becomes the status of the refusal.
              const int status = st.Remove(m[2].str(), m[1].str() == "folder");
              if (status != 200)
                  return refuse(res, status, "", "no such id");
              send_json(res, 200, json::object());
          });
}

}  // namespace cloudsrv

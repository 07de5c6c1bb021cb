// The folders and files of the test server, in memory.
//
// Every object has an id (a folder id, or a file's group id) and a parent;
// a file also has the entry id of its current version and its bytes. Names
// compare without regard to ASCII letter case, as the service does. Paths
// are cloud paths ("/Shared/a"); the root folder is "/".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cloudsrv {

struct Node {
    bool folder = false;
    std::string id;        // folder id or group id
    std::string entry_id;  // files: the current version
    std::string name;
    std::string parent;    // parent folder id; empty for the root
    std::string data;      // files: the bytes
    std::string checksum;  // files: SHA-512 of the bytes, lower-case hex
    uint64_t mtime = 0;    // seconds since the epoch
    uint64_t btime = 0;    // folders: created, seconds since the epoch
    int perms = 1;         // folders: the caller's permission (1 owner ... 7 none)
};

// The outcome of a change: an HTTP status and, for a refusal, the service's
// error code (X-Orvane-Errorcode), else the object.
struct Change {
    int status = 0;
    std::string errcode;
    Node node;
    std::string path;
};

class Store {
public:
    Store();

    std::string RootId() const { return root_; }
    // The path split into names; "." and ".." and empty names are refused.
    static bool SplitPath(const std::string &path, std::vector<std::string> *names);

    std::optional<Node> Find(const std::string &path) const;
    std::optional<Node> FindById(const std::string &id) const;
    std::string PathOf(const std::string &id) const;
    std::vector<Node> Children(const std::string &folder_id) const;

    // 201 with the folder; 404 when the parent is missing; 409 with
    // "FolderAlreadyExists" (or "FileAlreadyExists" over a file).
    Change MakeFolder(const std::string &path);
    // Creates or replaces the file (a new version); parents must exist. The
    // node of the answer holds no bytes (Find has them).
    Change PutFile(const std::string &path, std::string bytes);
    // 200, or 404 when there is no such object of that kind.
    int Remove(const std::string &id, bool folder);
    // Moves or renames the object of that kind into the folder `parent_id`
    // under `name`: 200 with the object and its new path; 404 when the object
    // or the folder is missing; 409 ("FolderAlreadyExists" or
    // "FileAlreadyExists") when another object has that name there; 400 for
    // a bad name or a folder moved into itself.
    Change Move(const std::string &id, bool folder, const std::string &parent_id,
                const std::string &name);
    // The same with the destination given as a path.
    Change MoveTo(const std::string &id, bool folder, const std::string &dst_path);
    // The bytes of the version `entry_id` of the file `gid` (its current
    // version when entry_id is empty); none for an unknown file or version.
    std::optional<std::string> Version(const std::string &gid, const std::string &entry_id) const;
    // A new current version of the file `gid`: 200 with the file, 404 when
    // there is no such file.
    Change PutVersion(const std::string &gid, std::string bytes);

    // Folders as the listings show them: 200, or 404 when there is no such
    // folder. SetFolderPerms sets the permission a folder's listing reports;
    // ReplaceFolderId gives the folder at `path` a new id (in *new_id), its
    // name, place and content kept, as when the service recreates it.
    int SetFolderPerms(const std::string &id, int perms);
    int ReplaceFolderId(const std::string &path, std::string *new_id);
    // A folder id as the listing by id resolves it: a replaced id names its
    // replacement, as the service answers for a recreated folder.
    std::optional<Node> FindFolderById(const std::string &id) const;

private:
    std::optional<Node> find_locked(const std::string &path) const;
    std::string path_locked(const std::string &id) const;
    std::string child_locked(const std::string &folder_id, const std::string &name) const;
    // Every change of a node's parent or name goes through these, so that
    // the two indexes below stay the nodes' own.
    void link_locked(const Node &n);
    void unlink_locked(const Node &n);

    mutable std::mutex mu_;  // guards nodes_ and the indexes
    std::map<std::string, Node> nodes_;
    // The indexes that keep a lookup's cost apart from the number of
    // objects stored: (parent id, folded name) to the child's id, and each
    // folder's children.
    std::map<std::pair<std::string, std::string>, std::string> by_name_;
    std::map<std::string, std::set<std::string>> children_;
    // Every version of every file: (group id, entry id) to its bytes.
    std::map<std::pair<std::string, std::string>, std::string> versions_;
    std::string root_;
    std::map<std::string, std::string> replaced_;  // old folder id to the new one; under mu_
};

std::string NewId();
std::string Sha512Hex(const std::string &data);

}  // namespace cloudsrv

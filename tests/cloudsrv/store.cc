/*
 * Keeps a tree of folders and files in maps and reports changes as HTTP-style statuses. Methods
 * that touch the maps take mu_ and then use the _locked helpers, which expect it held; the mutex
 * is not recursive, so calling a locking method under it would deadlock. nodes_ holds the objects,
 * while by_name_ and children_ are derived from a node's parent and name, so a node is unlinked
 * before either changes and linked again after. Path lookups walk by_name_ one name at a time from
 * root_.
 */
#include "store.h"

#include <ctime>

#include <openssl/evp.h>
#include <uuid/uuid.h>

namespace cloudsrv {
namespace {

// Bytes outside A-Z pass unchanged, so accented letters in UTF-8 still differ by case. The result
// serves as an index key; the node keeps its own spelling.
std::string fold(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string NewId()
{
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters of text and the closing NUL.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

std::string Sha512Hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xAF gives "af", and a 64-byte digest gives 128
    // characters.
    for (unsigned int i = 0; i < len; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

Store::Store()
{
    // The root has an empty name and parent and stands in nodes_ alone, never in the indexes; the
    // link helpers skip it for that reason.
    Node root;
    root.folder = true;
    root.id = NewId();
    root.mtime = (uint64_t)time(nullptr);
    root_ = root.id;
    nodes_[root.id] = root;
}

// "/a//b/" gives {a, b}. Both "" and "/" give true with no names, which means the root, so callers
// that need a name must test for an empty list.
bool Store::SplitPath(const std::string &path, std::vector<std::string> *names)
{
    names->clear();
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        std::string n = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        // Without another slash i jumps to the end, which makes this name the last one.
        i = slash == std::string::npos ? path.size() : slash + 1;
        if (n.empty())
            continue;  // leading, trailing or doubled slashes
        if (n == "." || n == ".." || n.find('\0') != std::string::npos)
            return false;
        names->push_back(n);
    }
    return true;
}

// An empty result means no such child, which is unambiguous because ids from NewId are never
// empty.
std::string Store::child_locked(const std::string &folder_id, const std::string &name) const
{
    auto it = by_name_.find({folder_id, fold(name)});
    return it == by_name_.end() ? std::string() : it->second;
}

void Store::link_locked(const Node &n)
{
    if (n.id == root_)
        return;
    // Assignment would silently take over an entry with the same folded name, so callers rule out
    // a clash first.
    by_name_[{n.parent, fold(n.name)}] = n.id;
    children_[n.parent].insert(n.id);
}

void Store::unlink_locked(const Node &n)
{
    if (n.id == root_)
        return;
    // The key comes from the node's present parent and name, so this has to run before either is
    // altered.
    auto it = by_name_.find({n.parent, fold(n.name)});
    if (it != by_name_.end() && it->second == n.id)
        by_name_.erase(it);
    auto c = children_.find(n.parent);
    if (c != children_.end()) {
        c->second.erase(n.id);
        // Empty sets are dropped, so a folder without children has no entry at all.
        if (c->second.empty())
            children_.erase(c);
    }
}

// Returns a copy of the node, a file's bytes included. An empty path gives the root.
std::optional<Node> Store::find_locked(const std::string &path) const
{
    std::vector<std::string> names;
    if (!SplitPath(path, &names))
        return std::nullopt;
    std::string cur = root_;
    for (const auto &n : names) {
        auto it = nodes_.find(cur);
        // A file in the middle of a path ends the walk: with a file "/a", looking up "/a/b" gives
        // none.
        if (it == nodes_.end() || !it->second.folder)
            return std::nullopt;
        cur = child_locked(cur, n);
        if (cur.empty())
            return std::nullopt;
    }
    return nodes_.at(cur);
}

// Climbs from the node to the root and puts each name in front: "/c", "/b/c", "/a/b/c". An unknown
// id gives an empty string, the root "/". The climb ends because Move refuses to create a cycle.
std::string Store::path_locked(const std::string &id) const
{
    std::string path;
    for (std::string cur = id; cur != root_;) {
        auto it = nodes_.find(cur);
        if (it == nodes_.end())
            return std::string();
        path = "/" + it->second.name + path;
        cur = it->second.parent;
    }
    return path.empty() ? "/" : path;
}

std::optional<Node> Store::Find(const std::string &path) const
{
    std::lock_guard lk(mu_);
    return find_locked(path);
}

std::optional<Node> Store::FindById(const std::string &id) const
{
    // Takes the id as it is; an id that ReplaceFolderId retired is not found here, unlike in
    // FindFolderById.
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end())
        return std::nullopt;
    return it->second;
}

std::string Store::PathOf(const std::string &id) const
{
    std::lock_guard lk(mu_);
    return path_locked(id);
}

std::vector<Node> Store::Children(const std::string &folder_id) const
{
    std::lock_guard lk(mu_);
    std::vector<Node> out;
    // Order follows the ids, not the names, because the index is a std::set of ids. An unknown id,
    // a file and an empty folder all give an empty list.
    auto c = children_.find(folder_id);
    if (c != children_.end())
        for (const std::string &id : c->second)
            out.push_back(nodes_.at(id));
    return out;
}

Change Store::MakeFolder(const std::string &path)
{
    std::vector<std::string> names;
    if (!SplitPath(path, &names) || names.empty())
        return Change{400, "", {}, ""};
    std::lock_guard lk(mu_);
    std::string parent_path;
    // Leaves out the last name: "/a/b/c" gives "/a/b", and "/a" gives "", which find_locked
    // resolves to the root.
    for (size_t i = 0; i + 1 < names.size(); i++)
        parent_path += "/" + names[i];
    auto parent = find_locked(parent_path);
    if (!parent || !parent->folder)
        return Change{404, "", {}, ""};
    // The comparison is folded, so making "/docs" beside "/Docs" is a conflict, and the answer
    // carries the existing object.
    const std::string existing = child_locked(parent->id, names.back());
    if (!existing.empty()) {
        const bool folder = nodes_.at(existing).folder;
        return Change{409, folder ? "FolderAlreadyExists" : "FileAlreadyExists",
                      nodes_.at(existing), path_locked(existing)};
    }
    Node n;
    n.folder = true;
    n.id = NewId();
    n.name = names.back();
    n.parent = parent->id;
    n.mtime = n.btime = (uint64_t)time(nullptr);
    // Stored before path_locked runs, since that looks the new id up in nodes_.
    nodes_[n.id] = n;
    link_locked(n);
    return Change{201, "", n, path_locked(n.id)};
}

int Store::SetFolderPerms(const std::string &id, int perms)
{
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second.folder)
        return 404;
    it->second.perms = perms;
    return 200;
}

int Store::ReplaceFolderId(const std::string &path, std::string *new_id)
{
    std::lock_guard lk(mu_);
    auto found = find_locked(path);
    if (!found || !found->folder || found->id == root_)
        return 404;
    // Both n and found are copies, so found->id still names the old folder after the erase below.
    Node n = *found;
    unlink_locked(n);
    nodes_.erase(n.id);
    n.id = NewId();
    // Copied because unlink_locked erases from this very set and drops it when it runs empty,
    // which would break a loop over the original.
    std::set<std::string> kids;
    if (auto c = children_.find(found->id); c != children_.end())
        kids = c->second;
    for (const std::string &id : kids) {
        Node &c = nodes_.at(id);
        unlink_locked(c);
        // Children refer to their folder by id, so each direct child is indexed anew. Deeper
        // objects keep their parents and need no change.
        c.parent = n.id;
        link_locked(c);
    }
    nodes_[n.id] = n;
    link_locked(n);
    // Keeps replaced_ one step deep. After A to B, replacing B with C turns A's entry into C and
    // adds B to C, so FindFolderById needs a single lookup.
    for (auto &[old, cur] : replaced_)
        if (cur == found->id)
            cur = n.id;
    replaced_[found->id] = n.id;
    *new_id = n.id;
    return 200;
}

std::optional<Node> Store::FindFolderById(const std::string &id) const
{
    std::lock_guard lk(mu_);
    auto r = replaced_.find(id);
    // If the replacement itself was removed later, this finds nothing and the old id gives none
    // too.
    auto it = nodes_.find(r == replaced_.end() ? id : r->second);
    if (it == nodes_.end() || !it->second.folder)
        return std::nullopt;
    return it->second;
}

Change Store::PutFile(const std::string &path, std::string bytes)
{
    std::vector<std::string> names;
    if (!SplitPath(path, &names) || names.empty())
        return Change{400, "", {}, ""};
    std::lock_guard lk(mu_);
    std::string parent_path;
    for (size_t i = 0; i + 1 < names.size(); i++)
        parent_path += "/" + names[i];
    auto parent = find_locked(parent_path);
    if (!parent || !parent->folder)
        return Change{404, "", {}, ""};
    // An empty id from here on means that the file is created; otherwise its current version is
    // replaced.
    std::string id = child_locked(parent->id, names.back());
    if (!id.empty() && nodes_.at(id).folder)
        return Change{409, "FolderAlreadyExists", nodes_.at(id), path_locked(id)};
    // Files can be hundreds of MiB: their bytes are moved, never copied, and
    // the answer's node carries everything but them.
    Node n;
    if (id.empty()) {
        n.id = NewId();
        n.name = names.back();
        n.parent = parent->id;
    } else {
        const Node &old = nodes_.at(id);
        // The object keeps its id and stored spelling: putting "/A.TXT" over "/a.txt" leaves the
        // name "a.txt".
        n.id = old.id;
        n.name = old.name;
        n.parent = old.parent;
    }
    n.entry_id = NewId();
    // Hashed here because the move below empties bytes.
    n.checksum = Sha512Hex(bytes);
    n.mtime = (uint64_t)time(nullptr);
    Change c{id.empty() ? 201 : 200, "", n, path_locked(n.id)};
    n.data = std::move(bytes);
    versions_[{n.id, n.entry_id}] = n.data;
    // A replaced file is already indexed under the same id, parent and name. Linking reads n, so
    // it comes before n is moved away.
    if (id.empty())
        link_locked(n);
    nodes_[n.id] = std::move(n);
    return c;
}

std::optional<std::string> Store::Version(const std::string &gid, const std::string &entry_id) const
{
    std::lock_guard lk(mu_);
    // The file must still be in nodes_, so versions of a removed file are not found even with a
    // known entry id.
    auto n = nodes_.find(gid);
    if (n == nodes_.end() || n->second.folder)
        return std::nullopt;
    if (entry_id.empty())
        return n->second.data;
    auto v = versions_.find({gid, entry_id});
    if (v == versions_.end())
        return std::nullopt;
    return v->second;
}

Change Store::PutVersion(const std::string &gid, std::string bytes)
{
    std::lock_guard lk(mu_);
    auto it = nodes_.find(gid);
    if (it == nodes_.end() || it->second.folder)
        return Change{404, "", {}, ""};
    Node &n = it->second;
    n.entry_id = NewId();
    // The hash needs the bytes before they are moved. Name and parent stay, so the indexes are
    // left alone.
    n.checksum = Sha512Hex(bytes);
    n.data = std::move(bytes);
    n.mtime = (uint64_t)time(nullptr);
    versions_[{n.id, n.entry_id}] = n.data;
    return Change{200, "", n, path_locked(n.id)};
}

int Store::Remove(const std::string &id, bool folder)
{
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.folder != folder || id == root_)
        return 404;
    // A folder goes with everything below it.
    std::vector<std::string> doomed{id};
    // The list grows while it is walked, so an index is used: an insert may reallocate and
    // invalidate iterators. With a holding b and b holding c it becomes {a, b, c}.
    for (size_t i = 0; i < doomed.size(); i++)
        if (auto c = children_.find(doomed[i]); c != children_.end())
            doomed.insert(doomed.end(), c->second.begin(), c->second.end());
    // Backwards, so that children go before their folder and each node is still in nodes_ when it
    // is unlinked.
    for (auto d = doomed.rbegin(); d != doomed.rend(); ++d) {
        unlink_locked(nodes_.at(*d));
        nodes_.erase(*d);
    }
    return 200;
}

Change Store::Move(const std::string &id, bool folder, const std::string &parent_id,
                   const std::string &name)
{
    std::vector<std::string> names;
    // Exactly one name is needed: "x/y" has two and "/" has none, so both give 400.
    if (!SplitPath(name, &names) || names.size() != 1)
        return Change{400, "", {}, ""};
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.folder != folder || id == root_)
        return Change{404, "", {}, ""};
    auto parent = nodes_.find(parent_id);
    if (parent == nodes_.end() || !parent->second.folder)
        return Change{404, "", {}, ""};
    // Climbs from the destination to the root, whose empty parent ends the loop. Moving "/a" into
    // "/a/b" visits b, then a, and is refused; otherwise the subtree would hang from itself.
    for (std::string cur = parent_id; !cur.empty(); cur = nodes_.at(cur).parent)
        if (cur == id)
            return Change{400, "", {}, ""};  // into itself or below
    const std::string existing = child_locked(parent_id, names[0]);
    // Finding the object itself is no conflict, which allows a change of case such as "a" to "A".
    if (!existing.empty() && existing != id) {
        const bool is_folder = nodes_.at(existing).folder;
        return Change{409, is_folder ? "FolderAlreadyExists" : "FileAlreadyExists",
                      nodes_.at(existing), path_locked(existing)};
    }
    // Unlinked under the old parent and name, linked under the new ones; changing the fields first
    // would leave the old index entries behind.
    unlink_locked(it->second);
    it->second.parent = parent_id;
    it->second.name = names[0];
    it->second.mtime = (uint64_t)time(nullptr);
    link_locked(it->second);
    return Change{200, "", it->second, path_locked(id)};
}

Change Store::MoveTo(const std::string &id, bool folder, const std::string &dst_path)
{
    std::vector<std::string> names;
    if (!SplitPath(dst_path, &names) || names.empty())
        return Change{400, "", {}, ""};
    std::string parent_path;
    for (size_t i = 0; i + 1 < names.size(); i++)
        parent_path += "/" + names[i];
    // Find releases the lock before Move takes it again, so the tree may change in between. Move
    // checks the parent id anew, and it also turns away a parent that is a file.
    auto parent = Find(parent_path);
    if (!parent)
        return Change{404, "", {}, ""};
    return Move(id, folder, parent->id, names.back());
}

}  // namespace cloudsrv

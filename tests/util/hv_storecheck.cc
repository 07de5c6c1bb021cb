/*
 * Walks a store on disk, or the cloud test server's tree, and turns each broken rule into one line
 * of a report. check_store opens both journals, checks the folder lists below mdfs and lost+found,
 * then compares the version names found in the data areas with those that lost+found's lists name.
 * check_cloud flattens the server's tree to paths and compares it with the model in both
 * directions. The helpers add to the StoreReport they are handed, so a problem under one rule does
 * not keep the later ones from being checked.
 */
#include "hv_storecheck.h"

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "hv_cffl.h"
#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_jlr.h"
#include "hv_journal.h"
#include "ov_sys.h"
#include "store.h"

namespace fs = std::filesystem;

namespace hvtest {

namespace {

// The "rule: " prefix is part of the stored text, and StoreReport::of finds a rule's problems by
// it.
void add(StoreReport *r, const std::string &rule, const std::string &what)
{
    r->problems.push_back(rule + ": " + what);
}

void check_journal(const std::string &file, hv_jtype_t kind, StoreReport *r)
{
    hv_jlogread_t *jr = hvj_open(file.c_str(), kind);
    if (jr == nullptr) {
        add(r, "journal", file + " does not open (error " + std::to_string(hvj_errno) + ")");
        return;
    }
    hv_jlogiter_t *it = hvj_iter_open(jr, HVJ_ITER_TX_LOGICAL, 0);
    // This first copy covers an iterator that did not open. After a walk the error is copied again
    // before the iterator and the journal are closed, so closing cannot change what is reported.
    int err = hvj_errno;
    if (it != nullptr) {
        // A null record ends the walk both at the journal's end and on a bad record; only
        // hvj_errno tells the two apart.
        while (hvj_iter_next(it) != nullptr) {
        }
        err = hvj_errno;
        hvj_iter_close(it);
    }
    if (err != 0)
        add(r, "journal", file + " stops with reader error " + std::to_string(err));
    hvj_close(jr);
}

// False means that the file did not open. An empty file gives true and an empty buffer, so callers
// must test the size themselves.
bool read_file(const fs::path &p, std::vector<char> *out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Every folder list under `mdfs`, not following links; each checked list's
// live file records are handed to `each` as "<gid>.<eid>".
template <class Each>
void check_lists(const fs::path &mdfs, StoreReport *r, Each each)
{
    // With an error_code the filesystem calls report instead of throwing; a folder that does not
    // exist simply has no lists to check and is no problem.
    std::error_code ec;
    if (!fs::is_directory(mdfs, ec))
        return;
    for (auto it = fs::recursive_directory_iterator(mdfs, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // is_regular_file() looks through a link at its target, so links have to be dropped first.
        if (it->is_symlink())
            continue;
        if (!it->is_regular_file() || it->path().filename() != HV_CFFL_FILE)
            continue;
        std::vector<char> buf;
        if (!read_file(it->path(), &buf) || buf.size() < HV_CFFL_HBSIZE) {
            add(r, "cffl", it->path().string() + ": shorter than its header block");
            continue;
        }
        // The list walk reads 8-byte fields: give it an aligned copy.
        std::vector<ov_u64> aligned((buf.size() + 7) / 8);
        // The word count above rounds up: a file of 4097 bytes gets 513 words (4104 bytes), the
        // last 7 bytes staying zero. The check is still given the true length, 4097.
        memcpy(aligned.data(), buf.data(), buf.size());
        const auto *cf = reinterpret_cast<const cfs_cffl_t *>(aligned.data());
        const char *why = nullptr;
        // This check must come before the walk below: the walk moves from record to record by what
        // the list itself says, so a list that fails is reported and skipped.
        if (hv_cffl_check(cf, buf.size(), &why) != 0) {
            add(r, "cffl", it->path().string() + ": " + (why ? why : "fails the check"));
            continue;
        }
        for (const cfs_path_t *c = hv_get_first_cfp(cf); c != nullptr; c = hv_get_next_cfp(cf, c)) {
            ov_u32 flags;
            // The fields are copied out with memcpy, so the walk does not depend on how a record
            // is aligned within the list.
            memcpy(&flags, &c->mp_flags, sizeof(flags));
            if ((flags & HV_CFP_HIDDEN) || !(flags & HV_CFP_FILE))
                continue;
            // A uuid's text is 36 characters, plus one for the closing NUL.
            char g[37], e[37];
            cfs_id_t id, rev;
            memcpy(&id, &c->mp_id, sizeof(id));
            memcpy(&rev, &c->mp_rev, sizeof(rev));
            ov_uuid_unparse(id.id, g);
            ov_uuid_unparse(rev.id, e);
            each(std::string(g) + "." + e, it->path());
        }
    }
}

bool is_version_name(const std::string &n)
{
    // Two uuid texts of 36 characters and the dot make 73; the dot is at index 36 and the second
    // id starts at 37. The length test comes first, so the index is in range.
    if (n.size() != 73 || n[36] != '.')
        return false;
    ov_u8 id[16];
    return ov_uuid_parse(n.substr(0, 36).c_str(), id) == 0 &&
           ov_uuid_parse(n.substr(37).c_str(), id) == 0;
}

// The data file versions of one area, by name.
std::vector<std::string> versions_in(const fs::path &area)
{
    // A name that lies in two folders of the area is returned twice; check_store relies on that to
    // see duplicates within one area.
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(area, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(area, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file() && !it->is_symlink() &&
            is_version_name(it->path().filename().string()))
            out.push_back(it->path().filename().string());
    }
    return out;
}

}  // namespace

std::vector<std::string> StoreReport::of(const std::string &rule) const
{
    std::vector<std::string> out;
    // rfind with position 0 is a starts-with test. The colon is included so that "data" does not
    // also pick up a rule whose name merely begins with it.
    for (const auto &p : problems)
        if (p.rfind(rule + ": ", 0) == 0)
            out.push_back(p);
    return out;
}

std::string StoreReport::text() const
{
    std::string t;
    for (const auto &p : problems)
        t += p + "\n";
    return t;
}

StoreReport check_store(const std::string &root)
{
    StoreReport r;
    const fs::path base(root), mdfs = base / HV_MDFS, lf = base / HV_LOSTFOUND;
    check_journal((mdfs / HV_ULOG_NAME).string(), HV_JOURNAL_TYPE_ULOG, &r);
    check_journal((mdfs / HV_CLOG_NAME).string(), HV_JOURNAL_TYPE_CLOG, &r);

    // The store's own lists are only checked for form; their versions are not collected, as the
    // lost+found rule counts the entries of lost+found's lists alone.
    check_lists(mdfs, &r, [](const std::string &, const fs::path &) {});
    std::map<std::string, int> listed;
    check_lists(lf / HV_MDFS, &r, [&](const std::string &v, const fs::path &) { listed[v]++; });

    // Every area a data file version may live in.
    const std::pair<const char *, fs::path> areas[] = {
        {"dcfs", base / HV_DCFS},
        {"blkfs", base / HV_BLKFS},
        {"lns", base / HV_LNS},
        {"sns", base / HV_SNS},
        {"transient", mdfs / HV_TRANSIENT},
        {"smbtransient", mdfs / HV_SMBTRANSIENT},
        {"lost+found/dcfs", lf / HV_DCFS},
        {"lost+found/blkfs", lf / HV_BLKFS},
    };
    // An area's name is added once per copy, so two copies inside dcfs give "dcfs, dcfs" and fail
    // the size test just as copies in two areas do.
    std::map<std::string, std::vector<std::string>> where;
    for (const auto &[name, path] : areas)
        for (const auto &v : versions_in(path))
            where[v].push_back(name);
    for (const auto &[v, in] : where) {
        if (in.size() > 1) {
            std::string list;
            for (const auto &a : in)
                list += (list.empty() ? "" : ", ") + a;
            add(&r, "data", v + " lies in " + std::to_string(in.size()) + " areas: " + list);
        }
        // One copy in lost+found is enough to bring the version under the listing rule, even when
        // another copy lies in a normal area and was reported above.
        const bool in_lf = std::any_of(in.begin(), in.end(), [](const std::string &a) {
            return a.rfind("lost+found/", 0) == 0;
        });
        if (!in_lf)
            continue;
        // A version no list names gives 0, and one that two lists name gives 2; both are problems.
        // The rule starts from the files found, so a listed version without a file is not looked
        // at.
        int n = listed.count(v) ? listed[v] : 0;
        if (n != 1)
            add(&r, "lostfound", v + " is listed " + std::to_string(n) + " times");
    }
    return r;
}

namespace {

// Every object below the root with its path.
std::map<std::string, cloudsrv::Node> cloud_objects(const cloudsrv::Store &store)
{
    std::map<std::string, cloudsrv::Node> seen;
    std::vector<std::pair<std::string, std::string>> todo{{store.RootId(), ""}};
    while (!todo.empty()) {
        // The pair is copied, not referenced: pop_back destroys the element and push_back may move
        // the vector's storage.
        auto [id, path] = todo.back();
        todo.pop_back();
        for (const auto &n : store.Children(id)) {
            // The root's path is empty, so its children become "/name" and a file below them
            // "/name/file"; model paths must be written the same way.
            std::string p = path + "/" + n.name;
            if (n.folder)
                todo.push_back({n.id, p});
            seen[p] = n;
        }
    }
    return seen;
}

}  // namespace

std::string cloud_ids(const cloudsrv::Store &store)
{
    std::string out;
    // The map is sorted by path, so the text does not depend on the order in which the server
    // returns children. A folder gives "/a/ id", a file "/a id.entry".
    for (const auto &[p, n] : cloud_objects(store))
        out += p + (n.folder ? "/ " + n.id : " " + n.id + "." + n.entry_id) + "\n";
    return out;
}

void check_cloud(const cloudsrv::Store &store, const CloudModel &model, StoreReport *r)
{
    CloudModel seen;
    for (const auto &[p, n] : cloud_objects(store))
        seen[p] = n.folder ? std::nullopt : std::optional<std::string>(n.data);
    // The kinds are compared before the bytes, so both optionals are known to hold a value when
    // they are dereferenced.
    for (const auto &[p, v] : model) {
        auto it = seen.find(p);
        if (it == seen.end())
            add(r, "cloud", p + " is missing");
        else if (it->second.has_value() != v.has_value())
            add(r, "cloud", p + (v ? " is a folder, not a file" : " is a file, not a folder"));
        else if (v && *it->second != *v)
            add(r, "cloud", p + " holds other bytes");
    }
    // The loop above only sees paths the model has; this one finds what the cloud has beyond it.
    for (const auto &[p, v] : seen)
        if (!model.count(p))
            add(r, "cloud", p + " is not in the model");
}

}  // namespace hvtest

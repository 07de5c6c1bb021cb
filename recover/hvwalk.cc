#include "hvwalk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <vector>

#include "hvlog/hvlog.h"
#include "hvreplay.h"

namespace hvrecover {

RunFailures runFailures;

namespace {

std::string finalName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The entry id of a data file name "<gid>.<eid>[.<more>]", as the clone step
// takes it; empty when the name has none.
std::string entryId(const std::string &name)
{
    const size_t dot = name.find('.');
    if (dot == std::string::npos)
        return "";
    const size_t end = name.find('.', dot + 1);
    return name.substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
}

std::string joinName(const std::string &dir, const std::string &name)
{
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in a folder, sorted by their bytes; the error of opening or
// reading it.
hverr::Result<std::vector<std::string>> readNames(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return {{}, hverr::SysError("open", dir, errno)};
    std::vector<std::string> names;
    hverr::error err;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (!e) {
            if (errno != 0)
                err = hverr::SysError("readdirent", dir, errno);
            break;
        }
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return {std::move(names), err};
}

}  // namespace

hverr::error walkFunc(const std::string &path, const struct stat *info, const hverr::error &walkErr,
                      LatestGid &latest)
{
    const std::string name = finalName(path);
    if (walkErr) {
        // What cannot be read may hold files with pending uploads, which
        // would otherwise stay behind without a word. An entry that is not
        // there (an area the store never made, a file removed since its
        // folder was listed) holds none.
        if (walkErr.Errno() != ENOENT) {
            hvlog::LogErrorMsg(walkErr, "Could not walk %s; the files below it are not replayed",
                               path);
            runFailures.unreadEntries++;
        }
        return {};
    }
    if (!info || S_ISDIR(info->st_mode) || name.find(':') != std::string::npos)
        return {};

    if (replaySettings.smbTransRcvry) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            hverr::error err = hverr::SysError("stat", path, errno);
            hvlog::LogErrorMsg(err, "could not Stat(%s)", path);
            return err;
        }
        if ((st.st_mode & 0777) == 0444) {
            hvlog::Info("Skipping readonly file %s\n", path);
            return {};
        }
    }

    hvrecinfo::XattrResult x = hvrecinfo::GetRecoveryXattr(path);
    if (x.err) {
        // One unreadable record must not cost the records of the files that
        // follow it; the run still ends with a failure.
        hvlog::LogErrorMsg(*x.err, "Error extracting xattr: %s", path);
        runFailures.skippedFiles++;
        return {};
    }
    hvrecinfo::HVRecoveryInfo &rec = x.value;

    if (replaySettings.smbTransRcvry && rec.Eid == rec.PrevEid) {
        hvlog::Info("Skipping the readonly file as eid == pveid");
        return {};
    }

    // The clone step names the version to push after the file name; without
    // an entry id there is nothing to push.
    if (entryId(name).empty()) {
        hvlog::LogErrorMsg(hverr::error::New("no entry id in the file name"),
                           "Skipping the data file %s", path);
        runFailures.skippedFiles++;
        return {};
    }

    const std::string gid = name.substr(0, name.find('.'));
    auto it = latest.find(gid);
    if (it != latest.end() && !(it->second.OpTime.v < rec.OpTime.v))
        return {};  // of two equal times the one visited first stays
    if (hverr::error err = getCloneInfo(path, rec))
        return err;
    rec.InfoSrc = "xattr";
    latest[gid] = std::move(rec);
    return {};
}

hverr::error walkArea(const std::string &root, LatestGid &latest)
{
    // One folder being walked: its path, its sorted names and the next one.
    struct Frame {
        std::string dir;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Frame> stack;

    // Hands one entry to walkFunc and, for a readable folder, makes it the
    // next to walk.
    auto visit = [&](const std::string &path) -> hverr::error {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return walkFunc(path, nullptr, hverr::SysError("lstat", path, errno), latest);
        if (!S_ISDIR(st.st_mode))
            return walkFunc(path, &st, {}, latest);
        auto [names, rerr] = readNames(path);
        if (hverr::error err = walkFunc(path, &st, rerr, latest))
            return err;
        if (!rerr)
            stack.push_back(Frame{path, std::move(names)});
        return {};
    };

    hverr::error err = visit(root);
    while (!err && !stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string path = joinName(top.dir, top.names[top.next++]);
        err = visit(path);  // may grow the stack: `top` is not used after this
    }
    if (err)
        runFailures.stoppedWalks++;
    return err;
}

void RecoveryThr::WorkerFunction(tpool::ORVANEThreadPool &)
{
    // The result line shows the record as its replay left it.
    RecoverResult res = RecoverInPlace(rec_);
    logResult(rec_, res);
    if (ReplayError(res))
        runFailures.failedJobs++;
}

}  // namespace hvrecover

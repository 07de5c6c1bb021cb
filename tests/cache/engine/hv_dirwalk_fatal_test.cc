// A folder tree in mdfs that the full start cannot rebuild whole ends the
// process with a FATAL line naming the place: each store below is laid down
// before the start, which then dies in its folder walk (or right after it,
// when a special folder was never found).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hv_cfflimage.h"
#include "hv_engine_env.h"
#include "hv_mdattr.h"
#include "ov_logging_common.h"

namespace fs = std::filesystem;

namespace {

using WalkDeathTest = hvtest::EngineEnv;

// Gives the image as a std::string, the type that write_file in folder() and the descriptor write
// in deep_chain() both work with.
std::string bytes_of(const hvcfflimage::List &l)
{
    const hvcfflimage::Bytes b = l.image();
    return std::string(b.begin(), b.end());
}

// A cached folder's directory with a sound list.
void folder(const std::string &dir, const std::string &name, uint64_t n)
{
    // Parents are made too and a directory that is already there is no error, so rows may call
    // this for a folder and then for ones below it.
    fs::create_directories(dir);
    hvcfflimage::List l;
    l.name = name;
    l.fid = hvcfflimage::cloud_id(n);
    hvtest::write_file(dir + "/cffl", bytes_of(l));
}

// `depth` nested folders of `len`-character names below `top`, each with its
// list; made through descriptors, as their full path outgrows what one call
// takes.
void deep_chain(const std::string &top, int depth, size_t len)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed ASSERT here only leaves this helper; the test notices it through HasFatalFailure
    // after arrange returns.
    ASSERT_GE(fd, 0) << top;
    for (int i = 0; i < depth; i++) {
        // The letter changes with the depth: level 0 is all 'a', level 16 all 'q'. The row's
        // pattern counts on the first level being 'a'.
        const std::string name(len, (char)('a' + i % 26));
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int nfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(nfd, 0);
        hvcfflimage::List l;
        l.name = name;
        // Ids start at 100 and so stay clear of the 10 that the row gives the top folder.
        l.fid = hvcfflimage::cloud_id(100 + (uint64_t)i);
        const std::string b = bytes_of(l);
        const int lfd = ::openat(nfd, "cffl", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(::write(lfd, b.data(), b.size()), (ssize_t)b.size());
        ::close(lfd);
        ::close(fd);
        // The new folder becomes the parent of the next one, so no more than two directories are
        // open at a time, however deep the chain.
        fd = nfd;
    }
    ::close(fd);
}

TEST_F(WalkDeathTest, TreesThatCannotBeRebuiltEndTheStart)
{
    // This style runs the test binary again for each death test instead of only forking, so the
    // child does not start the engine in a partial copy of a threaded process. The child goes
    // through the rows again up to its own, which means every arrange must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *what;
        std::function<void(const std::string &store)> arrange;
        std::string fatal;  // the FATAL line, as a pattern
    };
    const Row rows[] = {
        {"a non-canonical name whose canonical form is taken",
         [](const std::string &s) {
             folder(s + "/mdfs/shared", "Shared", 10);
             folder(s + "/mdfs/shared/Docs", "Docs", 11);
             folder(s + "/mdfs/shared/docs", "docs", 12);
         },
         "FATAL +39:.*Failed to rename /shared/Docs to docs"},
        {"a folder path longer than a path may be",
         [](const std::string &s) {
             folder(s + "/mdfs/shared", "Shared", 10);
             // 17 levels of 250 characters and a slash make 17 * 251 = 4267 bytes, over Linux's
             // limit of 4096 for one path, while each name stays below the 255 allowed for a
             // component.
             deep_chain(s + "/mdfs/shared", 17, 250);
         },
         "FATAL +36:.*Cannot open directory \\[/shared/" + std::string(250, 'a') + "/"},
        {"a folder list that is not one",
         [](const std::string &s) {
             folder(s + "/mdfs/shared", "Shared", 10);
             fs::create_directories(s + "/mdfs/shared/x");
             hvtest::write_file(s + "/mdfs/shared/x/cffl", "not a folder list");
         },
         "CFFL read failed for inode: .*FATAL +22:.*dirwalk failed at /shared/x"},
        {"a folder list that links to itself",
         [](const std::string &s) {
             folder(s + "/mdfs/shared", "Shared", 10);
             fs::create_directories(s + "/mdfs/shared/x");
             // The target is relative to the link's own directory, so it names the link itself and
             // can never be resolved to a file.
             fs::create_symlink("cffl", s + "/mdfs/shared/x/cffl");
         },
         "FATAL +40:.*dirwalk failed at /shared/x"},
        {"a deletion record longer than its format",
         [](const std::string &s) {
             fs::create_directories(s + "/mdfs/purgatory/x");
             const std::string rec(32, '\1');
             // The record is an extended attribute on the folder, so the temporary file system
             // must accept user attributes; otherwise the row stops here.
             ASSERT_EQ(::setxattr((s + "/mdfs/purgatory/x").c_str(), HV_XATTR_DELTXID, rec.data(),
                                  rec.size(), 0),
                       0);
         },
         "Failed to fetch xattr user.orvane.hv.deltxid for inode: .*FATAL +34:.*dirwalk "
         "failed at /purgatory/x"},
        {"a lost+found folder whose leftover update is a folder",
         [](const std::string &s) {
             folder(s + "/lost+found/mdfs/x", "x", 13);
             // The folder's list is sound, so the directory standing where an update file would be
             // is the one thing wrong in this row.
             fs::create_directories(s + "/lost+found/mdfs/x/cffl.indiff");
         },
         "Could not remove cffl.indiff from lost\\+found.*FATAL +21:.*dirwalk failed at "
         "/lost\\+found/x"},
        {"the purgatory reached through a link",
         [](const std::string &s) {
             fs::create_directories(s + "/mdfs");
             fs::create_directories(s + "/elsewhere");
             // The target is read from mdfs, so it leads to the real directory made above: the
             // purgatory's name resolves, but through a link.
             fs::create_symlink("../elsewhere", s + "/mdfs/purgatory");
         },
         "FATAL +22:.*Failed to instantiate orphanage and/or purgatory and/or lost\\+found "
         "fbufs"},
    };
    host_->HvIsAllowedTmpFile_C = [](const char *) { return false; };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hvtest::TempDir d(hvtest::tmpfs_base());
        const std::string store = d.path() + "/store";
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        r.arrange(store);
        // Stops before the death check when the store was not laid down as the row describes,
        // since the start could then die for another reason.
        ASSERT_FALSE(HasFatalFailure());
        // The start must end the process: returning from it fails the row. The pattern is searched
        // in the child's stderr, which is why the log is sent there. The parent never runs the
        // block, so its own log settings stay as they were.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                ov_logfunc = nullptr;
                int code;
                start(args(store), &code);
            },
            r.fatal);
    }
}

}  // namespace

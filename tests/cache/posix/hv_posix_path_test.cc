// The check that keeps every client path, given directly or resolved
// against an at-folder, well formed and inside its share.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "hv_posix_path.h"
#include "hvv_realpath.h"

namespace {

TEST(HvPosixCheckPath, KeepsClientPathsWellFormedAndInsideTheShare)
{
    const std::string at_limit = "/" + std::string(HVV_PATH_MAX - 2, 'x');  // 4999 bytes
    const std::string too_long = at_limit + "y";                            // 5000 bytes
    struct Row {
        const char *share;
        std::string path;
        int want;
    } rows[] = {
        {"/", "/", 0},
        {"/", "/a/b", 0},
        {"/", at_limit, 0},
        {"/", too_long, ENAMETOOLONG},
        {"/", "", EINVAL},
        {"/", "a/b", EINVAL},
        {"/", "//a", EINVAL},
        {"/", "/a//b", EINVAL},
        {"/", "/a/", EINVAL},
        {"/", "/a/./b", EINVAL},
        {"/", "/a/../b", EINVAL},
        {"/", "/..", EINVAL},
        {"/", "/.", EINVAL},
        {"/", "/a/..b/.c", 0},
        {"/Team", "/Team", 0},
        {"/Team", "/team/x", 0},
        {"/Team", "/TEAM/Docs/q1", 0},
        {"/Team", "/Teamwork/x", EACCES},
        {"/Team", "/Tea", EACCES},
        {"/Team", "/", EACCES},
        {"/Team", "/Other/Team", EACCES},
        {"/Team", "/Team/../x", EINVAL},
        {"/Team", too_long, ENAMETOOLONG},
        {"/Team/Sub", "/team/sub/x", 0},
        {"/Team/Sub", "/team/x", EACCES},
        {"/Ärger", "/ärger/x", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.share) + " : " + r.path.substr(0, 40));
        EXPECT_EQ(hv_posix_check_path(r.share, r.path.c_str()), r.want);
    }
    EXPECT_EQ(hv_posix_check_path("/", nullptr), EINVAL);
}

// A name given against an at-folder is resolved first, then checked: ".."
// and absolute names may climb out of the folder but not out of the share.
TEST(HvPosixCheckPath, AppliesToNamesResolvedAgainstAnAtFolder)
{
    struct Row {
        const char *at, *name;
        int want;
    } rows[] = {
        {"/Team/a", "../b", 0},
        {"/Team/a", "../../x", EACCES},
        {"/Team/a", "/Teamwork/x", EACCES},
        {"/Team/a", "/team/y", 0},
        {"/Team", "..", EACCES},
        {"/Team", ".", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.at) + " + " + r.name);
        char out[HVV_PATH_MAX];
        ASSERT_NE(hvv_realpath(r.at, false, r.name, out, sizeof(out)), nullptr);
        EXPECT_EQ(hv_posix_check_path("/Team", out), r.want);
    }
}

}  // namespace

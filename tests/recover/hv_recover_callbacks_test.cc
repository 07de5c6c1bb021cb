// The engine's callback interface as hvrecover_old provides it: every
// callback installed under its name, every stub ending the run with its own
// name, and the recovery attribute read for the engine's transient-link
// cleanup.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/xattr.h>
#include <vector>

#include <gtest/gtest.h>

#include "callbacks.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_logcapture.h"
#include "hv_rcvry.h"
#include "hv_testhost.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"

namespace fs = std::filesystem;

namespace {

// Calls a callback with every argument zero: the stubs never look at them.
template <class R, class... A>
void callZero(R (*f)(A...))
{
    (void)f(A{}...);
}

struct Entry {
    std::string name;
    void (*call)();
};

std::vector<Entry> allEntries()
{
    std::vector<Entry> out;
#define HVTEST_ENTRY(ret, name, args) out.push_back({#name, [] { callZero(hv_host.name); }});
    HV_HOST_CALLBACKS(HVTEST_ENTRY)
#undef HVTEST_ENTRY
    return out;
}

TEST(Callbacks, EveryOneIsInstalledUnderItsName)
{
    hvtest::TestHost host;
    const hv_host_callbacks_t engineStubs = host.table();
    hvrecover::InstallHostCallbacks();
    int n = 0;
#define HVTEST_CHECK(ret, name, args)                                                              \
    EXPECT_EQ(hv_host.name, &hvrecover::name) << #name;                                            \
    EXPECT_NE(hv_host.name, engineStubs.name) << #name;                                            \
    n++;
    HV_HOST_CALLBACKS(HVTEST_CHECK)
#undef HVTEST_CHECK
    EXPECT_EQ(n, 59);
}

class Stub : public ::testing::TestWithParam<Entry> {};

TEST_P(Stub, EndsTheRunNamingItself)
{
    const Entry &e = GetParam();
    const std::string word =
        e.name == "HvPinDownloadFileCFS_C" ? "Not implemented" : "Not Implemented";
    EXPECT_EXIT(
        {
            hvlog::SetOutputFd(2);  // death tests read standard error
            hvrecover::InstallHostCallbacks();
            e.call();
        },
        ::testing::ExitedWithCode(255), "FATAL .*function " + e.name + ": " + word + "\n");
}

std::vector<Entry> stubEntries()
{
    std::vector<Entry> out;
    for (const Entry &e : allEntries())
        if (e.name != "HvGetRcvryXattr")
            out.push_back(e);
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, Stub, ::testing::ValuesIn(stubEntries()),
                         [](const ::testing::TestParamInfo<Entry> &i) { return i.param.name; });

TEST(Stub, FiftyEightOfThem) { EXPECT_EQ(stubEntries().size(), 58u); }

// ---- the recovery attribute for the engine ----

const char *const G1 = "a0000000-0000-4000-8000-00000000000a";
const char *const E1 = "a0000000-0000-4000-8000-00000000000b";
const char *const G2 = "c0000000-0000-4000-8000-00000000000c";
const char *const NG1 = "b0000000-0000-4000-8000-00000000000a";
const char *const NE1 = "b0000000-0000-4000-8000-00000000000b";

class RcvryXattr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_init_path_str_ctx(dir.path().c_str()), 0);
        ASSERT_EQ(hv_init_mkdir_fd_ctx(), 0);
        ASSERT_EQ(hv_bmap_init(), 0);
        hvrecover::InstallHostCallbacks();
    }
    void TearDown() override
    {
        hv_bmap_deinit(false);
        hv_ctx_free();
    }
    std::string name(const char *g, const char *e)
    {
        char p[HV_DATAPATH_BUFSZ];
        cfs_id_t gi = hvtest::id_from_text(g), ei = hvtest::id_from_text(e);
        return hv_datapath(p, &gi, &ei);
    }
    std::string put(const char *g, const char *e, const std::string &data)
    {
        std::string n = name(g, e);
        EXPECT_EQ(hv_datapath_create_folders(hv_gctx->hvt_trans_fd, n.c_str(), -1), 0);
        std::string full = dir.path() + "/mdfs/transient/" + n;
        hvtest::write_file(full, data);
        return full;
    }
    void setAttr(const std::string &path, const std::string &json)
    {
        ASSERT_EQ(setxattr(path.c_str(), HV_RCVRY_XATTR_NAME, json.data(), json.size(), 0), 0)
            << strerror(errno);
    }
    hvtest::TestHost host;
    hvtest::TempDir dir{hvtest::tmpfs_base()};
    hvtest::LogCapture log;
    hvtest::LogCapture clog{hvlog::SetOutputFd};
};

TEST_F(RcvryXattr, FillsTheRecordFromTheAttribute)
{
    std::string f = put(G1, E1, "data");
    setAttr(f, std::string(R"({"version":"6","optime":"1700000000.25","lmtime":1600000000.5,)") +
                   R"("username":"bob","userid":"7","otxid":"42","path":"/Shared/a",)" +
                   R"("gid":")" + G2 + R"(","eid":")" + E1 + R"(","pfid":")" + NG1 +
                   R"(","spfid":")" + NE1 + R"(","lktoken":")" + G1 + R"("})");
    hv_rcvry_xattr_t *x = nullptr;
    ASSERT_EQ(hv_rcvry_get_xattr(f.c_str(), &x), 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->rcvry_ver, 6u);
    cfs_id_t want = hvtest::id_from_text(G2);
    EXPECT_EQ(memcmp(&x->rcvry_gid, &want, 16), 0);
    want = hvtest::id_from_text(E1);
    EXPECT_EQ(memcmp(&x->rcvry_eid, &want, 16), 0);
    want = hvtest::id_from_text(NG1);
    EXPECT_EQ(memcmp(&x->rcvry_pfid, &want, 16), 0);
    want = hvtest::id_from_text(NE1);
    EXPECT_EQ(memcmp(&x->rcvry_spfid, &want, 16), 0);
    want = hvtest::id_from_text(G1);
    EXPECT_EQ(memcmp(&x->rcvry_lktoken, &want, 16), 0);
    cfs_id_t zero{};
    EXPECT_EQ(memcmp(&x->rcvry_altgid, &zero, 16), 0);  // no key, no value
    EXPECT_EQ(x->rcvry_optime.tv_sec, 1700000000);
    EXPECT_EQ(x->rcvry_optime.tv_nsec, 250000000);
    EXPECT_EQ(x->rcvry_lmtime.tv_sec, 1600000000);
    EXPECT_EQ(x->rcvry_lmtime.tv_nsec, 500000000);
    EXPECT_EQ(x->rcvry_uid, 7u);
    EXPECT_EQ(x->rcvry_otxid, 42u);
    EXPECT_STREQ(x->rcvry_usernm, "bob");
    EXPECT_STREQ(x->rcvry_path, "/Shared/a");
    hv_rcvry_free_xattr(x);
}

TEST_F(RcvryXattr, NoAttributeIsEnodata)
{
    std::string f = put(G1, E1, "data");
    hv_rcvry_xattr_t *x = nullptr;
    EXPECT_EQ(hv_rcvry_get_xattr(f.c_str(), &x), ENODATA);
    EXPECT_EQ(x, nullptr);
    setAttr(f, "{}");  // no operation time: not a record
    EXPECT_EQ(hv_rcvry_get_xattr(f.c_str(), &x), EINVAL);
}

// The data move after an upload reaches the callback when the data file has
// a second hard link: the other transient name goes and the run goes on.
TEST_F(RcvryXattr, TransientLinkCleanupRemovesTheOtherName)
{
    std::string src = put(G1, E1, "linked");
    setAttr(src, std::string(R"({"optime":"1700000000.5","gid":")") + G2 + R"(","eid":")" + E1 +
                     R"(","path":"/a"})");
    std::string second = dir.path() + "/mdfs/transient/" + name(G2, E1);
    ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_trans_fd, name(G2, E1).c_str(), -1), 0);
    ASSERT_EQ(link(src.c_str(), second.c_str()), 0);

    cfs_id_t og = hvtest::id_from_text(G1), oe = hvtest::id_from_text(E1);
    cfs_id_t ng = hvtest::id_from_text(NG1), ne = hvtest::id_from_text(NE1);
    ASSERT_EQ(hv_datafs_mv_file(&og, &oe, &ng, &ne, true, false, hv_gctx->hvt_dcfs_fd), 0);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_TRUE(log.has("Unlinked transient link " + name(G2, E1)));
    EXPECT_EQ(hvtest::read_file(dir.path() + "/dcfs/" + name(NG1, NE1)), "linked");
}

}  // namespace

/*
 * Tests the recovery records, both their transfer through host callbacks and the in-memory list
 * that holds them by path. The fixture installs two callbacks in the global hv_host that read and
 * write a map, so set, get and copy run without a file system. The list tests build heap records,
 * hand them to the list and check lookup, removal, order and the changes a rename makes. The
 * global callbacks are reset after each test, and one test runs without them to see the process
 * end.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_host.h"
#include "hv_rcvry.h"

namespace {

// A host that keeps records in memory, as the recovery program keeps them in
// the file's attribute; a record it cannot decode is an error.
std::map<std::string, hv_rcvry_xattr_t> store;
// Maps a path to the error its read returns. It is looked up before the store, so an entry here
// hides a stored record.
std::map<std::string, int> broken;

int get_cb(const char *path, hv_rcvry_xattr_t *x)
{
    if (broken.count(path))
        return broken[path];
    auto it = store.find(path);
    if (it == store.end())
        return ENODATA;
    *x = it->second;
    // The links belong to a list the copy is not in, so the caller receives an unlinked record.
    x->rcvry_link = ov_link{nullptr, nullptr};
    x->rcvry_path = it->second.rcvry_path ? strdup(it->second.rcvry_path) : nullptr;
    return 0;
}

int set_cb(const char *path, hv_rcvry_xattr_t *x)
{
    // Works on a copy, since clearing the path in the caller's record would lose its text.
    hv_rcvry_xattr_t copy = *x;
    copy.rcvry_path = nullptr;  // the test keeps no heap text
    store[path] = copy;
    return 0;
}

class Rcvry : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.clear();
        broken.clear();
        hv_host.HvGetRcvryXattr = get_cb;
        hv_host.HvSetRcvryXattr = set_cb;
        hv_rcvry_list_init(&head);
    }
    void TearDown() override
    {
        hv_rcvry_list_free(&head);
        hv_host_reset();
    }
    // Heap memory, because the list frees the records it is given. Fields not set here are zero,
    // which RenameKinds relies on for rcvry_sgid and rcvry_otxid.
    hv_rcvry_xattr_t *rec(const char *path, ov_u8 gidbyte)
    {
        auto *x = (hv_rcvry_xattr_t *)calloc(1, sizeof(hv_rcvry_xattr_t));
        x->rcvry_path = strdup(path);
        x->rcvry_gid.id[0] = gidbyte;
        return x;
    }
    hv_rcvry_xattrhd_t head;
};

TEST_F(Rcvry, WriteReadCopyThroughTheHost)
{
    hv_rcvry_xattr_t x{};
    x.rcvry_ver = 2;
    x.rcvry_txid = 812;
    ASSERT_EQ(hv_rcvry_set_xattr("/a", &x), 0);
    EXPECT_EQ(store["/a"].rcvry_ver, 6u);  // always written as the current version

    hv_rcvry_xattr_t *got = nullptr;
    // The record handed out belongs to the caller, who frees it with hv_rcvry_free_xattr.
    ASSERT_EQ(hv_rcvry_get_xattr("/a", &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->rcvry_txid, 812u);
    hv_rcvry_free_xattr(got);
    EXPECT_EQ(hv_rcvry_get_xattr("/a", nullptr), 0);  // a test of readability only

    EXPECT_EQ(hv_rcvry_copy_xattr("/b", "/a"), 0);
    EXPECT_EQ(store["/b"].rcvry_txid, 812u);
    // The read error is passed on and nothing is written for the target.
    EXPECT_EQ(hv_rcvry_copy_xattr("/c", "/missing"), ENODATA);
    EXPECT_EQ(store.count("/c"), 0u);
}

TEST_F(Rcvry, UndecodableRecordIsAnError)
{
    broken["/bad"] = EINVAL;
    // A marker that is neither null nor a real record, so a write of either kind to the output
    // would show.
    hv_rcvry_xattr_t *got = reinterpret_cast<hv_rcvry_xattr_t *>(0x1);
    EXPECT_EQ(hv_rcvry_get_xattr("/bad", &got), EINVAL);
    EXPECT_EQ(got, reinterpret_cast<hv_rcvry_xattr_t *>(0x1));  // nothing handed out
}

TEST_F(Rcvry, ListFindIgnoresCaseAndRemoveByPath)
{
    hv_rcvry_add_xattr(&head, rec("/Docs/Report.TXT", 1));
    hv_rcvry_add_xattr(&head, rec("/Docs/Ünïcode", 2));
    EXPECT_EQ(head.rcvry_cnt, 2u);
    hv_rcvry_xattr_t *x = hv_rcvry_find_xattr_bypath(&head, "/docs/report.txt");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->rcvry_gid.id[0], 1);
    // Case is folded outside ASCII too: Ü matches ü and ï matches Ï.
    EXPECT_NE(hv_rcvry_find_xattr_bypath(&head, "/DOCS/üNÏCODE"), nullptr);
    EXPECT_EQ(hv_rcvry_find_xattr_bypath(&head, "/docs/other"), nullptr);

    EXPECT_EQ(hv_rcvry_remove_xattr_bypath(&head, "/nope"), ENOENT);
    EXPECT_EQ(head.rcvry_cnt, 2u);
    EXPECT_EQ(hv_rcvry_remove_xattr_bypath(&head, "/DOCS/REPORT.txt"), 0);
    EXPECT_EQ(head.rcvry_cnt, 1u);
    EXPECT_EQ(hv_rcvry_find_xattr_bypath(&head, "/docs/report.txt"), nullptr);
}

TEST_F(Rcvry, RemovingFirstMiddleAndLastKeepsTheListWhole)
{
    for (const char *p : {"/a", "/b", "/c", "/d"})
        hv_rcvry_add_xattr(&head, rec(p, 0));
    // Takes a middle entry, then the first, then the last, so /c is left as both ends of the list.
    EXPECT_EQ(hv_rcvry_remove_xattr_bypath(&head, "/b"), 0);
    EXPECT_EQ(hv_rcvry_remove_xattr_bypath(&head, "/a"), 0);
    EXPECT_EQ(hv_rcvry_remove_xattr_bypath(&head, "/d"), 0);
    ASSERT_EQ(head.rcvry_cnt, 1u);
    EXPECT_EQ(head.rcvry_list.front(), head.rcvry_list.back());
    EXPECT_STREQ(head.rcvry_list.front()->rcvry_path, "/c");
    // An append after the old tail was removed would be lost if the list still pointed at that
    // tail.
    hv_rcvry_add_xattr(&head, rec("/e", 0));
    std::vector<std::string> order;
    for (hv_rcvry_xattr_t *x = head.rcvry_list.front(); x; x = head.rcvry_list.next(x))
        order.push_back(x->rcvry_path);
    EXPECT_EQ(order, (std::vector<std::string>{"/c", "/e"}));
    EXPECT_STREQ(head.rcvry_list.prev(head.rcvry_list.back())->rcvry_path, "/c");
}

TEST_F(Rcvry, RenameKinds)
{
    cfs_id_t dpfid{}, dgid{};
    dpfid.id[0] = 0xd0;
    dgid.id[0] = 0xee;
    for (int kind : {2, 3, 4, 5}) {
        SCOPED_TRACE(kind);
        // The head is used again without a new init, so freeing must leave it as a valid empty
        // list.
        hv_rcvry_list_free(&head);
        hv_rcvry_add_xattr(&head, rec("/old", 1));
        ASSERT_EQ(hv_rcvry_update_xattr_bypath(kind, &head, "/OLD", "/new", &dpfid, &dgid, 3, 99),
                  0);
        hv_rcvry_xattr_t *x = hv_rcvry_find_xattr_bypath(&head, "/new");
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->rcvry_pfid.id[0], 0xd0);
        EXPECT_EQ(x->rcvry_pfstate, 3u);
        // Kinds 2 and 3 keep the group. Kinds 4 and 5 set dgid as the group, keep the old one (1)
        // in rcvry_sgid and record transaction 99.
        bool moves_group = kind >= 4;
        EXPECT_EQ(x->rcvry_gid.id[0], moves_group ? 0xee : 1);
        EXPECT_EQ(x->rcvry_sgid.id[0], moves_group ? 1 : 0);
        EXPECT_EQ(x->rcvry_otxid, moves_group ? 99u : 0u);
    }
    EXPECT_EQ(hv_rcvry_update_xattr_bypath(2, &head, "/absent", "/x", &dpfid, &dgid, 1, 1), ENOENT);
}

TEST(RcvryDeathTest, HostWithoutCallbackEndsTheProcess)
{
    // Leaves the callbacks unset, so the write has nothing to call.
    hv_host_reset();
    hv_rcvry_xattr_t x{};
    EXPECT_DEATH(hv_rcvry_set_xattr("/a", &x), "");
}

}  // namespace

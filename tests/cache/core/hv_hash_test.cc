/*
 * Checks the key hash and the two hash tables built on it. The fixed table has a set capacity,
 * keeps the caller's key and value pointers, and uses a new node for each insertion, so callers
 * must keep their buffers alive. The locked table has 300 buckets, copies keys and values, and is
 * used from several threads at once. In both, a second put of a key shadows the first until it is
 * removed, whereas an update leaves one entry.
 */
#include "hv_hash.h"

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "ov_logging_common.h"

namespace {

using Key12 = std::array<ov_u8, 12>;

// Bytes 8 to 11 hold n big-endian and byte 0 is 0x4b, so the hash is 0x4b00000000000000 XOR n and
// different n never hash alike. For n = 30 the last byte is 0x1e.
Key12 key12(ov_u32 n)
{
    Key12 k{};
    for (int i = 0; i < 4; i++)
        k[8 + i] = (ov_u8)(n >> (24 - 8 * i));
    k[0] = 0x4b;  // something in the first word as well
    return k;
}

struct HashCase {
    const char *what;
    std::vector<ov_u8> key;
    ov_u64 hash;
};

// The key is read as big-endian 8-byte words that are XORed together. A shorter tail is a number
// of its own, not padded on the right: 09 0a 0b 0c counts as 0x090a0b0c. In the sixteen-byte row
// the leading 0xff bytes cancel and 0x33 is left. Equal words give 0, so a hash of 0 is an
// ordinary value.
TEST(HashKey, Table)
{
    const HashCase cases[] = {
        {"one byte", {0x7f}, 0x7f},
        {"three bytes read big-endian", {0x01, 0x02, 0x03}, 0x010203},
        {"eight bytes: one big-endian word",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         0x0102030405060708ULL},
        {"twelve bytes: first word XOR the last four as a number of their own",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c},
         0x0102030405060708ULL ^ 0x090a0b0cULL},
        {"sixteen bytes: two words XORed",
         {0xff, 0, 0, 0, 0, 0, 0, 0x11, 0xff, 0, 0, 0, 0, 0, 0, 0x22},
         0xff00000000000011ULL ^ 0xff00000000000022ULL},
        {"equal words cancel", {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"nine bytes: the last byte alone", {0, 0, 0, 0, 0, 0, 0, 1, 0x80}, 0x01 ^ 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hv_hash_key(c.key.data(), (ov_u32)c.key.size()), c.hash);
    }
}

TEST(HashKey, BucketIsHashModuloBuckets)
{
    const ov_u8 k[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    const ov_u64 h = 0x0102030405060708ULL ^ 0x090a0b0cULL;
    // Capacity 0 is left out because such a table has no buckets to take the remainder by. The
    // expected index uses hsc_numbkts rather than cap, since the two differ above 10000.
    for (ov_u32 cap : {1u, 7u, 97u, 10000u, 50000u}) {
        hs_ctx_t *hs = hv_hash_init(12, cap);
        ASSERT_NE(hs, nullptr);
        EXPECT_EQ(hs_hash(hs, k), h % hs->hsc_numbkts) << cap;
        hv_hash_deinit(hs);
    }
    hv_dyhsctx_t *dy = hv_dyhash_init(12, 4);
    ASSERT_NE(dy, nullptr);
    // The locked table takes the same hash modulo its fixed 300 buckets.
    EXPECT_EQ(hv_dyhash_get_bktidx(dy, k), h % 300);
    hv_dyhash_deinit(dy);
}

// The bucket count is the capacity, limited to 10000, while hsc_size keeps the full capacity. A
// full table of 20000 therefore averages two entries per bucket.
TEST(FixedHash, CapacityToBuckets)
{
    const struct {
        ov_u32 cap, buckets;
    } cases[] = {{0, 0},         {1, 1},         {7, 7},        {9999, 9999},
                 {10000, 10000}, {10001, 10000}, {20000, 10000}};
    for (const auto &c : cases) {
        hs_ctx_t *hs = hv_hash_init(4, c.cap);
        ASSERT_NE(hs, nullptr);
        EXPECT_EQ(hs->hsc_numbkts, c.buckets) << c.cap;
        EXPECT_EQ(hs->hsc_size, c.cap);
        EXPECT_EQ(hs->hsc_magic, HV_HASH_MAGIC);
        hv_hash_deinit(hs);
    }
}

// With no buckets there is no index to compute, so lookup, removal and the walk must report
// nothing before they divide by the bucket count.
TEST(FixedHash, EmptyTableOfCapacityZero)
{
    hs_ctx_t *hs = hv_hash_init(12, 0);
    ASSERT_NE(hs, nullptr);
    Key12 k = key12(1);
    EXPECT_EQ(hv_hash_get(hs, k.data()), nullptr);
    EXPECT_EQ(hv_hash_remove(hs, k.data()), nullptr);
    hv_hash_iter_init(hs);
    EXPECT_EQ(hv_hash_getnext(hs), nullptr);
    hv_hash_deinit(hs);
    hv_hash_deinit(nullptr);
}

// Lookups, removals and shadowing, run once with every key in a bucket of
// its own and once with all of them on one chain.
class FixedHashChains : public ::testing::TestWithParam<bool> {};

// Key i of five in a table of five buckets: hash i + 1, or 5 * (i + 1) when
// all share bucket 0.
Key12 chain_key(ov_u32 i, bool one_chain)
{
    Key12 k{};
    // The first eight bytes are zero, so the hash is n itself. Key 2 has n = 3 and bucket 3, or n
    // = 15 and bucket 0 on the single chain.
    ov_u32 n = one_chain ? 5 * (i + 1) : i + 1;
    for (int b = 0; b < 4; b++)
        k[8 + b] = (ov_u8)(n >> (24 - 8 * b));
    return k;
}

TEST_P(FixedHashChains, LookupsAfterRemoval)
{
    hs_ctx_t *hs = hv_hash_init(12, 5);
    ASSERT_NE(hs, nullptr);
    std::vector<Key12> keys;
    int vals[5] = {10, 11, 12, 13, 14};
    // The keys are complete before the first put because the table keeps pointers to their bytes.
    // A push_back after a put could move the arrays and leave those pointers dangling.
    for (ov_u32 i = 0; i < 5; i++)
        keys.push_back(chain_key(i, GetParam()));
    for (ov_u32 i = 0; i < 5; i++) {
        hv_hash_put(hs, keys[i].data(), &vals[i]);
        if (GetParam()) {
            EXPECT_EQ(hs_hash(hs, keys[i].data()), 0u);
        }
    }
    EXPECT_EQ(hs->hsc_count, 5u);

    // A copy of the key finds the entry: keys compare by content.
    Key12 probe = keys[2];
    EXPECT_EQ(hv_hash_get(hs, probe.data()), &vals[2]);
    EXPECT_EQ(hv_hash_remove(hs, probe.data()), &vals[2]);
    EXPECT_EQ(hv_hash_get(hs, keys[2].data()), nullptr);
    EXPECT_EQ(hv_hash_remove(hs, keys[2].data()), nullptr);
    EXPECT_EQ(hs->hsc_count, 4u);
    for (ov_u32 i : {0u, 1u, 3u, 4u})
        EXPECT_EQ(hv_hash_get(hs, keys[i].data()), &vals[i]) << i;
    // Removing the head and the tail of a chain leaves the rest reachable.
    EXPECT_EQ(hv_hash_remove(hs, keys[4].data()), &vals[4]);
    EXPECT_EQ(hv_hash_remove(hs, keys[0].data()), &vals[0]);
    EXPECT_EQ(hv_hash_get(hs, keys[1].data()), &vals[1]);
    EXPECT_EQ(hv_hash_get(hs, keys[3].data()), &vals[3]);
    EXPECT_EQ(hs->hsc_count, 2u);
    // n is 8 or 40. With separate buckets the lookup ends in bucket 3, emptied when key 2 was
    // removed; on the single chain it has to pass keys 1 and 3 without a match.
    Key12 absent = chain_key(7, GetParam());
    EXPECT_EQ(hv_hash_get(hs, absent.data()), nullptr);
    hv_hash_deinit(hs);
}

// put does not look for an existing entry, so equal keys from two arrays make two entries and
// hsc_count is 2. Lookup and removal take the newer one first, and removing it uncovers the older.
// The parameter varies the bucket count only; equal keys share a bucket either way.
TEST_P(FixedHashChains, SameKeyTwiceShadows)
{
    hs_ctx_t *hs = hv_hash_init(12, GetParam() ? 2 : 200);
    ASSERT_NE(hs, nullptr);
    Key12 a = key12(7), b = key12(7);
    int older = 1, newer = 2;
    hv_hash_put(hs, a.data(), &older);
    hv_hash_put(hs, b.data(), &newer);
    EXPECT_EQ(hs->hsc_count, 2u);
    EXPECT_EQ(hv_hash_get(hs, a.data()), &newer);
    EXPECT_EQ(hv_hash_remove(hs, a.data()), &newer);
    EXPECT_EQ(hv_hash_get(hs, a.data()), &older);
    EXPECT_EQ(hv_hash_remove(hs, a.data()), &older);
    EXPECT_EQ(hv_hash_get(hs, a.data()), nullptr);
    EXPECT_EQ(hs->hsc_count, 0u);
    hv_hash_deinit(hs);
}

INSTANTIATE_TEST_SUITE_P(Buckets, FixedHashChains, ::testing::Bool());

// hsc_arridx counts the nodes handed out and hsc_count the live entries. The second update raises
// the first to 2 and leaves the other at 1, so an update uses up capacity even for a present key.
// The put that follows takes the third and last node.
TEST(FixedHash, UpdateUsesANewNode)
{
    hs_ctx_t *hs = hv_hash_init(12, 3);
    ASSERT_NE(hs, nullptr);
    Key12 k = key12(1), other = key12(2);
    int v1 = 1, v2 = 2, v3 = 3;
    // Absent key: inserts.
    hv_hash_update(hs, k.data(), &v1);
    EXPECT_EQ(hv_hash_get(hs, k.data()), &v1);
    EXPECT_EQ(hs->hsc_arridx, 1u);
    // Present key: one entry with the new value, in a new node.
    hv_hash_update(hs, k.data(), &v2);
    EXPECT_EQ(hv_hash_get(hs, k.data()), &v2);
    EXPECT_EQ(hs->hsc_count, 1u);
    EXPECT_EQ(hs->hsc_arridx, 2u);
    hv_hash_put(hs, other.data(), &v3);
    // The walk sees the updated entry where its new node is: after nothing
    // older, since the old node was cleared.
    hv_hash_iter_init(hs);
    // The walk returns the key pointer given at insertion, so addresses are compared here, not
    // contents.
    EXPECT_EQ(hv_hash_getnext(hs), k.data());
    EXPECT_EQ(hv_hash_getnext(hs), other.data());
    EXPECT_EQ(hv_hash_getnext(hs), nullptr);
    hv_hash_deinit(hs);
}

TEST(FixedHash, WalkInInsertionOrderSkipsRemoved)
{
    hs_ctx_t *hs = hv_hash_init(12, 10);
    ASSERT_NE(hs, nullptr);
    // 30, 10 and 20 are not in sorted order and, being equal modulo 10, fall on one chain. The
    // expected order can thus come neither from the key values nor from the bucket numbers.
    Key12 k1 = key12(30), k2 = key12(10), k3 = key12(20);
    int v = 0;
    hv_hash_put(hs, k1.data(), &v);
    hv_hash_put(hs, k2.data(), &v);
    hv_hash_put(hs, k3.data(), &v);
    hv_hash_remove(hs, k2.data());
    hv_hash_iter_init(hs);
    EXPECT_EQ(hv_hash_getnext(hs), k1.data());
    EXPECT_EQ(hv_hash_getnext(hs), k3.data());
    EXPECT_EQ(hv_hash_getnext(hs), nullptr);
    // A finished walk stays finished until hv_hash_iter_init is called again.
    EXPECT_EQ(hv_hash_getnext(hs), nullptr);
    // Restarting walks again from the first.
    hv_hash_iter_init(hs);
    EXPECT_EQ(hv_hash_getnext(hs), k1.data());
    hv_hash_deinit(hs);
}

TEST(FixedHash, CountsCollisions)
{
    hs_ctx_t *hs = hv_hash_init(12, 3);
    ASSERT_NE(hs, nullptr);
    // Keys whose hashes are equal modulo 3 collide.
    Key12 a{}, b{}, c{};
    // Bytes 0 to 10 are zero, so the hashes are 3, 6 and 7, and their buckets 0, 0 and 1. A
    // collision is counted when an insertion meets an occupied bucket, which happens for b alone.
    a[11] = 3;
    b[11] = 6;
    c[11] = 7;
    int v = 0;
    hv_hash_put(hs, a.data(), &v);
    EXPECT_EQ(hs->hsc_stats.hss_collision, 0u);
    hv_hash_put(hs, b.data(), &v);
    EXPECT_EQ(hs->hsc_stats.hss_collision, 1u);
    hv_hash_put(hs, c.data(), &v);
    EXPECT_EQ(hs->hsc_stats.hss_collision, 1u);
    hv_hash_deinit(hs);
}

TEST(FixedHashDeathTest, CapacityCoversEveryInsertion)
{
    // In this style the child process starts the test again from the top, so the table is built
    // there as well. The abort stays in the child and the parent can go on using hs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hs_ctx_t *hs = hv_hash_init(12, 3);
    ASSERT_NE(hs, nullptr);
    Key12 k[4] = {key12(1), key12(2), key12(3), key12(4)};
    int v = 0;
    for (int i = 0; i < 3; i++)
        hv_hash_put(hs, k[i].data(), &v);
    EXPECT_EQ(hv_hash_remove(hs, k[1].data()), &v);
    // Removed nodes are not reused: a fourth insertion is over the capacity.
    EXPECT_DEATH(hv_hash_put(hs, k[3].data(), &v), "Assertion failed");
    // Key 0 is still present, but an update needs a fresh node too, and the three nodes have been
    // handed out.
    EXPECT_DEATH(hv_hash_update(hs, k[0].data(), &v), "Assertion failed");
    hv_hash_deinit(hs);
}

TEST(FixedHashDeathTest, MisuseIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hv_hash_init(0, 4), "Assertion failed");
    hs_ctx_t *hs = hv_hash_init(4, 4);
    ASSERT_NE(hs, nullptr);
    ov_u32 key = 1;
    // A null value is refused because hv_hash_get returns null for an absent key; a stored null
    // could not be told apart from that.
    EXPECT_DEATH(hv_hash_put(hs, &key, nullptr), "Assertion failed");
    hs_ctx_t *empty = hv_hash_init(4, 0);
    int v = 0;
    EXPECT_DEATH(hv_hash_put(empty, &key, &v), "Assertion failed");
    hv_hash_deinit(empty);
    hv_hash_deinit(hs);
}

// Unlike the fixed table, this one owns copies: the value is still found through probe after k and
// v are overwritten, and at an address other than that of v.
TEST(LockedHash, CopiesKeysAndValues)
{
    hv_dyhsctx_t *hs = hv_dyhash_init(12, 8);
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->hsc_numbkts, 300u);
    Key12 k = key12(5);
    ov_u64 v = 0x1122334455667788ULL;
    ASSERT_EQ(hv_dyhash_put(hs, k.data(), &v), 0);
    // The caller's buffers may change or go away afterwards.
    Key12 probe = k;
    k.fill(0);
    v = 0;
    auto *got = static_cast<ov_u64 *>(hv_dyhash_get(hs, probe.data()));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 0x1122334455667788ULL);
    EXPECT_NE(static_cast<void *>(got), static_cast<void *>(&v));
    EXPECT_EQ(hv_dyhash_get(hs, k.data()), nullptr);
    EXPECT_EQ(hs->hsc_count.load(), 1u);
    hv_dyhash_deinit(hs);
}

TEST(LockedHash, UpdateInsertsThenChangesInPlace)
{
    hv_dyhsctx_t *hs = hv_dyhash_init(12, sizeof(int));
    ASSERT_NE(hs, nullptr);
    Key12 k = key12(9);
    int v = 1;
    ASSERT_EQ(hv_dyhash_update(hs, k.data(), &v), 0);
    EXPECT_EQ(hs->hsc_count.load(), 1u);
    int *first = static_cast<int *>(hv_dyhash_get(hs, k.data()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 1);
    v = 2;
    ASSERT_EQ(hv_dyhash_update(hs, k.data(), &v), 0);
    EXPECT_EQ(hs->hsc_count.load(), 1u);
    // The entry keeps its address across an update, so a pointer from an earlier get shows the new
    // value. The fixed table moves the entry to a new node instead.
    EXPECT_EQ(hv_dyhash_get(hs, k.data()), first);
    EXPECT_EQ(*first, 2);
    hv_dyhash_deinit(hs);
}

// The count goes 3, 2, 1 and stays at 1 when the key is already absent. Removal returns 0 in both
// cases, so its result does not tell whether an entry was removed.
TEST(LockedHash, SameKeyTwiceAndRemoval)
{
    hv_dyhsctx_t *hs = hv_dyhash_init(12, sizeof(int));
    ASSERT_NE(hs, nullptr);
    Key12 k = key12(3), other = key12(4);
    // Removing from an empty table changes nothing.
    EXPECT_EQ(hv_dyhash_remove(hs, k.data()), 0);
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(hv_dyhash_put(hs, k.data(), &a), 0);
    ASSERT_EQ(hv_dyhash_put(hs, other.data(), &c), 0);
    ASSERT_EQ(hv_dyhash_put(hs, k.data(), &b), 0);
    EXPECT_EQ(hs->hsc_count.load(), 3u);
    EXPECT_EQ(*static_cast<int *>(hv_dyhash_get(hs, k.data())), 2);
    EXPECT_EQ(hv_dyhash_remove(hs, k.data()), 0);
    EXPECT_EQ(*static_cast<int *>(hv_dyhash_get(hs, k.data())), 1);
    EXPECT_EQ(hv_dyhash_remove(hs, k.data()), 0);
    EXPECT_EQ(hv_dyhash_get(hs, k.data()), nullptr);
    EXPECT_EQ(hv_dyhash_remove(hs, k.data()), 0);  // absent: nothing happens
    EXPECT_EQ(hs->hsc_count.load(), 1u);
    EXPECT_EQ(*static_cast<int *>(hv_dyhash_get(hs, other.data())), 3);
    hv_dyhash_deinit(hs);
    hv_dyhash_deinit(nullptr);
}

TEST(LockedHash, DebugLinesShowTheKeyBytesOnly)
{
    hvtest::LogCapture log;
    ov_s32 saved = ov_debug;
    ov_debug = 2;
    hv_dyhsctx_t *hs = hv_dyhash_init(4, sizeof(int));
    ASSERT_NE(hs, nullptr);
    // The X right after the four key bytes would appear in the log if the key were printed as a
    // terminated string.
    const char key[5] = {'a', 'b', 'c', 'd', 'X'};  // no terminator within the key
    int v = 1;
    ASSERT_EQ(hv_dyhash_put(hs, key, &v), 0);
    ASSERT_EQ(hv_dyhash_update(hs, key, &v), 0);
    ASSERT_EQ(hv_dyhash_remove(hs, key), 0);
    hv_dyhash_deinit(hs);
    ov_debug = saved;
    // The four bytes read big-endian give 1633837924, and modulo 300 that is bucket 124.
    const ov_u32 bkt = (ov_u32)(0x61626364ULL % 300);
    EXPECT_TRUE(log.has("hv_dyhash_put key: abcd, index: " + std::to_string(bkt) +
                        ", hcount: 1, bcount: 1"))
        << log.text();
    // The newline in the pattern proves that nothing follows the key on that line.
    EXPECT_TRUE(log.has("hv_dyhash_update key: abcd\n")) << log.text();
    EXPECT_TRUE(log.has("hv_dyhash_remove key: abcd, hcount: 0, bcount: 0")) << log.text();
    EXPECT_FALSE(log.has("abcdX"));
}

// Each thread works on keys of its own while the table, its chains and its counters are shared.
// Failures are counted in an atomic and checked after the join.
TEST(LockedHash, ThreadsOnSharedBuckets)
{
    hv_dyhsctx_t *hs = hv_dyhash_init(sizeof(ov_u64), sizeof(ov_u64));
    ASSERT_NE(hs, nullptr);
    constexpr int kThreads = 4, kKeys = 2000;
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        ts.emplace_back([&, t] {
            for (ov_u64 i = 0; i < kKeys; i++) {
                // i * 4 + t never repeats across threads: t = 1 and i = 2 give key 9, which no
                // other pair produces. No other thread can therefore remove the entry that got
                // points to, and the thread itself removes it only after reading it.
                ov_u64 key = i * kThreads + t, val = key * 3;
                if (hv_dyhash_put(hs, &key, &val) != 0)
                    bad++;
                auto *got = static_cast<ov_u64 *>(hv_dyhash_get(hs, &key));
                if (!got || *got != val)
                    bad++;
                if (i % 2 == 0)
                    hv_dyhash_remove(hs, &key);
            }
        });
    }
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // Each thread removes its 1000 even-numbered i out of 2000, so 4000 of 8000 entries remain.
    EXPECT_EQ(hs->hsc_count.load(), (ov_u32)(kThreads * kKeys / 2));
    // The bucket counters are kept apart from the table's total, so a lost update in either would
    // make the sums differ.
    ov_u32 sum = 0;
    for (ov_u32 i = 0; i < hs->hsc_numbkts; i++)
        sum += hs->hsc_bkts[i]->dyhashbkt_count;
    EXPECT_EQ(sum, hs->hsc_count.load());
    hv_dyhash_deinit(hs);
}

}  // namespace

/*
 * Exercises a fixed-size hash table that maps an old identifier to a new one, using open
 * addressing. A put hashes the old identifier to a start slot, takes the next slot that is free
 * and returns a pointer to the new identifier inside that record. A get walks the same way and
 * must return the same pointer. The tests recompute the start slot from an MD5 digest and turn
 * returned pointers back into slot numbers, so placement is checked as well as lookup. Misuse ends
 * in an assertion, which is checked in child processes.
 */
#include "hv_idmap.h"

#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

cfs_id_t id_of(ov_u64 n, ov_u8 tag = 0xa5)
{
    // Bytes 8 to 14 stay zero. For n = 0x0102 the identifier begins 02 01, and the tag ends it.
    cfs_id_t id{};
    for (int i = 0; i < 8; i++)
        id.id[i] = (ov_u8)(n >> (8 * i));
    id.id[15] = tag;
    return id;
}

// The start slot computed here from the digest, independently of the map.
ov_u32 start_slot(const cfs_id_t &id, ov_u32 nent)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EXPECT_EQ(EVP_Digest(id.id, sizeof(id.id), md, &mdlen, EVP_md5(), nullptr), 1);
    ov_u64 h;
    memcpy(&h, md, sizeof(h));  // little-endian host
    return (ov_u32)(h % nent);
}

// The pointer addresses the idmr_nid member, so its offset is taken off to reach the record. It
// must come from this map, because the subtraction is defined only within one array.
size_t slot_of(const hv_idmap_t *m, const cfs_id_t *nid_ptr)
{
    return (
        size_t)(reinterpret_cast<const hv_idmaprec_t *>(reinterpret_cast<const char *>(nid_ptr) -
                                                        offsetof(hv_idmaprec_t, idmr_nid)) -
                m->idm_tbl);
}

TEST(IdMap, StartSlotIsTheDigestsFirstWord)
{
    for (ov_u32 nent : {1u, 4u, 7u, 1000u, 65537u})
        for (ov_u64 n = 1; n < 50; n++) {
            cfs_id_t id = id_of(n);
            EXPECT_EQ(hv_idmap_slot(&id, nent), start_slot(id, nent)) << nent << " " << n;
        }
}

TEST(IdMap, PutThenGetGivesTheStoredIdentifier)
{
    hv_idmap_t *m = hv_idmap_init(8);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->idm_nent, 8u);
    EXPECT_EQ(m->idm_nfree, 8u);
    std::vector<cfs_id_t *> put;
    for (ov_u64 n = 1; n <= 5; n++) {
        // The other tag keeps every new identifier different from every old one, so handing back
        // the old one would fail the memcmp.
        cfs_id_t o = id_of(n), nw = id_of(n + 100, 0x5a);
        cfs_id_t *p = hv_idmap_put(m, &o, &nw);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(memcmp(p, &nw, sizeof(nw)), 0);
        put.push_back(p);
    }
    EXPECT_EQ(m->idm_nfree, 3u);
    for (ov_u64 n = 1; n <= 5; n++) {
        cfs_id_t o = id_of(n), nw = id_of(n + 100, 0x5a);
        cfs_id_t *g = hv_idmap_get(m, &o, 0);
        EXPECT_EQ(g, put[n - 1]);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(memcmp(g, &nw, sizeof(nw)), 0);
        EXPECT_EQ(hv_idmap_get(m, &o, HV_IDMAP_MUST_EXIST), g);
    }
    // Never recorded: a full scan finds nothing, past empty slots too.
    cfs_id_t absent = id_of(999);
    EXPECT_EQ(hv_idmap_get(m, &absent, 0), nullptr);
    EXPECT_EQ(hv_idmap_get(nullptr, &absent, 0), nullptr);
    hv_idmap_deinit(m);
    hv_idmap_deinit(nullptr);
}

TEST(IdMap, SameStartSlotTakesTheNextSlots)
{
    const ov_u32 nent = 5;
    // Three old identifiers that share a start slot.
    std::vector<cfs_id_t> same;
    const ov_u32 want = start_slot(id_of(1), nent);
    // Starts at 1 again, so same[0] is the identifier that set the wanted slot.
    for (ov_u64 n = 1; same.size() < 3; n++)
        if (start_slot(id_of(n), nent) == want)
            same.push_back(id_of(n));
    hv_idmap_t *m = hv_idmap_init(nent);
    ASSERT_NE(m, nullptr);
    std::vector<cfs_id_t *> p;
    for (size_t i = 0; i < same.size(); i++) {
        // With want = 4 and five slots, the three pairs land in slots 4, 0 and 1.
        cfs_id_t nw = id_of(1000 + i);
        p.push_back(hv_idmap_put(m, &same[i], &nw));
        // Consecutive slots from the start slot, wrapping at the end.
        EXPECT_EQ(slot_of(m, p[i]), (want + i) % nent) << i;
    }
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(hv_idmap_get(m, &same[i], 0), p[i]) << i;
    hv_idmap_deinit(m);
}

TEST(IdMap, SameOldIdentifierTwiceFindsTheNearerSlot)
{
    hv_idmap_t *m = hv_idmap_init(4);
    ASSERT_NE(m, nullptr);
    cfs_id_t o = id_of(42), n1 = id_of(1), n2 = id_of(2);
    cfs_id_t *p1 = hv_idmap_put(m, &o, &n1);
    // A put does not replace an earlier pair: both take a slot, so 4 free become 2, and a get
    // stops at the first match.
    cfs_id_t *p2 = hv_idmap_put(m, &o, &n2);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(m->idm_nfree, 2u);
    EXPECT_EQ(hv_idmap_get(m, &o, 0), p1);
    hv_idmap_deinit(m);
}

TEST(IdMapDeathTest, FullMapAndMissingPairAbort)
{
    // The child runs the test again from its start instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hv_idmap_t *m = hv_idmap_init(4);
    ASSERT_NE(m, nullptr);
    std::set<size_t> slots;
    for (ov_u64 n = 1; n <= 4; n++) {
        cfs_id_t o = id_of(n), nw = id_of(n + 10);
        cfs_id_t *p = hv_idmap_put(m, &o, &nw);
        ASSERT_NE(p, nullptr);
        slots.insert(slot_of(m, p));
    }
    EXPECT_EQ(slots.size(), 4u);
    EXPECT_EQ(m->idm_nfree, 0u);
    // Every pair is still found in the full map.
    for (ov_u64 n = 1; n <= 4; n++) {
        cfs_id_t o = id_of(n);
        EXPECT_NE(hv_idmap_get(m, &o, 0), nullptr);
    }
    cfs_id_t fifth = id_of(5), nw = id_of(15);
    // The abort happens in the child, so the map here is unchanged and still full for the next
    // checks.
    EXPECT_DEATH(hv_idmap_put(m, &fifth, &nw), "Assertion failed");
    // No empty slot can end this search; it has to stop after one round of the table.
    EXPECT_EQ(hv_idmap_get(m, &fifth, 0), nullptr);
    EXPECT_DEATH(hv_idmap_get(m, &fifth, HV_IDMAP_MUST_EXIST), "Assertion failed");
    EXPECT_DEATH(hv_idmap_get(nullptr, &fifth, HV_IDMAP_MUST_EXIST), "Assertion failed");
    cfs_id_t null_id{};
    // This map has free slots, so the abort comes from the identifier and not from lack of room.
    hv_idmap_t *m2 = hv_idmap_init(2);
    EXPECT_DEATH(hv_idmap_put(m2, &null_id, &nw), "Assertion failed");
    hv_idmap_deinit(m2);
    hv_idmap_deinit(m);
}

}  // namespace

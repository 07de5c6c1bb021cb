/*
 * Tests the 16-byte ids and what is derived from them: comparison, locally made ids, inode numbers
 * and data paths, and also the text form of SHA-512 digests and name copying. In a local id the
 * low eight bytes hold the inode number and the high eight a mark. The host is little-endian, so
 * the marks read backwards in the byte comparisons.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hv_datafs_common.h"
#include "hv_id.h"
#include "hv_testutil.h"

namespace {

using hvtest::id_from_text;

std::string text(const cfs_id_t &id)
{
    // 36 characters of text and the terminator. The returned string is built before buf goes away.
    char buf[37];
    return hv_cfs_id_tostr(&id, buf);
}

TEST(CfsId, CompareNullAndCopy)
{
    cfs_id_t null1{}, null2{};
    cfs_id_t a = id_from_text("00000000-0000-0000-0000-000000000001");
    cfs_id_t b = id_from_text("00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(hv_cfs_id_compare(&null1, &null2), 0);
    // A null (all-zero) id against another one gives 1 in both orders, so the result is no sort
    // order where null ids can occur.
    EXPECT_EQ(hv_cfs_id_compare(&null1, &a), 1);
    EXPECT_EQ(hv_cfs_id_compare(&a, &null1), 1);
    EXPECT_LT(hv_cfs_id_compare(&a, &b), 0);
    EXPECT_GT(hv_cfs_id_compare(&b, &a), 0);
    EXPECT_EQ(hv_cfs_id_compare(&a, &a), 0);

    cfs_id_t c = a;
    EXPECT_EQ(hv_cfs_id_copy(nullptr, &b), nullptr);
    // A null source leaves the destination as it was, which the next comparison confirms.
    EXPECT_EQ(hv_cfs_id_copy(&c, nullptr), &c);
    EXPECT_EQ(hv_cfs_id_compare(&c, &a), 0);
    hv_cfs_id_copy(&c, &b);
    EXPECT_EQ(hv_cfs_id_compare(&c, &b), 0);
    hv_cfs_id_copy(&c, &c);  // overlap is allowed
    EXPECT_EQ(hv_cfs_id_compare(&c, &b), 0);
}

TEST(CfsId, LocalIdentifiers)
{
    cfs_id_t id;
    hv_cfs_create_local_id(&id, 0x1122334455667788ULL);
    EXPECT_EQ(memcmp(id.id + 8, "DILERVOH", 8), 0);
    EXPECT_EQ(id.id[0], 0x88);
    EXPECT_EQ(hv_id2ino(&id), 0x1122334455667788ULL);
    EXPECT_EQ(hv_id2high(&id), HV_LOCAL_ID_MARK);
    EXPECT_TRUE(hv_cfs_id_is_local(&id));
    EXPECT_FALSE(hv_cfs_id_is_smbhigh(&id));

    // Journal-stamped: the mark keeps its first six letters.
    hv_cfs_create_local_id_v2(&id, 5, 65537);
    // 65537 is 0x10001 and only its low 16 bits are kept, so the stamp is 1. It replaces the last
    // two letters of the mark, which is why the id no longer counts as local.
    EXPECT_EQ(hv_id2high(&id) & 0xffff, 1u);
    EXPECT_EQ(hv_id2high(&id) >> 16, HV_LOCAL_ID_MARK >> 16);
    EXPECT_FALSE(hv_cfs_id_is_local(&id));
    hv_cfs_create_local_id_v2(&id, 5, 0x4944 + 65536);  // "ID" itself: recognised
    EXPECT_TRUE(hv_cfs_id_is_local(&id));

    hv_smb_create_local_id_v2(&id, 9, 65537);
    EXPECT_FALSE(hv_cfs_id_is_local(&id));
    EXPECT_TRUE(hv_cfs_id_is_smbhigh(&id));
    // The stamp takes bytes 8 and 9, so the fixed letters are compared from byte 10.
    EXPECT_EQ(memcmp(id.id + 10, "E--BMS", 6), 0);

    // Without a previous id the high half is the plain SMB mark; with one, it is the previous high
    // half plus one.
    hv_smb_create_local_id_v3(&id, 9, nullptr);
    EXPECT_EQ(memcmp(id.id + 8, "DIE--BMS", 8), 0);
    EXPECT_TRUE(hv_cfs_id_is_local(&id));
    cfs_id_t next;
    hv_smb_create_local_id_v3(&next, 10, &id);
    EXPECT_EQ(hv_id2high(&next), HV_SMB_ID_MARK + 1);
    EXPECT_EQ(hv_id2ino(&next), 10u);
    cfs_id_t top;
    // An all-ones high half, to show that the increment wraps to 0.
    hv_cfs_id_fill(&top, ~0ULL, 1);
    hv_smb_create_local_id_v3(&next, 10, &top);
    EXPECT_EQ(hv_id2high(&next), 0u);

    cfs_id_t pre;
    hv_cfs_id_fill(&pre, HV_PRESEED_MARK, 3);
    EXPECT_EQ(memcmp(pre.id + 8, "-DEESERP", 8), 0);
    EXPECT_TRUE(hv_etag_is_preseed_pyqa(&pre));
    EXPECT_FALSE(hv_etag_is_preseed_pyqa(&id));
}

TEST(CfsId, InodeOfCloudIdentifiers)
{
    cfs_id_t root = id_from_text("0a1b2c3d-0000-4000-8000-000000000001");
    cfs_id_t other = id_from_text("11111111-2222-3333-4444-555555555555");
    // The root id gets the fixed inode number 2; others get the first eight bytes of the MD5 of
    // their id.
    EXPECT_EQ(hv_id2ino_v2(&root, &root), 2u);
    unsigned char md[16];
    ov_md5(other.id, 16, md);
    ov_u64 want;
    memcpy(&want, md, 8);  // little-endian host
    EXPECT_EQ(hv_id2ino_v2(&other, &root), want);
    EXPECT_EQ(hv_id2ino_v2(&other, nullptr), want);
    // With no root given, even the root id is hashed.
    EXPECT_NE(hv_id2ino_v2(&root, nullptr), 2u);
}

TEST(DataPath, Layouts)
{
    cfs_id_t gid = id_from_text("0a1b2c3d-0000-4000-8000-000000000001");
    cfs_id_t eid = id_from_text("11111111-2222-3333-4444-555555555555");
    char p[HV_DATAPATH_BUFSZ];
    EXPECT_STREQ(
        hv_datapath(p, &gid, &eid),
        "0a/1b/2c/0a1b2c3d-0000-4000-8000-000000000001.11111111-2222-3333-4444-555555555555");
    // 9 for the three directories with their slashes, 36 for each id and 1 for the dot.
    EXPECT_EQ(strlen(p), 82u);
    EXPECT_STREQ(hv_datapath(p, &gid, nullptr), "0a/1b/2c/0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(strlen(p), 45u);
    char leaf[9];
    EXPECT_STREQ(hv_datapath_leafdir(leaf, &gid), "0a/1b/2c");
    // Without a second id the string variant stops after the directories and keeps the slash,
    // while hv_datapath above still appends the first id.
    EXPECT_STREQ(hv_datapath_str(p, text(gid).c_str(), nullptr), "0a/1b/2c/");
    EXPECT_STREQ(
        hv_datapath_str(p, text(gid).c_str(), text(eid).c_str()),
        "0a/1b/2c/0a1b2c3d-0000-4000-8000-000000000001.11111111-2222-3333-4444-555555555555");
}

TEST(Sha512, TextForm)
{
    hv_sha512_t zero{};
    char buf[HV_SHA512_STRLEN + 1];
    EXPECT_EQ(std::string(hv_sha512_tostr(&zero, buf)), std::string(128, '0'));
    hv_sha512_t d, copy;
    // Hashes a well-known test vector and prints the copy, so hv_copy_sha512 is checked along with
    // the text form.
    ov_sha512("abc", 3, d.sha);
    hv_copy_sha512(&copy, &d);
    EXPECT_EQ(std::string(hv_sha512_tostr(&copy, buf)),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(CfsName, Copy)
{
    char buf[16];
    EXPECT_STREQ(hv_cfs_name_copy(buf, "name"), "name");
    EXPECT_EQ(hv_cfs_name_copy(nullptr, "x"), nullptr);
}

}  // namespace

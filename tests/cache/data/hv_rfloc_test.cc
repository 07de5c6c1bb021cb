/*
 * Checks the table that maps a group and entry id to a location, a transaction id and a reference
 * count. The fixture creates the table inside a new context and must take it down before that
 * context is freed. Tests change entries by adding, updating, rekeying and removing them, and read
 * each result back through info(). Two tests need no table: one maps move records to locations,
 * the other shows how lookups behave without a table.
 */
#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_rfloc.h"

namespace {

cfs_id_t id(ov_u8 b)
{
    cfs_id_t x{};
    x.id[0] = b;
    // Keeps the id from being all zero whatever b is.
    x.id[15] = 1;
    return x;
}

class Rfloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hv_ctx_alloc());
        ASSERT_EQ(hv_rfloc_init(), 0);
    }
    void TearDown() override
    {
        hv_rfloc_deinit();
        // The pointer must be cleared, because a null table is what later lookups test for; it is
        // read here while the context still exists.
        EXPECT_EQ(hv_gctx->hvt_rflh, nullptr);
        hv_ctx_free();
    }
    struct Info {
        int rc;
        ov_u64 txid;
        ov_u32 refcnt;
        int loc;
    };
    Info info(const cfs_id_t &g, const cfs_id_t &e)
    {
        // The 99s are placeholders: any that survive the call show that the output was not
        // written.
        Info i{0, 99, 99, 99};
        i.rc = hv_rfloc_getinfo(&g, &e, &i.txid, &i.refcnt, &i.loc);
        return i;
    }
    cfs_id_t g = id(1), e = id(2), g2 = id(3), e2 = id(4);
};

TEST_F(Rfloc, AddTwiceCountsAndRemoveTwiceEmpties)
{
    ASSERT_EQ(hv_rfloc_add(&g, &e, HV_RFLOC_TRANSIENT, 10, __FILE__, __LINE__), 0);
    // A second add only raises the count; its location and transaction id are ignored.
    ASSERT_EQ(hv_rfloc_add(&g, &e, HV_RFLOC_DCFS, 11, __FILE__, __LINE__), 0);
    Info i = info(g, e);
    EXPECT_EQ(i.rc, 0);
    EXPECT_EQ(i.refcnt, 2u);
    EXPECT_EQ(i.loc, HV_RFLOC_TRANSIENT);  // the first location stays
    EXPECT_EQ(i.txid, 10u);
    EXPECT_EQ(hv_rfloc_remove(&g, &e, __FILE__, __LINE__), 0);
    EXPECT_EQ(info(g, e).refcnt, 1u);
    EXPECT_EQ(hv_rfloc_remove(&g, &e, __FILE__, __LINE__), 0);
    EXPECT_EQ(hv_rfloc_getloc(&g, &e), HV_RFLOC_INVALID);
    Info gone = info(g, e);
    EXPECT_EQ(gone.rc, -1);
    EXPECT_EQ(gone.refcnt, 99u);  // outputs left alone
    // Removing an absent entry is no error.
    EXPECT_EQ(hv_rfloc_remove(&g, &e, __FILE__, __LINE__), 0);
}

TEST_F(Rfloc, UpdateValueAndKeys)
{
    ASSERT_EQ(hv_rfloc_add(&g, &e, HV_RFLOC_TRANSIENT, 10, __FILE__, __LINE__), 0);
    hv_rfloc_t dcfs = HV_RFLOC_DCFS;
    // A null argument leaves that part of the entry unchanged.
    ASSERT_EQ(hv_rfloc_updt_val(&g, &e, &dcfs, nullptr, nullptr, __FILE__, __LINE__), 0);
    Info i = info(g, e);
    EXPECT_EQ(i.loc, HV_RFLOC_DCFS);
    EXPECT_EQ(i.refcnt, 1u);
    EXPECT_EQ(i.txid, 10u);
    bool ref = true;
    ov_u64 tx = 20;
    // True adds one reference to the count, here from 1 to 2, and does not set it.
    ASSERT_EQ(hv_rfloc_updt_val(&g, &e, nullptr, &ref, &tx, __FILE__, __LINE__), 0);
    i = info(g, e);
    EXPECT_EQ(i.refcnt, 2u);
    EXPECT_EQ(i.txid, 20u);
    EXPECT_EQ(hv_rfloc_updt_val(&g2, &e2, &dcfs, &ref, &tx, __FILE__, __LINE__), 0);
    EXPECT_EQ(info(g2, e2).rc, -1);  // absent stays absent

    EXPECT_EQ(hv_rfloc_updt_key(&g, &e, &g, &e, __FILE__, __LINE__), 0);
    // Rekeying an absent entry succeeds without creating the target.
    EXPECT_EQ(hv_rfloc_updt_key(&g2, &e2, &g, &e2, __FILE__, __LINE__), 0);
    EXPECT_EQ(info(g, e2).rc, -1);
    // The entry moves with its count and location, and nothing remains under the old ids.
    ASSERT_EQ(hv_rfloc_updt_key(&g, &e, &g2, &e2, __FILE__, __LINE__), 0);
    EXPECT_EQ(info(g, e).rc, -1);
    i = info(g2, e2);
    EXPECT_EQ(i.refcnt, 2u);
    EXPECT_EQ(i.loc, HV_RFLOC_DCFS);

    hv_rfloc_t lns = HV_RFLOC_LNS;
    ASSERT_EQ(
        hv_rfloc_updt_key_and_val(&g2, &e2, &g, &e, &lns, nullptr, nullptr, __FILE__, __LINE__), 0);
    i = info(g, e);
    EXPECT_EQ(i.loc, HV_RFLOC_LNS);
    EXPECT_EQ(i.refcnt, 2u);
    EXPECT_EQ(info(g2, e2).rc, -1);
    // Unchanged identifiers change nothing, not even the value.
    hv_rfloc_t sns = HV_RFLOC_SNS;
    ASSERT_EQ(hv_rfloc_updt_key_and_val(&g, &e, &g, &e, &sns, nullptr, nullptr, __FILE__, __LINE__),
              0);
    EXPECT_EQ(info(g, e).loc, HV_RFLOC_LNS);
}

TEST(RflocMimo, LocationOfAMoveRecord)
{
    // Only state 3 looks at ctyp: 1 gives BLKFS, 2 and 3 give DCFS. The flag 0x400000 overrides
    // both and gives LNS.
    struct Case {
        ov_u32 state, ctyp, flags;
        hv_rfloc_t want;
    } cases[] = {
        {1, 3, 0, HV_RFLOC_TRANSIENT},  {2, 3, 0, HV_RFLOC_TRANSIENT},
        {4, 3, 0, HV_RFLOC_TRANSIENT},  {3, 1, 0, HV_RFLOC_BLKFS},
        {3, 2, 0, HV_RFLOC_DCFS},       {3, 3, 0, HV_RFLOC_DCFS},
        {5, 3, 0, HV_RFLOC_LNS},        {6, 3, 0, HV_RFLOC_SNS},
        {1, 3, 0x400000, HV_RFLOC_LNS}, {3, 1, 0x400000, HV_RFLOC_LNS},
    };
    for (const auto &c : cases) {
        hv_mimo_t m{};
        m.m_flags = c.flags;
        m.m_state = c.state;
        m.m_ctyp = c.ctyp;
        EXPECT_EQ(hv_rfloc_get_loc_from_mimo(&m), c.want) << c.state << "/" << c.ctyp;
    }
    hv_mimo_t bad{};
    // State 7 has no location, so the lookup aborts. The death test runs it in a child process,
    // and this one survives.
    bad.m_state = 7;
    bad.m_ctyp = 3;
    EXPECT_DEATH(hv_rfloc_get_loc_from_mimo(&bad), "Assertion failed");
}

TEST(RflocNoTable, CommandLineModeHasNone)
{
    ASSERT_TRUE(hv_ctx_alloc());
    cfs_id_t g{}, e{};
    // The context is allocated without hv_rfloc_init, so there is no table and the lookup must
    // answer INVALID instead of failing.
    EXPECT_EQ(hv_rfloc_getloc(&g, &e), HV_RFLOC_INVALID);
    hv_rfloc_deinit();  // finds no table and does nothing
    hv_ctx_free();
}

}  // namespace

// Pin criteria and limits, the session limits from the hybrid service, and
// the pinned-folder list with its merge: no engine needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv_logcapture.h"
#include "hv_pin.h"

namespace {

// Builds a criteria set from plain extension strings, running them through the same parser and
// validator as the tests below. A size bound left at 0 sets no limit: with max 0 a file of 1<<40
// bytes still passes. The checks here are EXPECT, since gtest's ASSERT macros return without a
// value and cannot be used in a function that returns one.
hv_pincrit_t crit(std::vector<const char *> inc, std::vector<const char *> exc, ov_u64 min = 0,
                  ov_u64 max = 0)
{
    hv_pincrit_t c{};
    for (const char *e : inc)
        EXPECT_EQ(hv_pin_make_pattern(&c.pc_ipatlist.ppl_list[c.pc_ipatlist.ppl_len++], e), 0);
    for (const char *e : exc)
        EXPECT_EQ(hv_pin_make_pattern(&c.pc_epatlist.ppl_list[c.pc_epatlist.ppl_len++], e), 0);
    c.pc_minsz = min;
    c.pc_maxsz = max;
    hv_pin_validate_patlist(c.pc_ipatlist.ppl_list, c.pc_ipatlist.ppl_len);
    hv_pin_validate_patlist(c.pc_epatlist.ppl_list, c.pc_epatlist.ppl_len);
    return c;
}

TEST(PinCriteria, Judgement)
{
    // Row order follows no rule, but the codes show the order of the checks: 1 for an excluded
    // name, 2 for one the include list does not match, 3 for below the minimum, 4 for above the
    // maximum. "x.iso" with size 1 and minimum 100 breaks two rules and must report 1, not 3. Both
    // size bounds are inclusive, so 100 meets a minimum of 100 and 10 meets a maximum of 10.
    struct Case {
        const char *what;
        hv_pincrit_t c;
        const char *name;
        ov_u64 size;
        int want;  // 0 passes, else the reject code
    } cases[] = {
        {"exclude wins over include", crit({".tmp"}, {".tmp"}), "a.tmp", 1, 1},
        {"include matches", crit({".pdf"}, {}), "report.pdf", 1, 0},
        {"case counts", crit({".pdf"}, {}), "report.PDF", 1, 2},
        {"no dot", crit({".pdf"}, {}), "pdf", 1, 2},
        {"last extension only", crit({".pdf"}, {}), "report.pdf.bak", 1, 2},
        {".tar.gz stands for .gz", crit({".tar.gz"}, {}), "x.gz", 1, 0},
        {"readme with an include list", crit({".doc"}, {}), "readme", 1, 2},
        {"readme without include list", crit({}, {}), "readme", 1, 0},
        {"minimum met", crit({}, {}, 100), "a", 100, 0},
        {"below minimum", crit({}, {}, 100), "a", 99, 3},
        {"no maximum", crit({}, {}, 0, 0), "a", 1ULL << 40, 0},
        {"maximum met", crit({}, {}, 0, 10), "a", 10, 0},
        {"above maximum", crit({}, {}, 0, 10), "a", 11, 4},
        {"excluded before size", crit({}, {".iso"}, 100), "x.iso", 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Starts at -1, which is no reject code, so a write on the passing path would show up.
        int rej = -1;
        const bool ok = hv_pin_check_crit(&k.c, k.name, k.size, &rej);
        EXPECT_EQ(ok, k.want == 0);
        EXPECT_EQ(rej, k.want == 0 ? -1 : k.want);  // untouched when the file passes
    }
}

TEST(PinCriteria, PatternsMustBeExtensions)
{
    hv_ppat_t p;
    EXPECT_EQ(hv_pin_make_pattern(&p, ""), EINVAL);
    EXPECT_EQ(hv_pin_make_pattern(&p, "pdf"), EINVAL);
    EXPECT_EQ(hv_pin_make_pattern(&p, "."), EINVAL);
    // A dot followed by 40 letters starts like a proper extension, so here it is the length of 41
    // characters that must be refused.
    EXPECT_EQ(hv_pin_make_pattern(&p, std::string(40, 'x').insert(0, ".").c_str()), EINVAL);
    // The pattern is filled by hand because hv_pin_make_pattern refuses "pdf", and the validator
    // has to be reached with a missing dot. The regex quotes the text of the failing assertion, so
    // rewording that expression breaks this test.
    p = {};
    strcpy(p.ppat_reg, "pdf");
    p.ppat_len = 3;
    p.ppat_typ = HV_PIN_PATTERN_END;
    EXPECT_DEATH(hv_pin_validate_patlist(&p, 1),
                 "strchr\\(pattern->ppat_reg, '.'\\) == pattern->ppat_reg");
}

TEST(PinCriteria, Limits)
{
    hv_pflimits_t lim{};
    lim.pfl_nfile = 10000;
    lim.pfl_datasz = 1000;
    // Both limits are exclusive: 9999 files pass and 10000 do not. The extra bytes count towards
    // the size, so 600+399=999 fits under 1000 while 600+400=1000 does not.
    struct Case {
        ov_u64 nfile, datasz, extra;
        bool want;
    } cases[] = {
        {9999, 0, 0, true},  {10000, 0, 0, false}, {0, 600, 400, false},
        {0, 600, 399, true}, {0, 999, 0, true},    {0, 1000, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.nfile << " files " << k.datasz << "+" << k.extra);
        // A fresh zeroed state for each row, because the counters are filled by adding and would
        // otherwise carry over.
        hv_pwstat_t st{};
        hv_pws_add(st.pws_nfile, k.nfile);
        hv_pws_add(st.pws_datasz, k.datasz);
        EXPECT_EQ(hv_pin_pwstat_in_limits_of(&lim, &st, k.extra), k.want);
    }
}

TEST(PinLimits, FromTheHybridService)
{
    hvtest::LogCapture log;
    hv_pfconfig_t *pfc = hv_pin_alloc_pfconfig(1);
    ASSERT_NE(pfc, nullptr);
    // The id and the data size stay zero, so this set is rejected as a whole: even the 5 files
    // given are replaced by the default 10000. The default size of 53687091200 bytes is 50 GiB,
    // and the defaults bring a non-null id of their own.
    hv_pflimits_t none{};
    none.pfl_nfile = 5;
    none.pfl_nfolder = 25;
    hv_pin_set_pflimits(pfc, &none);
    EXPECT_EQ(pfc->pfc_limits.pfl_nfile, 10000u);
    EXPECT_EQ(pfc->pfc_limits.pfl_datasz, 53687091200ULL);
    EXPECT_EQ(pfc->pfc_limits.pfl_nfolder, 10u);
    EXPECT_FALSE(ov_uuid_is_null(pfc->pfc_limits.pfl_cid.id));
    EXPECT_EQ(log.count("Failed to get valid constraints from ohs, resorting to defaults"), 1u);

    // With an id and all three limits filled in, the file count and size are taken as given and
    // only the folder count is cut, from 25 to 10. The message count of 1 covers both calls so
    // far, so falling back to defaults must not log the folder message.
    hv_pflimits_t given{};
    hv_cfs_id_fill(&given.pfl_cid, 1, 2);
    given.pfl_nfile = 7;
    given.pfl_datasz = 700;
    given.pfl_nfolder = 25;
    hv_pin_set_pflimits(pfc, &given);
    EXPECT_EQ(pfc->pfc_limits.pfl_nfile, 7u);
    EXPECT_EQ(pfc->pfc_limits.pfl_datasz, 700u);
    EXPECT_EQ(pfc->pfc_limits.pfl_nfolder, 10u);
    EXPECT_EQ(log.count("Preseeding 25 number of folders not supported, Limiting it to 10"), 1u);
    // A folder count under ten also ends up as 10, but silently: the total stays at the 1 logged
    // by the call before.
    given.pfl_nfolder = 3;
    hv_pin_set_pflimits(pfc, &given);
    EXPECT_EQ(pfc->pfc_limits.pfl_nfolder, 10u);
    EXPECT_EQ(log.count("Limiting it to"), 1u);
    hv_pin_free_pfconfig(pfc);
}

// ---- the list and the merge -----------------------------------------------------

cfs_id_t fid(int n)
{
    // Equal numbers give equal ids, which lets the tables below name folders by small integers.
    // The non-zero first part keeps these ids distinct from the null id that marks an erased or
    // taken-over entry.
    cfs_id_t id;
    hv_cfs_id_fill(&id, 0x5050, (ov_u64)n);
    return id;
}

// Keeps the folders in the order given. The caller releases the result with hv_pin_free_pfconfig.
hv_pfconfig_t *config(std::vector<int> folders)
{
    hv_pfconfig_t *pfc = hv_pin_alloc_pfconfig((int)folders.size());
    for (size_t i = 0; i < folders.size(); i++)
        pfc->pfc_flist[i].pf_fid = fid(folders[i]);
    pfc->pfc_typ = 1;
    hv_cfs_id_fill(&pfc->pfc_etag, 0xe7a9, 1);
    return pfc;
}

struct Stored {
    int folder;
    ov_u64 pseq;
    ov_u8 status;
};

// Stands in for a list saved by an earlier run, with sequence and status chosen per entry. The
// list is allocated for exactly the number of entries inserted, and the caller releases it with
// hv_pin_pflc_deinit.
hv_pflc_t *stored(std::vector<Stored> ents)
{
    hv_pflc_t *lc = hv_pin_pflc_alloc((ov_s32)ents.size());
    for (const Stored &s : ents) {
        hv_sbpflist_ent_t e{};
        e.pfle_id = fid(s.folder);
        e.pfle_pseq = s.pseq;
        e.pfle_ptyp = 1;
        e.pfle_status = s.status;
        hv_pin_pflc_insert_entry(lc, &e);
    }
    return lc;
}

TEST(PinList, FromConfiguration)
{
    hv_pfconfig_t *pfc = config({4, 2, 9});
    // Wider than one byte on purpose: the entries must carry only the low byte, so 0x102 becomes
    // 2.
    pfc->pfc_typ = 0x102;
    hv_pflc_t *lc = nullptr;
    ASSERT_EQ(hv_pin_pflc_from_pfconfig(pfc, &lc, 7), 0);
    ASSERT_EQ(lc->plc_nent, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(hv_cfs_id_compare(&lc->plc_entries[i].pfle_id, &pfc->pfc_flist[i].pf_fid), 0);
        EXPECT_EQ(lc->plc_entries[i].pfle_pseq, 7u);
        EXPECT_EQ(lc->plc_entries[i].pfle_ptyp, 2);
        EXPECT_EQ(lc->plc_entries[i].pfle_status, HV_PIN_INIT);
    }
    hv_pin_pflc_deinit(lc);
    hv_pin_free_pfconfig(pfc);
}

TEST(PinList, Merge)
{
    const int C = HV_PIN_COMPLETED, P = HV_PIN_PARTIAL, D = HV_PIN_DF_PROGRESS;
    // Folders already stored come first and new ones last, whatever the configuration says: stored
    // {1} with configured {5, 1} gives {1, 5}. In the first row folder 1 with sequence 6 goes
    // ahead of folder 3 with the older 5, and new folder 2 follows. The flag is expected when
    // stored sequences differ or an entry is still in progress; a mix of completed and partial, a
    // removed folder or a new one does not raise it.
    struct Case {
        const char *what;
        std::vector<Stored> st;
        std::vector<int> cfg;
        bool flag;
        std::vector<int> order;
    } cases[] = {
        {"stale first entry", {{3, 5, C}, {1, 6, C}}, {1, 3, 2}, true, {1, 3, 2}},
        {"all completed", {{1, 6, C}, {2, 6, P}}, {2, 1}, false, {1, 2}},
        {"interrupted walk", {{1, 6, C}, {2, 6, D}}, {1, 2}, true, {1, 2}},
        {"removed folder dropped", {{1, 6, C}, {2, 6, C}}, {2}, false, {2}},
        {"new folder last, no flag", {{1, 6, C}}, {5, 1}, false, {1, 5}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hv_pfconfig_t *pfc = config(k.cfg);
        hv_pflc_t *st = stored(k.st);
        hv_pflc_t *fresh = nullptr;
        // Sequence 7 is above every stored one (5 and 6), so the checks below can tell that merged
        // entries were renumbered.
        ASSERT_EQ(hv_pin_pflc_from_pfconfig(pfc, &fresh, 7), 0);
        bool flag = false;
        hv_pflc_t *m = hv_pin_pflc_diff(pfc, st, fresh, 7, &flag);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(flag, k.flag);
        // Must be an ASSERT, since the loop below indexes the merged list by the expected length.
        ASSERT_EQ(m->plc_nent, (int)k.order.size());
        for (size_t i = 0; i < k.order.size(); i++) {
            const cfs_id_t want = fid(k.order[i]);
            EXPECT_EQ(hv_cfs_id_compare(&m->plc_entries[i].pfle_id, &want), 0) << i;
            // Holds for stored folders as well: an earlier completed or partial status is not
            // carried into the new round.
            EXPECT_EQ(m->plc_entries[i].pfle_status, HV_PIN_INIT);
            EXPECT_EQ(m->plc_entries[i].pfle_pseq, 7u);
        }
        for (int i = 0; i < fresh->plc_nent; i++)  // taken over
            EXPECT_TRUE(ov_uuid_is_null(fresh->plc_entries[i].pfle_id.id));
        // The merge empties the entries of the fresh list but does not free the list, so all three
        // lists and the configuration are released separately.
        hv_pin_pflc_deinit(m);
        hv_pin_pflc_deinit(fresh);
        hv_pin_pflc_deinit(st);
        hv_pin_free_pfconfig(pfc);
    }
}

TEST(PinList, EraseZeroesEveryEntryOfTheId)
{
    // Folder 1 appears twice with different statuses, while the key below sets only the id, so
    // matching must go by id alone and must not stop at the first hit.
    hv_pflc_t *lc = stored({{1, 3, 1}, {2, 3, 1}, {1, 3, 4}});
    hv_sbpflist_ent_t e{};
    e.pfle_id = fid(1);
    hv_pin_pflc_erase_entry(lc, &e);
    // Erasing zeroes slots in place without closing the gap: the count stays 3 and folder 2 keeps
    // index 1.
    EXPECT_EQ(lc->plc_nent, 3);
    EXPECT_TRUE(ov_uuid_is_null(lc->plc_entries[0].pfle_id.id));
    EXPECT_EQ(lc->plc_entries[0].pfle_status, 0);
    EXPECT_TRUE(ov_uuid_is_null(lc->plc_entries[2].pfle_id.id));
    const cfs_id_t two = fid(2);
    EXPECT_EQ(hv_cfs_id_compare(&lc->plc_entries[1].pfle_id, &two), 0);
    // Erasing through an entry of the list itself.
    hv_pin_pflc_erase_entry(lc, &lc->plc_entries[1]);
    EXPECT_TRUE(ov_uuid_is_null(lc->plc_entries[1].pfle_id.id));
    hv_pin_pflc_deinit(lc);
}

}  // namespace

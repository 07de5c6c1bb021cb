// Which files of a pinned root's subtree a session caches: the root's
// exclude and include lists of extensions and its size bounds, and the
// session's limits on files and bytes per root.
#include <cstring>

#include "hv_cffl.h"
#include "hv_pin.h"
#include "ov_logging_common.h"

// Decides whether a walk may cache a file, from the file's name and size and from the walk's
// counters. hv_pin_check_crit tries the exclude list, the include list and then the size bounds,
// and the first test that fails sets the reject code; the limits are a separate question. Patterns
// compare only what follows the last dot on both sides, so a name without a dot matches none. The
// calls that take no explicit criteria or limits read the context's current configuration and need
// one to be set.
bool hv_pin_pattern_match(const char *name, const hv_ppat_t *pattern)
{
    OV_ASSERT(pattern->ppat_typ == HV_PIN_PATTERN_END);
    const char *dot = strrchr(name, '.');
    if (!dot)
        return false;
    // Only the last extension counts, so ".tar.gz" stands for ".gz".
    const char *pdot = strrchr(pattern->ppat_reg, '.');
    if (!pdot)
        return false;
    return strcmp(dot + 1, pdot + 1) == 0;
}

void hv_pin_validate_patlist(const hv_ppat_t *first, ov_u32 n)
{
    for (ov_u32 i = 0; i < n; i++) {
        const hv_ppat_t *pattern = &first[i];
        OV_ASSERT((pattern->ppat_reg[0] != 0));
        OV_ASSERT((strlen(pattern->ppat_reg) == pattern->ppat_len));
        OV_ASSERT((strchr(pattern->ppat_reg, '.') == pattern->ppat_reg));
        OV_ASSERT((pattern->ppat_typ == HV_PIN_PATTERN_END));
    }
}

int hv_pin_make_pattern(hv_ppat_t *pattern, const char *ext)
{
    const ov_size n = strlen(ext);
    // A lone dot is refused, and ".c" with its two characters is the shortest text accepted. The
    // upper bound leaves a byte for the terminator, which the memset supplies.
    if (n < 2 || n >= sizeof(pattern->ppat_reg) || ext[0] != '.')
        return EINVAL;
    memset(pattern, 0, sizeof(*pattern));
    memcpy(pattern->ppat_reg, ext, n);
    pattern->ppat_len = n;
    pattern->ppat_typ = HV_PIN_PATTERN_END;
    return 0;
}

bool hv_pin_check_crit(const hv_pincrit_t *crit, const char *name, ov_u64 size, int *rejcode)
{
    // Exclusion comes first, so a name on both lists is rejected. *rejcode is written only on
    // rejection.
    const hv_ppatlist_t &ex = crit->pc_epatlist;
    for (ov_u32 i = 0; i < ex.ppl_len && i < HV_PIN_NPATTERNS; i++) {
        OV_DEBUG(2, "Checking exclude list pattern %s", ex.ppl_list[i].ppat_reg);
        if (hv_pin_pattern_match(name, &ex.ppl_list[i])) {
            *rejcode = HV_PIN_REJ_EXCLUDED;
            return false;
        }
    }
    const hv_ppatlist_t &in = crit->pc_ipatlist;
    bool included = in.ppl_len == 0;
    for (ov_u32 i = 0; i < in.ppl_len && i < HV_PIN_NPATTERNS; i++) {
        OV_DEBUG(2, "Checking include list pattern %s", in.ppl_list[i].ppat_reg);
        if (hv_pin_pattern_match(name, &in.ppl_list[i])) {
            included = true;
            break;
        }
    }
    if (!included) {
        *rejcode = HV_PIN_REJ_NOT_INCLUDED;
        return false;
    }
    // A bound of 0 means no bound, and both ends are inclusive: with pc_minsz 100, a file of 100
    // bytes passes and one of 99 does not.
    if (crit->pc_minsz != 0 && size < crit->pc_minsz) {
        *rejcode = HV_PIN_REJ_TOO_SMALL;
        return false;
    }
    if (crit->pc_maxsz != 0 && size > crit->pc_maxsz) {
        *rejcode = HV_PIN_REJ_TOO_LARGE;
        return false;
    }
    return true;
}

bool hv_pin_check_criteria(const struct cfs_path *cfp, int idx, int *rejcode)
{
    const hv_pfconfig_t *pfc = hv_pin_cur_config();
    OV_ASSERT(pfc && idx >= 0 && idx < pfc->pfc_nfolder);
    return hv_pin_check_crit(&pfc->pfc_flist[idx].pf_criteria, cfp->mp_name, cfp->mp_size, rejcode);
}

bool hv_pin_pwstat_in_limits_of(const hv_pflimits_t *lim, const hv_pwstat_t *stat, ov_u64 extra)
{
    // Both tests are strict. With pfl_datasz 100 and 60 bytes counted, 39 more fit but 40 do not.
    return hv_pws_get(stat->pws_nfile) < lim->pfl_nfile &&
           hv_pws_get(stat->pws_datasz) + extra < lim->pfl_datasz;
}

bool hv_pin_pwstat_in_limits(const hv_pwstat_t *stat, ov_u64 extra)
{
    const hv_pfconfig_t *pfc = hv_pin_cur_config();
    OV_ASSERT(pfc);
    return hv_pin_pwstat_in_limits_of(&pfc->pfc_limits, stat, extra);
}

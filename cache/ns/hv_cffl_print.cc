// Diagnostic printers of folder lists, and the small name tables other
// subsystems share: permissions, pin types and states. The printers walk the
// list like every reader, so a corrupt list ends the process here too.
#include <cstdio>

#include "hv_cffl_int.h"
#include "hv_super_api.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

// Indexed directly by the permission value, so the order is fixed. hv_print_permissions checks for
// 1 to 7 by hand, and a name added here needs that bound raised too.
const char *const perm_names[] = {"Invalid",       "Owner/Modify", "Full/RWD", "Editor/RW",
                                  "Viewer/RDONLY", "Viewer Only",  "Nav",      "None"};

// The length is tied to the modulus in hv_pftype2string; both must change together.
const char *const pftype_names[] = {"INVALID", "PINNED", "PRE-SEEDED"};

// States 1, 2 and 3 share one text on purpose of indexing: each state needs its own slot, and
// merging the equal entries would shift every later name.
const char *const pfstate_names[] = {"INVALID",
                                     "HV_PRESEEDING_IN_PROGRESS",
                                     "HV_PRESEEDING_IN_PROGRESS",
                                     "HV_PRESEEDING_IN_PROGRESS",
                                     "HV_PRESEEDING_COMPLETED",
                                     "HV_PRESEEDING_PARTIALLY_COMPLETED",
                                     "HV_PRESEEDING_ABORTED",
                                     "HV_PRESEEDING_FAILED"};

// By value: record times may lie at any address.
long long msec_of(hv_cftime_t t) { return (long long)ov_timespec2msec(&t); }

// Writes into the caller's buffer and returns it, so the call can stand directly as a print
// argument. Text that does not fit in bufsz is cut short.
const char *checksum_text(const cfs_path_t *cfp, char *buf, ov_size bufsz)
{
    char hex[HV_SHA512_STRLEN + 1];
    // The digest is copied out first, so that the converter gets a pointer to an ordinary local
    // and not into the record.
    hv_sha512_t digest = cfp->mp_checksum.ck_sha512;
    snprintf(buf, bufsz, "Checksum:%u-%u-%llu-%s", (unsigned)cfp->mp_checksum.ck_version,
             (unsigned)cfp->mp_checksum.ck_nchunks, (unsigned long long)cfp->mp_checksum.ck_csize,
             hv_sha512_tostr(&digest, hex));
    return buf;
}

void print_time(const char *label, const hv_cftime_t &t)
{
    ov_timespec ts = t;
    char text[80];
    ov_strftime(&ts, text);
    OV_RAW("%s: %lld.%lld (%s)\n", label, (long long)ts.tv_sec, (long long)ts.tv_nsec, text);
}

// The hash table at `off`: one row per entry that lies inside the list.
void print_hash_table(const cfs_cffl_t *cf, ov_u64 off)
{
    // Widened before adding, so the sum of the two counts is taken in 64 bits.
    const ov_u64 n = (ov_u64)cf->cf_dcount + cf->cf_fcount;
    for (ov_u64 i = 0; i < n; i++) {
        ov_u64 at = off + i * HV_CFFL_HASHENT;
        // The order matters: the first test catches an offset that wrapped, the second keeps the
        // unsigned subtraction from wrapping, and the third asks for room for a whole entry. If an
        // entry took 40 bytes, a list of 1000 would allow one at 960 but stop at 961.
        if (at < off || at > cf->cf_size || cf->cf_size - at < HV_CFFL_HASHENT)
            break;
        const auto *h =
            reinterpret_cast<const cfs_cffl_hash_t *>(reinterpret_cast<const char *>(cf) + at);
        OV_RAW("%d\t%d\t%d\t%d\t%d\t", (int)i, (int)h->cfh_hashvalue, (int)h->cfh_next,
               (int)h->cfh_prev, (int)h->cfh_offset);
        for (int b = 0; b < 8; b++)
            printf("%x", h->cfh_sha256[b]);
        printf("\n");
    }
}

// First record, hidden ones included, named exactly `name`.
const cfs_path_t *find_any_exact(const cfs_cffl_t *cf, const char *name)
{
    for (cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp))
        if (strcmp(cfp->mp_name, name) == 0)
            return cfp;
    return nullptr;
}

}  // namespace

const char *hv_print_permissions(ov_u8 perms)
{
    // Zero and anything above 7 give "Invalid"; 7 itself is a real entry, "None".
    return perms >= 1 && perms <= 7 ? perm_names[perms] : perm_names[0];
}

void hv_print_cffl(const cfs_cffl_t *cf, int verbose)
{
    if (!cf)
        return;
    HvCfflName name(cf);
    // Two buffers, because both ids are formatted within a single print call; sharing one would
    // show the same text twice.
    char fid[HV_UUID_STRLEN + 1], rev[HV_UUID_STRLEN + 1];
    OV_RAW("Version:%lld Header-Block-Size:%u Size:%llu Dirs:%d Files:%d Cfp-Offset: %llu "
           "Fht-Offset %llu\n",
           (long long)cf->cf_version, cf->cf_hbsize, (unsigned long long)cf->cf_size,
           (int)cf->cf_dcount, (int)cf->cf_fcount, (unsigned long long)cf->cf_cfpoff,
           (unsigned long long)cf->cf_ihtoff);
    OV_RAW("Name:%s Fid: %-37.37s\tRev: %-37.37s\n", name.text, hv_cfs_id_tostr(&cf->cf_fid, fid),
           hv_cfs_id_tostr(&cf->cf_rev, rev));
    if (cf->cf_version > 2)
        OV_RAW("Etag: %-64.64s \n", cf->cf_etag);
    hv_cftime_t now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    print_time("Current time", now);
    print_time("Last Refresh time", cf->cf_rtime);
    print_time("CFS Create Time", cf->cf_btime);
    print_time("CFS mtime", cf->cf_cmtime);
    OV_RAW("State: %s\n", (cf->cf_flags & HV_CFFL_LOCAL) ? "local" : "cloud");
    OV_RAW("Permission: %s\n", hv_print_permissions(cf->cf_perms));
    if (!verbose)
        return;

    OV_RAW("id/rev\tid\tLast Modified Name\n");
    // The nonzero offset gates both tables: the one right after the header block and the one at
    // cf_ihtoff. Each is printed with as many rows as there are directories and files together.
    if (cf->cf_version == 3 && cf->cf_ihtoff != 0) {
        OV_RAW("count  hashval   next prev cfp_offset\t sha256\n");
        print_hash_table(cf, HV_CFFL_HBSIZE);
        printf("\n");
        print_hash_table(cf, cf->cf_ihtoff);
    }
    OV_RAW("%36.36s %36.36s %4.4s %8.8s %4.4s %8.8s %16.16s %16.16s %s\n", "FID/GID", "Entry ID",
           "Type", "Size", "#VER", "Perms", "Uploaded By", "Last Mod Time", "Name");
    for (cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp)) {
        const bool dir = cfp->mp_flags & HV_CFP_DIR;
        // Starts empty because directories skip the checksum yet still pass this buffer to the
        // print. The 64 extra bytes cover the text before the digest: at most 52 characters with
        // 32-bit version and chunk counts, plus the terminator.
        char ck[HV_SHA512_STRLEN + 64] = "";
        if (!dir)
            checksum_text(cfp, ck, sizeof(ck));
        // The "Entry ID" column is filled from mp_rev, and "Last Mod Time" is a plain millisecond
        // count. The checksum follows the name without a heading of its own.
        OV_RAW("%-36.36s %-36.36s%-4.4s %8llu %4.4d %8.8d %16.16s %lld  %-s%s%s\n",
               hv_cfs_id_tostr(&cfp->mp_id, fid), hv_cfs_id_tostr(&cfp->mp_rev, rev),
               dir ? "DIR" : " ", (unsigned long long)cfp->mp_size, (int)cfp->mp_nrev,
               (int)cfp->mp_perms, cfp->mp_lastuser, msec_of(cfp->mp_cmtime), cfp->mp_name,
               dir ? "" : " ", ck);
    }
}

void hv_print_cffl_finfo(const cfs_cffl_t *cf, const char *name)
{
    if (!cf)
        return;
    const cfs_path_t *cfp = find_any_exact(cf, name);
    if (!cfp)
        return;
    const bool dir = cfp->mp_flags & HV_CFP_DIR;
    char id[HV_UUID_STRLEN + 1], rev[HV_UUID_STRLEN + 1], type[8];
    // Right-aligned in five columns, giving " FILE" or "  DIR". The leading blank is what
    // separates the type from the id printed just before it, which ends without a space.
    snprintf(type, sizeof(type), "%5.4s", dir ? "DIR" : "FILE");
    printf("%-36.36s ", hv_cfs_id_tostr(&cfp->mp_id, id));
    printf("%-36.36s", hv_cfs_id_tostr(&cfp->mp_rev, rev));
    printf("%-5.5s %8llu %4.4d %16.16s %lld %-s\n", type, (unsigned long long)cfp->mp_size,
           (int)cfp->mp_nrev, cfp->mp_lastuser, msec_of(cfp->mp_cmtime), cfp->mp_name);
    if (cf->cf_version == 3)
        printf("Cfp Version: 0x%x Cfp perms = 0x%x\n", cfp->mp_ver, cfp->mp_perms);
    if (!dir) {
        char ck[HV_SHA512_STRLEN + 64];
        printf("%s\n", checksum_text(cfp, ck, sizeof(ck)));
    }
}

void hv_print_cffl_ffinfo(const cfs_cffl_t *cf, const char *name, int id, int details, int type)
{
    if (!cf)
        return;
    const cfs_path_t *cfp = find_any_exact(cf, name);
    if (!cfp)
        return;
    const bool dir = cfp->mp_flags & HV_CFP_DIR;
    // One buffer serves both ids here, since each print finishes before the next conversion
    // overwrites it.
    char text[HV_UUID_STRLEN + 1];
    if (type == 1)
        printf("%5.4s ", dir ? "DIR" : "FILE");
    if (id == 1)
        printf("%-36.36s ", hv_cfs_id_tostr(&cfp->mp_id, text));
    // The switches count only when exactly 1. Directories have no details printed, even when asked
    // for.
    if (details == 1 && !dir) {
        char ck[HV_SHA512_STRLEN + 64];
        printf("%-36.36s", hv_cfs_id_tostr(&cfp->mp_rev, text));
        printf("%8llu ", (unsigned long long)cfp->mp_size);
        printf("%s ", checksum_text(cfp, ck, sizeof(ck)));
    }
    // Printed even if no column was chosen, so a name that is found yields one line and a missing
    // one yields nothing.
    printf("\n");
}

hv_sbpflist_ent_t *hv_get_next_pfent(hv_sbpflist_ent_t *list, hv_sbpflist_ent_t *cur)
{
    // A null cur starts the walk. There is no end test, so the caller must stop by its own count
    // of entries.
    return cur ? cur + 1 : list;
}

const char *hv_pftype2string(ov_u32 type) { return pftype_names[type % 3]; }

// The modulus keeps the index inside the table: 8 reads as "INVALID" and 12 the same as 4.
const char *hv_pfstate2string(ov_u32 state) { return pfstate_names[state % 8]; }

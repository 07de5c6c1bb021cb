/*
 * Builds a cloud log in memory from a counter, then saves it. Each turn derives one operation's
 * fields from the counter or constants and appends its three records, until the write offset
 * reaches the target. The file writer relies on the default surplus to pass the end of the circle.
 */
#include "full_clog.h"

namespace fmtbench {

void fill_clog(hvjimage::Journal &j, ov_u64 extra)
{
    using namespace hvjimage;
    // One sector is left out of the circle: a 10-sector journal with extra 3 stops at 9 + 3 = 12
    // sectors.
    const ov_u64 data = j.length() - kSector;
    const ov_u64 stop = data + extra * kSector;
    const cfs_id_t drive = id_from_text("6f1c2a7e-3b44-4d2a-9e51-0c8d7b2f9a10");
    std::string deep = "/Projects/archive";
    while (deep.size() < 5000)
        deep += "/level-" + std::to_string(deep.size());
    for (ov_u64 n = 0; j.loff() < stop; n++) {
        Op o;
        // Listing uploads twice makes them a third of the operations; n = 9 picks index 3, a
        // rename.
        const ov_u32 kinds[] = {HV_LOG_UPLOAD_FILE, HV_LOG_UPLOAD_FILE, HV_LOG_CREATE_DIR,
                                HV_LOG_RENAME_FILE, HV_LOG_DELETE_FILE, HV_LOG_DUPLOAD_FILE};
        o.type = kinds[n % 6];
        o.appname = "Finder";
        o.drvid = drive;
        o.userid = 501;
        o.username = "alice";
        o.optime = {(ov_s64)(1700000000 + n), (ov_s64)(n * 7919 % 1000000000)};
        o.pfid = test_id(0x1000 + n % 97);
        o.gid = test_id(0x200000 + n);
        o.eid = test_id(0x300000 + n);
        o.fid = test_id(0x400000 + n);
        o.size = n * 4096 + 17;
        o.state = 1 + n % 4;
        o.ctyp = 1 + n % 3;
        o.lmodtime = {(ov_s64)(1699999000 + n), 5};
        for (int b = 0; b < 64; b++)
            o.sha512.sha[b] = (ov_u8)(n * 31 + b);
        o.path =
            n % 50 == 49 ? deep : "/Users/alice/Documents/report-" + std::to_string(n) + ".docx";
        if (o.type == HV_LOG_RENAME_FILE) {
            // The next of the 97 parents, so a rename always changes folder: n = 3 moves from
            // 0x1003 to 0x1004.
            o.dpfid = test_id(0x1000 + (n + 1) % 97);
            o.dpath = "/Users/alice/Documents/Archive/report-" + std::to_string(n) + ".docx";
        }
        RecOpt ro;
        ro.otxid = 100000 + n;  // its user-log id
        Placed op = j.add_op(o, ro);
        j.add_pushdone_for(op, o.type, {(ov_s64)(1700000000 + n), 1});
        j.add_done(op, {}, {(ov_s64)(1700000000 + n), 2});
    }
}

int write_full_clog(const std::string &path)
{
    hvjimage::Journal j(HV_JOURNAL_TYPE_CLOG, kFullClogSectors);
    fill_clog(j);
    return j.save(path);
}

}  // namespace fmtbench

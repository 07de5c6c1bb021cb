#include "hv_dan.h"

#include <cstring>

hv_dan_seen hv_dan_last;

int hv_dan_hv_status(const ov_u8 * /*devid*/, int status, int action)
{
    hv_dan_last.count++;
    hv_dan_last.status = status;
    hv_dan_last.action = action;
    return 0;
}

hv_dan_upload_log hv_dan_uploads;

namespace {

void record(hv_dan_upload_event e, const ov_u8 *drvid, const char *path)
{
    e.has_drvid = drvid != nullptr;
    if (drvid)
        memcpy(e.drvid, drvid, sizeof(e.drvid));
    e.path = path ? path : "";
    std::lock_guard<std::mutex> g(hv_dan_uploads.mu);
    hv_dan_uploads.events.push_back(std::move(e));
}

}  // namespace

void hv_dan_fileupload(const ov_u8 *drvid, const char *path, int event, ov_u64 txid)
{
    hv_dan_upload_event e{};
    e.event = event;
    e.txid = txid;
    record(std::move(e), drvid, path);
}

void hv_dan_fupldprogress(const ov_u8 *drvid, const char *path, ov_u64 total, ov_u64 uploaded,
                          int state)
{
    hv_dan_upload_event e{};
    e.progress = true;
    e.event = state;
    e.total = total;
    e.uploaded = uploaded;
    record(std::move(e), drvid, path);
}

hv_dan_conflict_log hv_dan_conflicts;

void hv_dan_cnflct_cpy(const ov_u8 * /*drvid*/, const char *cpath)
{
    std::lock_guard<std::mutex> g(hv_dan_conflicts.mu);
    hv_dan_conflicts.paths.emplace_back(cpath ? cpath : "");
}

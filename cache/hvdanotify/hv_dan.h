// Desktop notifications, as far as the engine core and the push handlers
// send them. Stands in for the notification server until it is built: it
// records the last status notification and every upload event so that they
// can be observed, and sends nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ov_types.h"

typedef enum { HV_DAN_ONLINE = 0, HV_DAN_OFFLINE = 1 } hv_dan_hv_status_t;
typedef enum { HV_DA_NONE = 0, HV_DA_STOP = 1, HV_DA_RESTART = 2 } hv_dan_da_action_t;

int hv_dan_hv_status(const ov_u8 devid[16], int status, int action);

// What the stand-in saw: how many status notifications, and the last one.
struct hv_dan_seen {
    int count;
    int status;
    int action;
};
extern hv_dan_seen hv_dan_last;

// ---- upload notifications ----
// Stand-in until the notification server: each event is recorded in
// hv_dan_uploads, in the order sent, and nothing is sent.

#define HV_DA_NOTIFY_HOVREL_UPLOAD 0
#define HV_DA_NOTIFY_CFS_UPLOAD 1
#define HV_DA_NOTIFY_UPLD_ACTIVE 0
#define HV_DA_NOTIFY_UPLD_FINISHED 1
#define HV_DA_NOTIFY_UPLD_ERROR 2

void hv_dan_fileupload(const ov_u8 *drvid, const char *path, int event, ov_u64 txid);
void hv_dan_fupldprogress(const ov_u8 *drvid, const char *path, ov_u64 total, ov_u64 uploaded,
                          int state);

struct hv_dan_upload_event {
    bool progress;  // false: upload started or done; true: progress
    bool has_drvid;
    ov_u8 drvid[16];
    std::string path;
    int event;  // HV_DA_NOTIFY_*_UPLOAD, or the progress state
    ov_u64 txid;
    ov_u64 total, uploaded;
};

// What the stand-in saw; take() hands the events over and forgets them.
struct hv_dan_upload_log {
    std::mutex mu;
    std::vector<hv_dan_upload_event> events;
    std::vector<hv_dan_upload_event> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::move(events);
    }
};
extern hv_dan_upload_log hv_dan_uploads;

// ---- conflict copies ----
// Stand-in until the notification server: each notice of a conflict copy
// made for a client is recorded in hv_dan_conflicts and nothing is sent.
void hv_dan_cnflct_cpy(const ov_u8 *drvid, const char *cpath);

struct hv_dan_conflict_log {
    std::mutex mu;
    std::vector<std::string> paths;
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::move(paths);
    }
};
extern hv_dan_conflict_log hv_dan_conflicts;

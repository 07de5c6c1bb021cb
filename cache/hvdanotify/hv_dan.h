// Desktop notifications, as far as the engine core sends them. Stands in for
// the notification server until it is built: it records the last status
// notification so the status code can be observed, and sends nothing.
#pragma once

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

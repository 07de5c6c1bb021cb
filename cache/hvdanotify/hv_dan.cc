#include "hv_dan.h"

hv_dan_seen hv_dan_last;

int hv_dan_hv_status(const ov_u8 * /*devid*/, int status, int action)
{
    hv_dan_last.count++;
    hv_dan_last.status = status;
    hv_dan_last.action = action;
    return 0;
}

// The host program's side of the engine: the callbacks through which the
// engine reaches the cloud and the host's own stores. A host installs its
// functions in `hv_host`; every entry it leaves alone is a stub that logs
// "function <name>: Not Implemented" at FATAL and ends the process.
#pragma once

#include "ov_types.h"

struct hv_rcvry_xattr;

typedef struct hv_host_callbacks {
    void (*HvPostAlert_C)(const char *reason, int num, const char *level, int line,
                          const char *file, const char *msg);
    int (*HvIsAllowedTmpFile_C)(const char *canonpath);
    int (*HvGetRcvryXattr)(const char *path, struct hv_rcvry_xattr *xattr);
    int (*HvSetRcvryXattr)(const char *path, struct hv_rcvry_xattr *xattr);
} hv_host_callbacks_t;

extern hv_host_callbacks_t hv_host;

// Puts every entry back to its stub.
void hv_host_reset(void);

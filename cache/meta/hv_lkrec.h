// The engine-wide lists of cloud file-lock records and of records of the
// alternative lock manager. Stands in until the POSIX access, SMB and lock
// manager code is built: it only empties the two list heads of the engine
// context and makes their locks ready, which is what the folder cache's set-up
// and tear-down rely on.
#pragma once

void hv_init_gflh(void);
void hv_init_xlmh(void);

// The engine's callback interface as hvrecover_old provides it. The program
// drives the engine only through paths that need no callback, so every
// callback ends the run with "function <name>: Not Implemented" at FATAL,
// except HvGetRcvryXattr: the data move after an upload reads the recovery
// attribute of a file that still has a second hard link, and the program can
// answer that from the attribute itself.
#pragma once

#include "hv_host.h"

namespace hvrecover {

#define HVRECOVER_DECLARE_CALLBACK(ret, name, args) ret name args;
HV_HOST_CALLBACKS(HVRECOVER_DECLARE_CALLBACK)
#undef HVRECOVER_DECLARE_CALLBACK

// Puts every callback above into the engine's host table.
void InstallHostCallbacks();

}  // namespace hvrecover

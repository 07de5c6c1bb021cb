// The engine's tunables: globals with built-in values that the host may change
// at run time.
#pragma once

#include <atomic>

// Whether folders under the local namespace get in-memory buffers (and so
// whether ".sb-" folder names count as temporary). The host may change it at
// run time, hence atomic.
extern std::atomic<bool> hv_lns_fbuf_enabled;

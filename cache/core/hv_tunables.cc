#include "hv_tunables.h"

std::atomic<bool> hv_lns_fbuf_enabled{true};

#include "hv_smbgen.h"

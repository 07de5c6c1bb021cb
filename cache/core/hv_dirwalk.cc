#include "hv_stwalk.h"

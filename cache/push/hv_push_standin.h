// Stand-ins for what the push frame calls in work still to come. Each one
// answers an error (an errno, or for a push stage the retry code 0x7fff),
// never a success it did not earn:
//   - the push entries of types 2 to 6, replaced by the other kinds'
//     stages: 0x7fff, the transaction stays pending.
#pragma once

#include "hv_logrt.h"

#define HV_PUSH_NOT_BUILT 0x7fff

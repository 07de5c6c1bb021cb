// Stand-in for the reconcile passes' unlink of a transaction's change
// records, which the reconcile work brings (delete this file with it). It
// refuses, so a completion that would drop its records fails instead of
// reporting success with the records still in their folders.
#include <cerrno>

#include "hv_pdapply.h"

int hv_logreplay_mimo_pass5(hv_txn_t *) { return ENOSYS; }

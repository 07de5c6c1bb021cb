// What the reflect operations share: the paths of a record, checked before
// they name anything on disk, and their canonical forms.
#pragma once

#include <cstring>

#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_types.h"

namespace hvreflect {

// The record's bytes as `T` behind its common header, checked to be there.
template <typename T>
const T *rec(const hv_txn_t *t)
{
    return t->tx_loglen >= sizeof(T) ? reinterpret_cast<const T *>(t->tx_logdata) : nullptr;
}

// A path of `len` bytes (its NUL included) at byte `at` of the record: the
// text when it is an absolute path ending at its length with no NUL before
// and no empty, "." or ".." component; else null.
const char *path_at(const hv_txn_t *t, ov_size at, ov_size len);
// The refusal of a record path: ERROR line and EINVAL.
int refuse_path(const char *op, const hv_txn_t *t);
// The path lower-cased into `out` (5000 bytes); false when it does not fit.
bool canon(const char *path, char *out);
const char *base_of(const char *path);
// Debug lines of a folder's link count change.
void nlink_moved(struct hv_fbuf *fb, int by);

}  // namespace hvreflect

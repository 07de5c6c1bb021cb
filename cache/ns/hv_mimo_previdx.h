// The previous record of a record's object in its folder, as
// hv_mimo_find_prev answers it, for a run of many lookups: the chain walk
// reads every earlier record, so asking it for each record of a long folder
// costs the square of the folder's length. The index reads a folder's chain
// once, on its first lookup, and remembers for every record the answer the
// walk gives at that moment.
//
// The answers hold only while no chain and no record's id changes: the
// owner calls forget() after anything that may have moved, dropped or
// re-identified a record, in any folder, and the next lookup reads the chain
// again. A folder whose record count moved is read again by itself, and a
// record the index never saw is asked of the walk. Single-threaded; the
// caller holds the folder as for hv_mimo_find_prev.
#pragma once

#include <unordered_map>

#include "hv_mimo.h"

class hv_mimo_previdx {
public:
    hv_mimo_t *find_prev(struct hv_fbuf *fb, hv_mimo_t *m);
    void forget() { folders_.clear(); }

private:
    struct Folder {
        ov_u32 count = 0;
        std::unordered_map<const hv_mimo_t *, hv_mimo_t *> prev;
    };
    std::unordered_map<const struct hv_fbuf *, Folder> folders_;
};

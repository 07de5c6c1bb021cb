// A path as typed and its canonical form: the pair the folder buffers, the
// namespace operations and pinning's configured roots all carry.
#pragma once

// A path as typed and its canonical form; both strings owned by the record.
typedef struct hv_paths {
    char *hvp_orig;
    char *hvp_canon;
    bool hvp_istmp;
} hv_paths_t;

// The pin record's memory: the folder buffer that carries a record frees it
// with the buffer, below pinning, which fills it.
#include "hv_pin_types.h"

#include "ov_sys.h"

hv_pinxattr_t *hv_pin_alloc_xattr(bool root)
{
    auto *pxa = (hv_pinxattr_t *)ov_calloc(1, sizeof(hv_pinxattr_t));
    if (!pxa)
        return nullptr;
    if (root) {
        pxa->pin_rdata = (hv_pinrdata_t *)ov_calloc(1, sizeof(hv_pinrdata_t));
        if (!pxa->pin_rdata) {
            ov_free(pxa);
            return nullptr;
        }
    }
    return pxa;
}

void hv_pin_free_xattr(hv_pinxattr_t *pxa)
{
    if (!pxa)
        return;
    ov_free_safe(pxa->pin_rdata);
    ov_free(pxa);
}

// One pass over a folder's chain gives every record its previous record of
// the same object (hv_mimo_previdx.h).
#include "hv_mimo_previdx.h"

#include <cstring>
#include <string_view>

#include "hv_fbuf.h"

namespace {

// hv_cfs_id_compare calls two ids the same exactly when their 16 bytes are
// (all zero is null, and null matches only null), so the bytes are the key.
std::string_view id_key(const hv_mimo_t *m)
{
    return {reinterpret_cast<const char *>(m->m_cfp->mp_id.id), sizeof(m->m_cfp->mp_id.id)};
}

}  // namespace

hv_mimo_t *hv_mimo_previdx::find_prev(hv_fbuf_t *fb, hv_mimo_t *m)
{
    auto [it, fresh] = folders_.try_emplace(fb);
    Folder &f = it->second;
    if (fresh || f.count != fb->fb_mimo.m_count) {
        f.prev.clear();
        f.count = fb->fb_mimo.m_count;
        f.prev.reserve(f.count);
        std::unordered_map<std::string_view, hv_mimo_t *> last;
        last.reserve(f.count);
        hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
        for (hv_mimo_t *p = h->m_fnext; p != h; p = p->m_fnext) {
            hv_mimo_t *&l = last[id_key(p)];
            f.prev.emplace(p, l);
            l = p;
        }
    }
    auto pit = f.prev.find(m);
    return pit != f.prev.end() ? pit->second : hv_mimo_find_prev(fb, m);
}

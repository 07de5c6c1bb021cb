// The fixture of the cross-client lock manager's tests: the lock-manager
// fixture with the alternative manager on, the test host asking the cloud
// test server's XLM routes, and files that server knows.
#pragma once

#include <string>
#include <vector>

#include "hv_gfl_fixture.h"
#include "hv_testhost_xlm.h"
#include "hv_xlm.h"

namespace hvxlmtest {

using namespace hvgfltest;

// Runs a test with the alternative lock manager on and the host's XLM calls going to the test
// server, and lets it compare both sides of a lock: the rings in the file's buffer record and the
// global renewal list here, the server's tables and request log there. The base fixture is set up
// first because its host and server are used right after. Teardown goes the other way: the pool
// ends before the rings are emptied by hand, so that no renewer pass works on records being taken
// apart.
class XlmTest : public GflTest {
protected:
    void SetUp() override
    {
        GflTest::SetUp();
        hv_xlm_enabled = true;
        hvtest::UseCloudXlm(host, srv->BaseURL());
    }
    void TearDown() override
    {
        hv_xlm_destroy_pool();
        // Every file back to no lock, so that its last release frees it.
        for (const cfs_id_t &g : files) {
            Hold h(g);
            // A test may have let the buffer go already; then there is no record to empty.
            if (!h)
                continue;
            hv_xlm_t *x = h.gb()->gb_xlm;
            // Each round unlinks the first entry, so the head's next pointer moves on until the
            // count is zero. Only the local records go; no release is sent to the server.
            while (x->xlm_olhd.olh_count > 0) {
                hv_xlm_ol_t *ol = x->xlm_olhd.ol_next;
                ol->ol_prev->ol_next = ol->ol_next;
                ol->ol_next->ol_prev = ol->ol_prev;
                x->xlm_olhd.olh_count--;
                ov_free_safe(ol);
            }
            while (x->xlm_alhd.alh_count > 0) {
                hv_xlm_al_t *al = x->xlm_alhd.al_next;
                al->al_prev->al_next = al->al_next;
                al->al_next->al_prev = al->al_prev;
                x->xlm_alhd.alh_count--;
                ov_free_safe(al);
            }
            unlist(x);
            x->xlm_flags = 0;
        }
        GflTest::TearDown();
    }

    cfs_id_t mkxfile(const char *name, ov_u64 n, ov_u32 state = HV_GB_DCFS)
    {
        const cfs_id_t g = mkfile(name, n, 1, false, state);
        srv->xlm().AddKnown(text_of(g));
        return g;
    }

    // Calling it for a record that is not listed does nothing, so the list's count drops once per
    // listed record.
    static void unlist(hv_xlm_t *x) NO_THREAD_SAFETY_ANALYSIS
    {
        hv_xlmhd_t *hd = &hv_gctx->hvt_xlmhd;
        ov::LockGuard g(&hd->xlmh_lock);
        if (!x->xlm_next)
            return;
        x->xlm_prev->xlm_next = x->xlm_next;
        x->xlm_next->xlm_prev = x->xlm_prev;
        // Null links are what marks a record as unlisted, both for the test above and for on_list.
        x->xlm_next = x->xlm_prev = nullptr;
        hd->xlmh_count--;
    }

    static ov_u32 xlisted() NO_THREAD_SAFETY_ANALYSIS
    {
        ov::LockGuard g(&hv_gctx->hvt_xlmhd.xlmh_lock);
        return hv_gctx->hvt_xlmhd.xlmh_count;
    }

    static bool on_list(hv_xlm_t *x) NO_THREAD_SAFETY_ANALYSIS
    {
        ov::LockGuard g(&hv_gctx->hvt_xlmhd.xlmh_lock);
        return x->xlm_next != nullptr;
    }

    struct Al {
        ov_u64 off, len;
        std::string token;
        int grant;
        bool operator==(const Al &) const = default;
    };
    // The file's app locks in ring order.
    std::vector<Al> app_locks(const cfs_id_t &g)
    {
        Hold h(g);
        std::vector<Al> v;
        hv_xlm_t *x = h.gb()->gb_xlm;
        // The ring closes through its head, so the walk ends when it comes back to the head's
        // address. On an empty ring the first step is already there and the result is empty.
        auto *ring = reinterpret_cast<hv_xlm_al_t *>(&x->xlm_alhd);
        for (hv_xlm_al_t *p = x->xlm_alhd.al_next; p != ring; p = p->al_next)
            v.push_back({p->al_off, p->al_len, p->al_token, p->al_grant});
        EXPECT_EQ(v.size(), x->xlm_alhd.alh_count);
        return v;
    }
    // The server's app locks of the file in the same form.
    std::vector<Al> server_app_locks(const cfs_id_t &g)
    {
        std::vector<Al> v;
        for (const auto &l : srv->xlm().Apps(text_of(g)))
            v.push_back({l.off, l.len, l.token, l.grant});
        return v;
    }

    // The size test comes before the subtraction, which would wrap around for a path shorter than
    // the suffix.
    int xlm_requests(const std::string &method, const std::string &suffix)
    {
        int n = 0;
        for (const auto &r : srv->Requests())
            if (r.method == method && r.path.rfind("/api/v1/xlm/", 0) == 0 &&
                r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                n++;
        return n;
    }

    // The plain auto return copies what f gives back, so a field's value may be used after the
    // hold has ended, but a pointer into the record may not.
    template <class F>
    auto withx(const cfs_id_t &gid, F f)
    {
        Hold h(gid);
        return f(h.gb(), h.gb()->gb_xlm);
    }
};

}  // namespace hvxlmtest

// Helpers of the region-bitmap tests: a bitmap image writer that sets the
// attributes of a data file byte by byte (for damaged or foreign sets), an
// attribute I/O layer with hooks that can fail or delay single calls, and a
// fixture with a tmpfs folder and a live cache.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_bmap_format.h"
#include "hv_bmap_int.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_fault.h"
#include "ov_platform.h"

namespace bmtest {

inline cfs_id_t make_id(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, 0x1111222233334444ULL ^ (n << 8), 0x5555666677778888ULL + n);
    return id;
}

inline cfs_id_t null_id() { return cfs_id_t{}; }

inline std::vector<ov_u8> bytes_of(const void *p, size_t n)
{
    const ov_u8 *b = static_cast<const ov_u8 *>(p);
    return std::vector<ov_u8>(b, b + n);
}

// Reads an attribute through an open descriptor; empty with *err set when
// the read fails.
inline std::vector<ov_u8> get_attr(const std::string &path, const char *name, int *err = nullptr)
{
    std::vector<ov_u8> buf(65536);
    int fd = open(path.c_str(), O_RDONLY);
    ov_ssize n = fd >= 0 ? fgetxattr(fd, name, buf.data(), buf.size()) : -1;
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (err)
        *err = n < 0 ? e : 0;
    buf.resize(n < 0 ? 0 : (size_t)n);
    return buf;
}

inline std::vector<std::string> list_bmap_attrs(const std::string &path)
{
    std::vector<char> buf(65536);
    ov_ssize n = listxattr(path.c_str(), buf.data(), buf.size());
    std::vector<std::string> out;
    for (ov_ssize pos = 0; pos < n;) {
        std::string name(&buf[pos]);
        if (name.rfind("user.orvane.hv.bmap.", 0) == 0)
            out.push_back(name);
        pos += (ov_ssize)name.size() + 1;
    }
    return out;
}

inline std::string map_name(const char *base, int idx)
{
    char b[HV_BMAP_XATTR_NAMESZ];
    return hv_bmap_map_name(b, base, idx);
}

// ---- image writer ----

// A well-formed set of one data file, field by field; a test spoils what it
// needs and writes it with write().
struct Image {
    hv_bmrxattr_t rhdr{};
    hv_bmdxattr_t dhdr{};
    size_t rhdr_size = HV_BMAP_HDRSZ;
    size_t dhdr_size = HV_BMAP_HDRSZ;
    int nmaps = 16;
    std::set<std::string> skip;  // attributes not to write

    Image(ov_u64 regsz, ov_u64 msz, bool partial, ov_u64 idbase = 1)
    {
        rhdr.bmrx_magic = partial ? HV_BMAP_MAGIC_RMAP_PARTIAL : HV_BMAP_MAGIC_RMAP;
        rhdr.bmrx_ver = 3;
        rhdr.bmrx_state = 1;
        rhdr.bmrx_regsz = regsz;
        rhdr.bmrx_msz = msz;
        rhdr.bmrx_gid = make_id(idbase);
        rhdr.bmrx_eid = make_id(idbase + 1);
        rhdr.bmrx_cgid = make_id(idbase + 2);
        rhdr.bmrx_ceid = make_id(idbase + 3);
        memcpy(&dhdr, &rhdr, sizeof(dhdr));
        dhdr.bmdx_magic = HV_BMAP_MAGIC_DMAP;
        nmaps = (int)hv_bmap_cfg(regsz).cfg_nmxattr;
    }

    // Writes every attribute not skipped; map i of each bitmap gets `fill`
    // when given.
    void write(const std::string &path,
               const std::function<void(int, bool, hv_bitmap_t *)> &fill = nullptr) const
    {
        auto put = [&](const std::string &name, const void *v, size_t n) {
            if (skip.count(name))
                return;
            ASSERT_EQ(0, setxattr(path.c_str(), name.c_str(), v, n, 0))
                << name << ": " << strerror(errno);
        };
        std::vector<ov_u8> r(std::max(rhdr_size, sizeof(rhdr)), 0),
            d(std::max(dhdr_size, sizeof(dhdr)), 0);
        memcpy(r.data(), &rhdr, sizeof(rhdr));
        memcpy(d.data(), &dhdr, sizeof(dhdr));
        put(HV_BMAP_RMAPHDR_NAME, r.data(), rhdr_size);
        for (int i = 0; i < nmaps; i++) {
            hv_bitmap_t m{};
            if (fill)
                fill(i, true, &m);
            put(map_name(HV_BMAP_RMAP_NAME, i), &m, sizeof(m));
        }
        put(HV_BMAP_DMAPHDR_NAME, d.data(), dhdr_size);
        for (int i = 0; i < nmaps; i++) {
            hv_bitmap_t m{};
            if (fill)
                fill(i, false, &m);
            put(map_name(HV_BMAP_DMAP_NAME, i), &m, sizeof(m));
        }
    }
};

// ---- attribute I/O with hooks ----

// While alive, the support layer's attribute and sync calls go through these
// hooks first (by the fault seam): a hook returning an errno fails the call
// with it (nothing is done). The test's own attribute helpers above call the
// system directly, so they are neither hooked nor counted.
struct IoHooks {
    std::function<int(const char *name, int flags)> on_set;
    std::function<int(const char *name)> on_get;
    std::function<int(const char *name)> on_remove;
    std::function<int(int fd)> on_fsync;

    std::mutex mu;
    std::vector<std::string> sets;     // names written successfully
    std::vector<std::string> removes;  // names removed successfully
    std::vector<int> fsyncs;           // descriptors synced successfully

    IoHooks() { ov_fault_set_callback(&IoHooks::seam, this); }
    ~IoHooks() { ov_fault_reset(); }
    IoHooks(const IoHooks &) = delete;
    IoHooks &operator=(const IoHooks &) = delete;

    size_t count_sets(const std::string &name)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (auto &s : sets)
            n += s == name;
        return n;
    }
    size_t nsets()
    {
        std::lock_guard<std::mutex> g(mu);
        return sets.size();
    }
    size_t nfsyncs()
    {
        std::lock_guard<std::mutex> g(mu);
        return fsyncs.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        sets.clear();
        removes.clear();
        fsyncs.clear();
    }

private:
    static int seam(const ov_fault_call_t *c, void *arg)
    {
        auto *h = static_cast<IoHooks *>(arg);
        if (!c->after) {
            switch (c->kind) {
            case OV_FAULT_XATTR_SET: return h->on_set ? h->on_set(c->name, c->flags) : 0;
            case OV_FAULT_XATTR_GET: return h->on_get ? h->on_get(c->name) : 0;
            case OV_FAULT_XATTR_REMOVE: return h->on_remove ? h->on_remove(c->name) : 0;
            case OV_FAULT_SYNC: return h->on_fsync ? h->on_fsync(c->fd) : 0;
            default: return 0;
            }
        }
        if (c->result != 0)
            return 0;
        std::lock_guard<std::mutex> g(h->mu);
        if (c->kind == OV_FAULT_XATTR_SET)
            h->sets.emplace_back(c->name);
        else if (c->kind == OV_FAULT_XATTR_REMOVE)
            h->removes.emplace_back(c->name);
        else if (c->kind == OV_FAULT_SYNC)
            h->fsyncs.push_back(c->fd);
        return 0;
    }
};

// ---- fixture ----

class BmapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, hv_bmap_init()); }
    void TearDown() override { hv_bmap_deinit(false); }

    // An empty data file under the tmpfs folder.
    std::string data_file(const std::string &name)
    {
        std::string p = dir_ / name;
        int fd = open(p.c_str(), O_CREAT | O_RDWR, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        return p;
    }
    static ov_u64 inode_of(const std::string &p)
    {
        ov_statx_t st{};
        EXPECT_EQ(0, ov_statx(-1, p.c_str(), &st));
        return st.st_ino;
    }
    // Creates bitmaps with ids make_id(base..base+3) as gid, eid, cgid, ceid.
    int create(const std::string &p, ov_u64 size, ov_u64 regsz, bool partial, void **h,
               ov_u64 base = 1)
    {
        cfs_id_t g = make_id(base), e = make_id(base + 1), cg = make_id(base + 2),
                 ce = make_id(base + 3);
        return hv_bmap_file_init(p.c_str(), &g, &e, &cg, &ce, size, regsz, partial, h);
    }
    static int cached_files()
    {
        int n = 0;
        for (const auto &slot : bmctx->bmt_grp)
            if (const hv_bmcfile_bkt_t *g = slot.load())
                for (int i = 0; i < HV_BMAP_GROUPSZ; i++)
                    n += g[i].bmc_count;
        return n;
    }
    static hv_bmhdl_t *H(void *h) { return static_cast<hv_bmhdl_t *>(h); }

    hvtest::TempDir dir_{hvtest::tmpfs_base()};
};

}  // namespace bmtest

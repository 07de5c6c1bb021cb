// Many threads taking, changing and releasing bitmap handles of one and of
// several files while another thread keeps re-identifying and moving some of
// them. Run under ThreadSanitizer as well (-DHV_TSAN=ON): the point is the
// absence of races and lost bits, not speed.
#include <chrono>
#include <thread>

#include "bmap_test_util.h"

using namespace bmtest;

namespace {

const ov_u64 MiB = 1 << 20;
constexpr int kWorkers = 6;
constexpr int kIters = 160;
constexpr int kHeld = 2;       // files a main reference keeps cached; re-identified
constexpr int kTransient = 3;  // files loaded and freed over and over

struct FileInfo {
    std::string names[2];  // two hard links of one data file
    cfs_id_t eids[2];      // the eids the re-identifier flips between
    void *main = nullptr;  // for held files
};

struct Mark {
    int file;
    ov_u32 typ;
    int idx, byte;
    ov_u8 bit;
};

class BmapStress : public BmapTest {
protected:
    // One reference on file k, whatever its current eid.
    void *take(FileInfo &fi, bool held)
    {
        const ov_u64 ino = inode_of(fi.names[0]);
        // The re-identifier may flip a held file's eid between any two asks,
        // so a loaded machine can miss it many times in a row: the bound is
        // a generous wall-clock one, not a count of tries.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (unsigned tries = 0; std::chrono::steady_clock::now() < give_up; tries++) {
            void *h = nullptr;
            const cfs_id_t &eid = fi.eids[held ? tries & 1 : 0];
            int rc = hv_bmap_get_bcentry(fi.names[0].c_str(), &eid, ino, !held, &h);
            if (rc == 0)
                return h;
            // A held file is found under one of its eids; a transient one may
            // meet another loader (EEXIST) and is then simply asked again.
            EXPECT_TRUE(rc == ENOENT || rc == EEXIST) << rc;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "no reference on " << fi.names[0];
        return nullptr;
    }

    // Sets `bit` in a map, loading it first when needed, and writes it.
    static void set_bit(void *h, ov_u32 typ, int idx, int byte, ov_u8 bit)
    {
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, f);
        hv_bmcmap_t *m;
        while (!(m = hv_bmap_get_map(f, (int)typ, idx, HV_BMAP_LK_EXCL, __FILE__, __LINE__))) {
            ov_rwunlock(&f->bmc_hdr.hdr_lk);
            ASSERT_EQ(0, hv_bmap_cache_maps(f, idx, idx));
            ov_rwlock_shared(&f->bmc_hdr.hdr_lk);
        }
        m->map_core.bp_bits[byte] |= bit;
        hv_bmap_mark_dirty(m);
        EXPECT_EQ(0, hv_bmap_put_map(m, false, __FILE__, __LINE__));
        hv_bmap_put_file(f);
    }

    static void peek(void *h)
    {
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, f);
        hv_bmcmap_t *m = hv_bmap_get_map(f, HV_BMAP_DMAP, 0, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, m);
        volatile ov_u8 sum = 0;
        for (int i = 0; i < 64; i++)
            sum = sum + m->map_core.bp_bits[i];
        (void)sum;
        EXPECT_EQ(10 * MiB, f->bmc_hdr.hdr_rxattr.bmrx_msz);
        hv_bmap_put_map_noflush(m);
        hv_bmap_put_file(f);
    }
};

TEST_F(BmapStress, ConcurrentGetUpdateRelease)
{
    std::vector<FileInfo> files(kHeld + kTransient);
    for (int k = 0; k < (int)files.size(); k++) {
        FileInfo &fi = files[k];
        fi.names[0] = data_file("f" + std::to_string(k));
        fi.names[1] = dir_ / ("f" + std::to_string(k) + ".link");
        ASSERT_EQ(0, link(fi.names[0].c_str(), fi.names[1].c_str()));
        fi.eids[0] = make_id(10 * k + 2);
        fi.eids[1] = make_id(10 * k + 5);
        void *h = nullptr;
        ASSERT_EQ(0, create(fi.names[0], 10 * MiB, 0, true, &h, 10 * k + 1));
        if (k < kHeld)
            fi.main = h;
        else
            ASSERT_EQ(0, hv_bmap_put_bcentry(h));
    }

    hvtest::LogCapture log;
    std::atomic<bool> stop{false};
    std::vector<std::vector<Mark>> marks(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; w++) {
        threads.emplace_back([&, w] {
            for (int it = 0; it < kIters; it++) {
                int k = (w + it) % (int)files.size();
                bool held = k < kHeld;
                void *h = take(files[k], held);
                if (!h)
                    return;
                switch (it % 4) {
                case 0:
                case 1: {
                    Mark m{k, (ov_u32)(it % 2 ? HV_BMAP_RMAP : HV_BMAP_DMAP), it % 16,
                           (it * 7) % 8192, (ov_u8)(1u << w)};
                    set_bit(h, m.typ, m.idx, m.byte, m.bit);
                    marks[w].push_back(m);
                    break;
                }
                case 2:
                    peek(h);
                    EXPECT_EQ(0, hv_bmap_fsync(h));
                    break;
                case 3:
                    EXPECT_EQ(0, hv_bmap_update_hdl(h, HV_BMAP_UPDT_PATH,
                                                    files[k].names[it % 2].c_str()));
                    break;
                }
                EXPECT_EQ(0, hv_bmap_put_bcentry(h));
            }
        });
    }
    // Re-identifies the held files back and forth, moving them between
    // buckets while the workers look them up.
    std::thread reid([&] {
        for (int round = 1; !stop.load(); round++) {
            for (int k = 0; k < kHeld; k++) {
                hv_bmid_t ids{null_id(), files[k].eids[round % 2], null_id(), null_id()};
                EXPECT_EQ(0, hv_bmap_update_hdl(files[k].main, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_EID,
                                                files[k].names[round % 2].c_str(), &ids));
            }
            std::this_thread::yield();
        }
    });
    for (auto &t : threads)
        t.join();
    stop = true;
    reid.join();

    for (FileInfo &fi : files) {
        if (fi.main) {
            EXPECT_EQ(0, hv_bmap_put_bcentry(fi.main));
        }
    }
    EXPECT_EQ(0, cached_files());
    // The only errors are those of loaders that met another loader: two
    // lines each. (Lines of different threads may interleave: count them.)
    size_t met = log.count("already found in bmap cache");
    RecordProperty("loaders_met", (int)met);
    EXPECT_EQ(met, log.count("to bitmap cache bucket"));
    EXPECT_EQ(2 * met, log.count("ERR:")) << log.text().substr(0, 4000);

    // Every bit any thread set reached the file.
    size_t n = 0;
    for (auto &ms : marks) {
        for (const Mark &m : ms) {
            std::vector<ov_u8> b = get_attr(
                files[m.file].names[0],
                map_name(m.typ == HV_BMAP_RMAP ? HV_BMAP_RMAP_NAME : HV_BMAP_DMAP_NAME, m.idx)
                    .c_str());
            ASSERT_EQ(8192u, b.size());
            EXPECT_TRUE(b[m.byte] & m.bit) << m.file << " " << m.idx << " " << m.byte;
            n++;
        }
    }
    EXPECT_EQ((size_t)kWorkers * kIters / 2, n);
    // Each file is still one consistent set.
    for (FileInfo &fi : files) {
        void *h = nullptr;
        EXPECT_EQ(0, hv_bmap_file_reload(fi.names[0].c_str(), &h));
        EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    }
}

}  // namespace

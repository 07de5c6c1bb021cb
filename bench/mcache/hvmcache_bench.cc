// Folder lookups of a warm cache.
//
// The cache holds 100,000 folders, five under each folder level by level, so
// that the deepest ones sit at depth 8; names are distinct and carry capitals
// (the tables fold them). BM_GetPutByPath gets and puts one folder at depth 8
// by its canonical path, with every lock the protocol takes.
// BM_MapTreeWalk finds the same folder by eight lookups down a tree of
// std::unordered_map<std::string, node> holding the same (canonical) names:
// the floor of what a lookup by path can cost. BM_GetPutByFid gets the folder
// by id with its canonical path built, as the refresh paths do.
//
// The goal: BM_GetPutByPath at most 5 times BM_MapTreeWalk, in a Release
// build. The ratio is printed at the end of the run.
//
// BM_ListFolder lists a folder of 10,000 files with 1,000 pending changes
// (400 new files, 300 deletes and 300 renames within the folder of listed
// files) through hv_list_folder; BM_ReadListFromDisk reads the same list
// from disk alone. The goal: the listing at most 3 times the read.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fstream>

#include <benchmark/benchmark.h>

#include "hv_cfflimage.h"
#include "hv_fbuf.h"
#include "hv_mcache_env.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"

namespace {

constexpr int kFolders = 100000;
constexpr int kFanout = 5;

struct Node {
    std::unordered_map<std::string, Node> children;
};

struct World {
    hvmtest::McacheEnv env;
    Node maproot;
    hv_fbuf_t *target = nullptr;
    std::string target_path;

    World()
    {
        if (env.start() != 0) {
            fprintf(stderr, "cannot start the folder cache\n");
            exit(1);
        }
        struct Item {
            hv_fbuf_t *fb;
            Node *node;
            std::string path;
            int depth;
        };
        std::vector<Item> level = {{env.rootfb(), &maproot, "", 0}};
        int made = 0;
        while (made < kFolders) {
            std::vector<Item> next;
            for (Item &it : level) {
                for (int k = 0; k < kFanout && made < kFolders; k++, made++) {
                    std::string name = "Folder_" + std::to_string(made);
                    std::string canon = "folder_" + std::to_string(made);
                    hv_fbuf_t *fb = env.add(it.fb, name.c_str(), 1000 + made);
                    Node *n = &it.node->children[canon];
                    next.push_back({fb, n, it.path + "/" + canon, it.depth + 1});
                    if (it.depth + 1 == 8 && !target) {
                        target = fb;
                        target_path = next.back().path;
                    }
                }
            }
            level.swap(next);
        }
        if (!target) {
            fprintf(stderr, "no folder at depth 8\n");
            exit(1);
        }
    }
    ~World() { env.stop(); }
};

World &world()
{
    static World w;
    return w;
}

void BM_GetPutByPath(benchmark::State &state)
{
    World &w = world();
    const char *path = w.target_path.c_str();
    for (auto _ : state) {
        hv_fbuf_t *fb = hv_getfb_bypath(path, __FILE__, __LINE__);
        if (fb != w.target) {
            state.SkipWithError("folder not found");
            break;
        }
        hv_putfb(fb, __FILE__, __LINE__);
    }
}
BENCHMARK(BM_GetPutByPath);

void BM_GetPutByFid(benchmark::State &state)
{
    World &w = world();
    cfs_id_t fid = w.target->fb_fid;
    char path[HV_FB_PATHSZ];
    for (auto _ : state) {
        hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, path, 0, __FILE__, __LINE__);
        if (fb != w.target) {
            state.SkipWithError("folder not found");
            break;
        }
        hv_putfb(fb, __FILE__, __LINE__);
    }
}
BENCHMARK(BM_GetPutByFid);

void BM_MapTreeWalk(benchmark::State &state)
{
    World &w = world();
    const std::string_view path = w.target_path;
    for (auto _ : state) {
        const Node *n = &w.maproot;
        size_t pos = 1;
        while (n && pos <= path.size()) {
            size_t end = path.find('/', pos);
            if (end == std::string_view::npos)
                end = path.size();
            auto it = n->children.find(std::string(path.substr(pos, end - pos)));
            n = it == n->children.end() ? nullptr : &it->second;
            pos = end + 1;
        }
        benchmark::DoNotOptimize(n);
        if (!n) {
            state.SkipWithError("node not found");
            break;
        }
    }
}
BENCHMARK(BM_MapTreeWalk);

constexpr int kListed = 10000;
constexpr int kCreates = 400, kDeletes = 300, kRenames = 300;

// A distinct cloud-style id for each n (the image writer's ids repeat over
// so many entries).
cfs_id_t entry_id(uint64_t n)
{
    cfs_id_t id = hvcfflimage::cloud_id(1);
    memcpy(id.id + 8, &n, sizeof(n));
    return id;
}

// A folder of the warm cache with its list on disk and its pending changes.
struct ListWorld {
    hv_fbuf_t *fb = nullptr;
    std::vector<hv_mimo_t *> mimos;

    hv_mimo_t *mimo(ov_u32 flags, const std::string &name, const cfs_id_t &id, ov_u64 txid)
    {
        hv_mimo_t *m = hv_mimo_get(name.size() + 1);
        if (!m) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        strcpy(m->m_cfp->mp_name, name.c_str());
        m->m_cfp->mp_id = id;
        m->m_cfp->mp_flags = HV_CFP_FILE;
        m->m_flags |= flags;
        m->m_utxid = txid;
        m->m_state = HV_MSTATE_UPDATED;
        m->m_pfid = fb->fb_fid;
        ov::LockGuard g(&fb->fb_lock);
        if (flags & HV_MIMO_MVIN_MASK)
            hv_mimo_insert_mvin(fb, m);
        else
            hv_mimo_insert_mvout(fb, m);
        mimos.push_back(m);
        return m;
    }

    ~ListWorld()
    {
        ov::LockGuard g(&fb->fb_lock);
        for (hv_mimo_t *m : mimos) {
            if (m->m_flags & HV_MIMO_MVIN_MASK)
                hv_mimo_remove_mvin(fb, m);
            else
                hv_mimo_remove_mvout(fb, m);
            hv_mimo_put(m);
        }
    }
    ListWorld()
    {
        World &w = world();
        fb = w.env.add(w.env.rootfb(), "Big", 900000, 0, nullptr, true);
        if (!fb) {
            fprintf(stderr, "cannot add the listed folder\n");
            exit(1);
        }
        hvcfflimage::List l;
        l.name = "Big";
        l.fid = fb->fb_fid;
        for (int i = 0; i < kListed; i++) {
            hvcfflimage::Record r;
            r.name = "File_" + std::to_string(i) + ".dat";
            r.id = entry_id(100000 + (uint64_t)i);
            r.size = 4096;
            l.records.push_back(r);
        }
        const auto img = l.image();
        std::ofstream(std::string(hv_gctx->hvt_mdfs) + "/big/cffl", std::ios::binary)
            .write((const char *)img.data(), (std::streamsize)img.size());
        ov_u64 txid = 1;
        for (int i = 0; i < kCreates; i++)
            mimo(HV_MIMO_CREATE, "New_" + std::to_string(i) + ".dat",
                 hvcfflimage::local_id(500000 + (uint64_t)i), txid++);
        // Deletes and renames of listed files spread over the list.
        for (int i = 0; i < kDeletes; i++) {
            const int k = i * 33;
            mimo(HV_MIMO_DELETE | HV_MIMO_FROM_LIST, "File_" + std::to_string(k) + ".dat",
                 entry_id(100000 + (uint64_t)k), txid++);
        }
        for (int i = 0; i < kRenames; i++) {
            const int k = i * 33 + 16;
            const cfs_id_t id = entry_id(100000 + (uint64_t)k);
            mimo(HV_MIMO_RENAME_OUT | HV_MIMO_FROM_LIST, "File_" + std::to_string(k) + ".dat", id,
                 txid);
            mimo(HV_MIMO_RENAME_IN, "Renamed_" + std::to_string(k) + ".dat", id, txid++);
        }
    }
};

ListWorld &list_world()
{
    static ListWorld w;
    return w;
}

void BM_ListFolder(benchmark::State &state)
{
    ListWorld &lw = list_world();
    const int want = kListed + kCreates - kDeletes;
    for (auto _ : state) {
        hv_api_list_res_t res{};
        hv_fbuf_t *fb = hv_getfb_bypath("/big", __FILE__, __LINE__);
        if (fb != lw.fb) {
            state.SkipWithError("folder not found");
            break;
        }
        int rc = hv_list_folder(fb, &res, "/big", nullptr);
        hv_putfb(fb, __FILE__, __LINE__);
        const bool ok = rc == 0 && res.hval_cffl &&
                        (int)(res.hval_cffl->cf_fcount + res.hval_cffl->cf_dcount) == want;
        hv_free_listres(&res);
        if (!ok) {
            state.SkipWithError("listing failed or miscounted");
            break;
        }
    }
}
BENCHMARK(BM_ListFolder);

void BM_ReadListFromDisk(benchmark::State &state)
{
    list_world();
    for (auto _ : state) {
        cfs_cffl_t *cf = nullptr;
        if (hv_get_cffl_from_disk(hv_gctx->hvt_mdfs_fd, "/big", &cf, HV_CFFL_FILE) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(cf);
        hv_free_cffl(&cf);
    }
}
BENCHMARK(BM_ReadListFromDisk);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The median of repetitions when there are any, else the one run.
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration)
                ns_[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ns(const std::string &name) const
    {
        auto m = medians_.find(name);
        if (m != medians_.end())
            return m->second;
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> ns_, medians_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double path = rep.ns("BM_GetPutByPath"), walk = rep.ns("BM_MapTreeWalk");
    if (path > 0 && walk > 0)
        printf("get + put by path / map tree walk: %.2f (goal: at most 5)\n", path / walk);
    double listing = rep.ns("BM_ListFolder"), read = rep.ns("BM_ReadListFromDisk");
    if (listing > 0 && read > 0)
        printf("listing with pending changes / list read from disk: %.2f (goal: at most 3)\n",
               listing / read);
    benchmark::Shutdown();
    return 0;
}

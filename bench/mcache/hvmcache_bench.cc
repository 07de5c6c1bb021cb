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
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "hv_fbuf.h"
#include "hv_mcache_env.h"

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
    benchmark::Shutdown();
    return 0;
}

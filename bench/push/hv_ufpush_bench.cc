// Throughput of the upload pipeline against the local test server (HTTPS on
// 127.0.0.1, started here), in one run:
//   pipeline  N committed 4 KiB uploads, copied into the cloud log in
//             batches of 128 and pushed by the scheduler on a
//             PARALLEL_UPLOAD pool of 8 workers, then of 1 worker
//   loop      the same requests the pipeline sent (URLs, headers, bodies),
//             replayed one after another by libcurl on one reused handle
// Prints uploads per second of each and the ratio pipeline / loop.
// First argument: N (default 10000).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_session.h"
#include "hv_datafs_common.h"
#include "hv_logrt.h"
#include "hv_mcache_env.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_rfloc.h"
#include "hv_testhost.h"
#include "hv_testhost_push.h"
#include "hv_tunables.h"
#include "hvlog/hvlog.h"
#include "ov_tpool.h"

namespace {

using Clock = std::chrono::steady_clock;
// Set as hvt_sectsz in main and used there as the unit of the journal lengths, so a change here
// resizes both journals too.
constexpr ov_size S = 4096;
// The last batch takes what is left: the default 10000 makes 78 batches of 128 and one of 16.
constexpr int BATCH = 128;

// The low eight bytes hold n, lowest byte first, and two fixed marker bytes follow, so different n
// give different ids.
cfs_id_t bench_id(ov_u64 n)
{
    cfs_id_t id{};
    for (int i = 0; i < 8; i++)
        id.id[i] = (ov_u8)(n >> (8 * i));
    id.id[8] = 0xbe;
    id.id[15] = 0x42;
    return id;
}

// Polls until the queue holds at least n entries. There is no timeout, so callers ask only for
// what they know is on its way. The lock is dropped before the sleep, leaving the queue free for
// whoever fills it.
void wait_count(hv_txnq_t *q, ov_u32 n)
{
    for (;;) {
        {
            ov::LockGuard g(&q->txq_lk);
            if (q->txq_cnt >= n)
                return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Takes one upload through the whole commit sequence: describe it, write its data file, enter its
// location, then reserve, precommit, add, flush and the two postcommit phases. The first step that
// fails ends it with false.
bool commit(hv_fbuf_t *pfb, ov_u64 n, const std::string &bytes)
{
    const std::string name = "f" + std::to_string(n);
    hv_uflogpriv_t *p = hv_uflog_priv_alloc();
    hv_logpriv_t *lp = &p->ufp_priv;
    lp->p_typ = HV_LOG_UPLOAD_FILE;
    hv_uflog_t *uf = &p->ufp_uf;
    uf->uf_type = HV_REST_UPLOAD;
    uf->uf_gid = bench_id(n);
    // Bit 40 keeps the two id ranges apart while n stays below 2^40: for n = 5 both ids start with
    // byte 05, but this one also has 01 in byte 5.
    uf->uf_eid = bench_id(n + (1ull << 40));
    const std::string path = "/plain/" + name;
    // The path is all lower case, so the original and canonical forms are the same text; each
    // field gets its own heap copy.
    uf->uf_paths.hvp_orig = strdup(path.c_str());
    uf->uf_paths.hvp_canon = strdup(path.c_str());
    hv_mimo_t *m = hv_mimo_get(name.size() + 1);
    m->m_pfid = pfb->fb_fid;
    cfs_path_t *c = m->m_cfp;
    c->mp_flags = HV_CFP_FILE;
    c->mp_id = uf->uf_gid;
    c->mp_rev = uf->uf_eid;
    c->mp_size = bytes.size();
    snprintf(c->mp_name, c->mp_reclen - HV_CFP_FIXED, "%s", name.c_str());
    m->m_state = HV_MSTATE_TRANSIENT;
    uf->uf_mvin = m;
    char dp[HV_DATAPATH_BUFSZ];
    const std::string f =
        std::string(hv_gctx->hvt_transient) + "/" + hv_datapath(dp, &uf->uf_gid, &uf->uf_eid);
    // The data path may contain subdirectories, so they are made first. The temporary stream on
    // the next line closes at the end of its statement, so the bytes are written out before the
    // location is entered.
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    // The namespace operation enters the new version in the location table
    // with its data in the transient area; push-done re-keys it.
    if (hv_rfloc_add(&uf->uf_gid, &uf->uf_eid, HV_RFLOC_TRANSIENT, 0, __FILE_NAME__, __LINE__) != 0)
        return false;
    hv_log_typhdr_t th{};
    if (hv_ulog_reserve(lp, path.size() + 1, &th) != 0 || hv_ulog_precommit(lp) != 0)
        return false;
    ov_u64 id = 0;
    if (hv_ulog_add(lp, &th, &id) != 0 || hv_ulog_idflush(id) != 0)
        return false;
    int reason = 0;
    if (hv_ulog_postcommit_phase0(lp, &reason) != 0)
        return false;
    hv_ulog_postcommit_phase1(lp);
    return true;
}

// Copies `n` committed uploads into the cloud log and gathers them on PUTXNQ.
void gather(ov_u32 n)
{
    // All n uploads must have arrived before the batch is taken, because only one take is made and
    // `more` is not looked at. The later wait on hvt_cltxnq likewise ends only once all n have
    // come across.
    wait_count(&hv_gctx->hvt_utxnq, n);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "T");
    bool more = false;
    hv_ulog_take_batch(&q, nullptr, &more);
    hv_ulog_process(&q);
    hv_txnq_deinit_queue(&q, 0);
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    wait_count(cq, n);
    // Entries are collected under the source queue's lock and enqueued after it is released, in
    // the order they were dequeued.
    std::vector<hv_txn_t *> batch;
    {
        ov::LockGuard g(&cq->txq_lk);
        while (cq->txq_cnt)
            batch.push_back(hv_txnq_dequeue(cq, 1));
    }
    for (hv_txn_t *t : batch)
        hv_txnq_enqueue(&hv_gctx->hvt_putxnq, t, 0);
}

// Seconds the pipeline took to push `n` uploads (commits and copies not
// counted), or below 0 on a failed batch.
double pipeline(hv_fbuf_t *pfb, int n, ov_u64 base, ov_u32 workers)
{
    hv_pu_tmax = workers;
    hv_pu_tpool = ov_tpool_create("PARALLEL_UPLOAD", nullptr, nullptr, 0, 0, 1, workers);
    const std::string bytes(4096, 'u');
    double secs = 0;
    for (int done = 0; done < n; done += BATCH) {
        const int k = std::min(BATCH, n - done);
        // Ids run from base + done, and main raises base by n after each run: with n = 10000 the
        // second run starts at 10000 and repeats no id of the first.
        for (int i = 0; i < k; i++)
            if (!commit(pfb, base + done + i, bytes))
                return -1;
        gather((ov_u32)k);
        const auto t0 = Clock::now();
        const ov_u32 rc = hv_clog_do_upload_file();
        secs += std::chrono::duration<double>(Clock::now() - t0).count();
        if (hv_push_is_retry(rc) || rc == HV_PUSH_PDFAILED) {
            fprintf(stderr, "batch failed with %x\n", rc);
            return -1;
        }
        // A push-done that could not re-key the location table turns the
        // engine read-only without failing the batch.
        if (hv_get_opmode() == HV_OPMODE_RDONLY) {
            fprintf(stderr, "the engine turned read-only\n");
            return -1;
        }
        // The refresh that retires the pushed move records.
        ov::LockGuard g(&pfb->fb_lock);
        hv_purge_mimo_refresh(pfb, pfb->fb_cdonetxid);
    }
    // Each run has its own pool, so this one is drained and destroyed before the next call creates
    // one with another worker count.
    ov_destroy_tpool(hv_pu_tpool, OV_TP_DRAIN);
    hv_pu_tpool = nullptr;
    return secs;
}

// Returns the full byte count because libcurl treats any other value as a write error and aborts
// the transfer.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// The recorded uploads sent again by libcurl on one handle; seconds.
double loop(const std::string &base, const std::string &ca,
            const std::vector<cloudsrv::Recorded> &reqs)
{
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const auto t0 = Clock::now();
    for (const auto &r : reqs) {
        curl_slist *hdrs = nullptr;
        for (const auto &[k, v] : r.headers) {
            // libcurl makes these three itself from the URL and the body size, so the recorded
            // values are not repeated. Header names compare without regard to case.
            if (strcasecmp(k.c_str(), "Host") == 0 ||
                strcasecmp(k.c_str(), "Content-Length") == 0 ||
                strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
                continue;
            hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
        }
        // An empty value stops libcurl from adding its own "Expect: 100-continue", which could add
        // a wait for the server to a request.
        hdrs = curl_slist_append(hdrs, "Expect:");
        curl_easy_setopt(h, CURLOPT_URL, (base + r.target).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        // libcurl keeps only the pointer, so the body must stay alive through the transfer. The
        // explicit size below lets it hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r.body.size());
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(hdrs);
        // Integer division accepts 200 to 299: 204 / 100 is 2, while 302 / 100 is 3 and fails.
        if (rc != CURLE_OK || status / 100 != 2) {
            fprintf(stderr, "replay failed: %s %ld\n", curl_easy_strerror(rc), status);
            curl_easy_cleanup(h);
            return -1;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    curl_easy_cleanup(h);
    return secs;
}

}  // namespace

int main(int argc, char **argv)
{
    // Text that is not a number reads as 0 and becomes 1, not the default.
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    if (!getenv("HV_BENCH_LOG")) {
        hvlog::SetOutputFd(open("/dev/null", O_WRONLY));
        ov_logfp = fopen("/dev/null", "w");
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    hvtest::TestHost host;
    hv_host.HvPostAlert_C = [](const char *, int, const char *, int, const char *, const char *) {};
    hv_host.HvIsCacheCandidate_C = [](hv_cparam *) { return true; };
    cloudsrv::Options opts;
    auto srv = cloudsrv::StartForClient(opts);
    if (!srv) {
        fprintf(stderr, "cannot start the test server\n");
        return 1;
    }
    hvmtest::McacheEnv env;
    if (env.start() != 0) {
        fprintf(stderr, "cannot start the engine\n");
        return 1;
    }
    hv_gctx->hvt_sectsz = S;
    hv_gctx->hvt_sb_version = 1;
    // The local folder gets the id the server gave its own /plain, so both sides mean the same
    // folder.
    const std::string fidtext = srv->store().MakeFolder("/plain").node.id;
    cfs_id_t fid{};
    ov_uuid_parse(fidtext.c_str(), fid.id);
    hv_fbuf_t *pfb = env.add(env.rootfb(), "plain", 101, 0, &fid, true);
    // Must come before the first commit, which adds to this table.
    if (hv_rfloc_init() != 0) {
        fprintf(stderr, "cannot start the location table\n");
        return 1;
    }
    hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
    hv_log_default_cfgs(cfgs);
    // Replaces two of the defaults just filled in: 1024 * 4096 = 4,194,304 and 4096 * 4096 =
    // 16,777,216.
    cfgs[HV_JOURNAL_ULOG].jcfg_len = 1024 * S;
    cfgs[HV_JOURNAL_CLOG].jcfg_len = 4096 * S;
    hv_idmap_t *idmap = nullptr;
    if (hv_log_system_init(&idmap, cfgs, 1) != 0) {
        fprintf(stderr, "cannot start the journals\n");
        return 1;
    }
    hvtest::CloudUpload up(srv->BaseURL());
    int status = 0;
    ov_u64 base = 0;
    for (ov_u32 workers : {8u, 1u}) {
        // Drops the previous round's requests, replays included, so that the count below covers
        // this pipeline run alone.
        srv->ClearRequests();
        const double tp = pipeline(pfb, n, base, workers);
        base += (ov_u64)n;
        std::vector<cloudsrv::Recorded> sent;
        for (auto &r : srv->Requests())
            if (r.method == "POST")
                sent.push_back(std::move(r));
        // Exactly one POST per upload is required; a missing or extra one would make the two rates
        // cover different work.
        if (tp <= 0 || sent.size() != (size_t)n) {
            fprintf(stderr, "pipeline run failed (%zu requests)\n", sent.size());
            status = 1;
            break;
        }
        const double tl = loop(srv->BaseURL(), srv->CAFile(), sent);
        if (tl <= 0) {
            status = 1;
            break;
        }
        // The ratio comes down to tl / tp: 10000 uploads in 2 s against 5 s give 5000/s, 2000/s
        // and 2.50.
        const double rp = n / tp, rl = n / tl;
        printf("workers %u: pipeline %.0f uploads/s, loop %.0f uploads/s, ratio %.2f\n", workers,
               rp, rl, rp / rl);
    }
    // Failed rounds leave the loop by break, so they reach this teardown too. It closes the
    // journals, then the location table, then the environment, the reverse of the order they were
    // started in.
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_log_system_deinit();
    hv_rfloc_deinit();
    env.stop();
    curl_global_cleanup();
    return status;
}

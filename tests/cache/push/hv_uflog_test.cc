// The upload's user-log steps: the record, its length, precommit's answers
// and what it holds, unlock's settling of the SMB file, and the recovery
// information of a staged file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "hv_datafs_common.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_push_env.h"
#include "hv_rcvry.h"

namespace {

using hvjimage::test_id;
using hvptest::PushEnv;

// Creation and last-modified times use four different values, so a record that swapped the two
// times, or seconds with nanoseconds, would fail the comparisons.
constexpr ov_s64 CM_S = 1700000000, CM_NS = 123, LM_S = 1600000000, LM_NS = 456;

hv_sha512_t digest()
{
    hv_sha512_t d;
    // Byte i gets (i * 7 + 1) mod 256: 1, 8, 15 and so on. Since 7 is odd, no value repeats within
    // 256 bytes, so a shifted or truncated digest cannot compare equal.
    for (size_t i = 0; i < sizeof(d); i++)
        reinterpret_cast<ov_u8 *>(&d)[i] = (ov_u8)(i * 7 + 1);
    return d;
}

// Swapped with the file-buffer pool while no buffer may be made.
ov_mpool_t *g_nopool = nullptr;

// Whether another thread could take the lock now.
bool lock_free(ov_lock_t *lk)
{
    std::atomic<bool> ok{false};
    // The attempt runs on a thread of its own because the caller may itself be the holder, and the
    // question is what any other thread would find. A lock that was obtained is released at once,
    // so the probe leaves the lock as it was.
    std::thread th([&] {
        if (ov_trylock(lk) == 0) {
            ov_unlock(lk);
            ok = true;
        }
    });
    // Joining first makes the answer final before it is read. It describes only the moment of the
    // attempt, so it means something only while no other thread is using the lock.
    th.join();
    return ok;
}

// Fixture that owns what its tests build: contexts from make() are collected in made_ and
// transactions from txn() in txns_, and both are released in TearDown. Tests may therefore return
// early from a failed assertion without freeing anything.
class UfLog : public PushEnv {
protected:
    void SetUp() override
    {
        PushEnv::SetUp();
        plain_ = env_.add(env_.rootfb(), "plain", 101, 0, nullptr, true);
        ASSERT_NE(plain_, nullptr);
    }
    // Contexts go first because they may still point at a transaction through p_txnp. The
    // transactions follow, and the base environment with its folders and buffers goes last.
    void TearDown() override
    {
        for (hv_uflogpriv_t *p : made_) {
            hv_log_deinit_upload_file(&p->ufp_priv, nullptr);
            free(p);
        }
        for (hv_txn_t *t : txns_)
            hv_txn_deinit(t);
        PushEnv::TearDown();
    }

    // An upload context as the namespace operation fills it: every field of
    // the record set to a value of its own.
    hv_uflogpriv_t *make(int kind, const std::string &orig, ov_u32 ptyp = HV_LOG_UPLOAD_FILE,
                         bool keep = true)
    {
        // The path must contain a slash, since the name is taken from behind the last one. With
        // keep false the context stays out of made_, so TearDown neither deinitialises nor frees
        // it; the one test that asks for this drives the context through the whole log protocol.
        hv_uflogpriv_t *p = hv_uflog_priv_alloc();
        hv_logpriv_t *lp = &p->ufp_priv;
        lp->p_typ = ptyp;
        lp->p_origin = 2;
        // The whole array is filled, leaving no terminator. The record test expects 31 letters
        // back, so the writer has to cut the name and end it itself. The user name below is
        // treated the same way and is expected back as 63 letters.
        memset(lp->p_procname, 'A', sizeof(lp->p_procname));
        lp->p_drvid = test_id(9);
        hv_uflog_t *uf = &p->ufp_uf;
        uf->uf_type = kind;
        uf->uf_seqno = 0;
        uf->uf_gid = test_id(20);
        uf->uf_eid = test_id(21);
        uf->uf_smbeid = test_id(22);
        uf->uf_paths.hvp_orig = strdup(orig.c_str());
        std::string canon = orig;
        // The canonical path is the original in lower case. The cast to unsigned char is needed
        // because tolower is undefined for negative values other than EOF.
        for (char &ch : canon)
            ch = (char)tolower((unsigned char)ch);
        uf->uf_paths.hvp_canon = strdup(canon.c_str());
        const char *name = strrchr(orig.c_str(), '/') + 1;
        // The record is sized for the name and its terminator: "/plain/Report.txt" gives
        // "Report.txt", so 11 bytes. The name itself is not written here; the test of an upload
        // over an existing file finds it in mp_name after precommit.
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        m->m_pfid = plain_->fb_fid;
        cfs_path_t *c = m->m_cfp;
        c->mp_flags = HV_CFP_FILE;
        c->mp_id = uf->uf_gid;
        c->mp_rev = uf->uf_eid;
        c->mp_uid = 1001;
        memset(c->mp_username, 'u', sizeof(c->mp_username));
        hv_cftime_t cm{CM_S, CM_NS};
        memcpy(&c->mp_cmtime, &cm, sizeof(cm));
        hv_sha512_t d = digest();
        memcpy(&c->mp_checksum.ck_sha512, &d, sizeof(d));
        c->mp_size = 5000;
        m->m_state = HV_MSTATE_TRANSIENT;
        // The ids from here on differ from each other and from those above, so a field written to
        // the wrong place shows up in the byte comparison.
        m->m_altgid = test_id(30);
        m->m_alteid = test_id(31);
        m->m_altsize = 77;
        m->m_pveid = test_id(32);
        m->m_lmtime = ov_timespec{LM_S, LM_NS};
        cfs_id_t ltk = test_id(33);
        memcpy(m->m_ltk, &ltk, sizeof(m->m_ltk));
        uf->uf_mvin = m;
        if (keep)
            made_.push_back(p);
        return p;
    }
    hv_txn_t *txn(ov_u64 id)
    {
        // A bare transaction with a chosen id, for tests that call the upload steps directly
        // without reserving log space. TearDown releases it.
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_id = id;
        txns_.push_back(t);
        return t;
    }

    hv_fbuf_t *plain_ = nullptr;
    std::vector<hv_uflogpriv_t *> made_;
    std::vector<hv_txn_t *> txns_;
};

// ---- the record ----

TEST_F(UfLog, CommittedUploadWritesTheRecordTheImageWriterMakes)
{
    start_logs();
    const std::string path = "/plain/Report.txt";
    hv_uflogpriv_t *p = make(HV_REST_UPLOAD, path, HV_LOG_UPLOAD_FILE, false);
    hv_logpriv_t *lp = &p->ufp_priv;
    hv_log_typhdr_t th{};
    // The order matters: space is reserved for the path and its terminator (17 + 1 = 18 bytes
    // here), precommit settles the folder, add formats and queues the record, and the flush waits
    // on its id. Postcommit comes only after the bytes have been compared.
    ASSERT_EQ(hv_ulog_reserve(lp, path.size() + 1, &th), 0);
    ASSERT_EQ(hv_ulog_precommit(lp), 0);
    ov_u64 id = 0;
    ASSERT_EQ(hv_ulog_add(lp, &th, &id), 0);
    ASSERT_EQ(hv_ulog_idflush(id), 0);
    hv_txn_t *t = lp->p_txnp;
    hvjimage::Op o;
    o.type = HV_LOG_UPLOAD_FILE;
    o.origin = 2;
    // One less than the letters make() put into the array, the last place being the terminator's.
    // The user name below is 63 letters for the same reason.
    o.appname = std::string(31, 'A');
    o.drvid = test_id(9);
    o.userid = 1001;
    o.username = std::string(63, 'u');
    o.optime = {CM_S, CM_NS};
    o.pfid = plain_->fb_fid;
    o.gid = test_id(20);
    o.eid = test_id(21);
    o.altgid = test_id(30);
    o.alteid = test_id(31);
    o.altsize = 77;
    o.sha512 = digest();
    o.size = 5000;
    o.state = HV_MSTATE_TRANSIENT;
    o.ctyp = HV_LOG_CTYP_FULL;
    o.pveid = test_id(32);
    o.lktoken = test_id(33);
    o.lmodtime = {LM_S, LM_NS};
    o.path = path;
    // The expected bytes come from the test's own image writer, not from the code under test. The
    // length is asserted first so that memcmp cannot run past the end of a shorter record.
    hvjimage::Bytes want = hvjimage::op_payload(o);
    ASSERT_EQ(t->tx_loglen, want.size());
    EXPECT_EQ(memcmp(t->tx_logdata, want.data(), want.size()), 0);
    hv_log_ufhdr_t h;
    memcpy(&h, t->tx_logdata, sizeof(h));
    EXPECT_EQ(h.uf_len, path.size() + 1);
    EXPECT_EQ(h.uf_cmn.cmn_recver, 5u);
    hv_ulog_postcommit_phase1(lp);
    // Postcommit handed the move-in record to the folder and the transaction.
    EXPECT_EQ(p->ufp_uf.uf_mvin, nullptr);
    EXPECT_EQ(t->tx_mvin->m_utxid, id);
    EXPECT_TRUE(t->tx_mvin->m_flags & HV_MIMO_CREATE);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_EQ(plain_->fb_mvin.m_count, 1u);
    EXPECT_TRUE(lock_free(&plain_->fb_lock));
    // The log file is also read back through the log formatter, which shows that the flushed
    // record can be parsed from disk and not just from the transaction's memory.
    std::string out =
        hvjtest::run_fmtlog({"-j", "0", "-l", ulog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_NE(out.find("UPLOAD_FILE"), std::string::npos) << out;
    {
        // The test undoes by hand what postcommit did: the record leaves the folder's list under
        // the folder lock, and the transaction's pointer and count are cleared before the record
        // is put, so nothing refers to it afterwards.
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_t *m = t->tx_mvin;
        hv_mimo_remove_mvin(plain_, m);
        t->tx_mvin = nullptr;
        t->tx_mcount.fetch_sub(1);
        hv_mimo_put(m);
    }
}

TEST_F(UfLog, VainUploadsMarkTheirMoveInRecord)
{
    // Here the steps are called directly on a hand-made transaction. Of the three types the two
    // vain ones must set HV_MIMO_VAIN on the move-in record, while the plain duplicate upload must
    // not.
    for (ov_u32 typ : {HV_LOG_UPLOAD_FILE_VAIN, HV_LOG_DUPLOAD_FILE_VAIN, HV_LOG_DUPLOAD_FILE}) {
        hv_uflogpriv_t *p = make(HV_REST_UPLOAD, "/plain/v", typ);
        hv_logpriv_t *lp = &p->ufp_priv;
        lp->p_txnp = txn(50 + typ);
        ASSERT_EQ(hv_log_precommit_upload_file(lp), 0);
        // Room for the fixed header and the path: "/plain/v" is 8 characters plus its terminator,
        // hence 9. The record type is read from the first bytes of the header.
        std::vector<ov_u8> buf(HV_LOG_UF_HDRSZ + 9);
        hv_log_format_upload_file(lp, buf.data());
        ov_u32 rtyp;
        memcpy(&rtyp, buf.data(), sizeof(rtyp));
        EXPECT_EQ(rtyp, typ);
        hv_log_postcommit_upload_file(lp);
        hv_mimo_t *m = lp->p_txnp->tx_mvin;
        EXPECT_EQ(!!(m->m_flags & HV_MIMO_VAIN), typ != HV_LOG_DUPLOAD_FILE) << typ;
        // Precommit leaves the folder's lock held and unlock gives it back, so this has to run
        // before the guard below takes the same lock.
        hv_log_unlock_upload_file(lp);
        ov::LockGuard g(&plain_->fb_lock);
        hv_mimo_remove_mvin(plain_, m);
        hv_mimo_put(m);
        lp->p_txnp->tx_mvin = nullptr;
    }
}

TEST(UfLogLen, ContinuationHeadersFollowThePathLength)
{
    // With a 4096-byte sector the first one has room for 4096 - 376 - 52 = 3668 path bytes. A
    // length of 3668 therefore needs no continuation header and 3669 needs one. The next sector
    // holds another 3668, so 7336 still needs one and 7337 needs two.
    struct Case {
        ov_size len, sect;
        ov_u32 nhdr;
    } cases[] = {{1000, 4096, 0},
                 {4000, 4096, 1},
                 {4096 - 376 - 52, 4096, 0},
                 {4096 - 376 - 52 + 1, 4096, 1},
                 {4096 - 376 - 52 + 3668, 4096, 1},
                 {4096 - 376 - 52 + 3669, 4096, 2}};
    for (const Case &c : cases) {
        hv_log_typhdr_t th{};
        // The returned length is the header plus the path, for example 1000 + 376 = 1376.
        // Continuation headers are reported in typ_nhdr and are not added to it.
        EXPECT_EQ(hv_log_len_upload_file(&th, c.len, c.sect), c.len + 376);
        EXPECT_EQ(th.typ_hdrsz, 376u);
        EXPECT_EQ(th.typ_nhdr, c.nhdr) << c.len;
    }
}

// ---- precommit ----

TEST_F(UfLog, PrecommitRefusalsHoldNothing)
{
    // Three more parents, each given one flag that makes precommit refuse it. /plain stays usable
    // and supplies the cases that depend on what the folder lists.
    hv_fbuf_t *orph = env_.add(env_.rootfb(), "orph", 102);
    hv_fbuf_t *del = env_.add(env_.rootfb(), "del", 103);
    hv_fbuf_t *purg = env_.add(env_.rootfb(), "purg", 104);
    orph->fb_flags.fetch_or(HV_FB_ORPHANED);
    del->fb_flags.fetch_or(HV_FB_USER_DELETED);
    purg->fb_flags.fetch_or(HV_FB_PURGATORY);
    list(plain_,
         {entry("sub", test_id(60), test_id(61), true), entry("file", test_id(62), test_id(63)),
          entry("broken", test_id(64), test_id(65))});
    // The list of /plain cannot be read.
    auto unreadable = [] { ov_fault_fail(OV_FAULT_READ, 1, EIO, 0); };
    // No file buffer can be made.
    auto no_buffers = [] { std::swap(hv_gbuf_mpool, g_nopool); };
    // Each row is an operation, its path and the expected error. A folder in the way gives EISDIR,
    // and so does an exclusive create of a listed name; a plain create of a listed name gives
    // EAGAIN; a missing or refused parent gives ENOENT. A null `logged` means that no message is
    // checked, not that none is written.
    struct Case {
        int kind;
        const char *path;
        int rc;
        const char *logged;
        // Faults are set up just before the call and taken back right after it. The pool swap is
        // its own inverse, so no_buffers serves as both: the first call puts the null pointer in
        // the pool's place and the second restores the pool.
        void (*arm)() = nullptr, (*disarm)() = nullptr;
    } cases[] = {
        {HV_REST_UPLOAD, "/plain/sub", EISDIR, nullptr},
        {HV_SMB_UPDATE, "/plain/sub", EISDIR, nullptr},
        {HV_SMB_EXCL_CREATE, "/plain/file", EISDIR, nullptr},
        {HV_SMB_EXCL_CREATE_RDWR, "/plain/file", EISDIR, nullptr},
        {HV_SMB_CREATE, "/plain/file", EAGAIN, nullptr},
        {HV_SMB_CREATE_RDWR, "/plain/file", EAGAIN, nullptr},
        {HV_SMB_UPDATE, "/orph/file", ENOENT, nullptr},
        {HV_REST_UPLOAD, "/nope/file", ENOENT,
         "hv_log_precommit_upload_file - parent fbuf not found"},
        {HV_REST_UPLOAD, "/del/file", ENOENT, nullptr},
        {HV_REST_UPLOAD, "/purg/file", ENOENT, nullptr},
        {HV_SMB_UPDATE, "/purg/file", ENOENT, nullptr},
        {HV_REST_UPLOAD, "/plain/broken", EIO, "hv_log_precommit_upload_file - hv_stat() failed",
         unreadable, ov_fault_reset},
        {HV_SMB_CREATE, "/plain/new", ENOMEM,
         "Failed to instantiate gbuf for path: /plain/new, seqno: 0", no_buffers, no_buffers},
    };
    for (const Case &c : cases) {
        // Twice: a refusal that kept its parent would block the second.
        for (int round = 0; round < 2; round++) {
            // Messages from earlier rounds stay in the captured log, so the check is for one more
            // than before the call, not for mere presence.
            size_t seen = c.logged ? log_.count(c.logged) : 0;
            hv_uflogpriv_t *p = make(c.kind, c.path);
            if (c.arm)
                c.arm();
            int rc = hv_log_precommit_upload_file(&p->ufp_priv);
            // The fault is lifted before the expectations run, so that neither they nor the next
            // round meet it.
            if (c.disarm)
                c.disarm();
            EXPECT_EQ(rc, c.rc) << c.path << " " << c.kind;
            // A refusal leaves no folder or buffer in the context, but the move-in record must
            // still be there: it stays the context's own and goes when the context is
            // deinitialised.
            EXPECT_EQ(p->ufp_uf.uf_pfb, nullptr);
            EXPECT_EQ(p->ufp_uf.uf_gb, nullptr);
            EXPECT_NE(p->ufp_uf.uf_mvin, nullptr);
            if (c.logged) {
                EXPECT_EQ(log_.count(c.logged), seen + 1) << log_.text();
            }
        }
        // Every folder of the test is probed, not just the one in the path, so a lock left on the
        // wrong parent is found too.
        for (hv_fbuf_t *fb : {plain_, orph, del, purg})
            EXPECT_TRUE(lock_free(&fb->fb_lock)) << c.path << " " << c.kind;
    }
    // The orphaned parent refuses only the SMB update.
    hv_uflogpriv_t *p = make(HV_REST_UPLOAD, "/orph/file");
    EXPECT_EQ(hv_log_precommit_upload_file(&p->ufp_priv), 0);
    hv_log_unlock_upload_file(&p->ufp_priv);
}

// A create's new buffer carries the transaction's hold from precommit; a
// create that fails before counting its open gives the hold back at unlock,
// so nothing pins the buffer and it goes.
TEST_F(UfLog, FailedCreateGivesBackTheHoldOfItsNewBuffer)
{
    // All four kinds use the same path in turn. That works because each round ends with its buffer
    // gone, so the next create finds no file in its way.
    for (int kind :
         {HV_SMB_CREATE, HV_SMB_CREATE_RDWR, HV_SMB_EXCL_CREATE, HV_SMB_EXCL_CREATE_RDWR}) {
        SCOPED_TRACE(kind);
        hv_uflogpriv_t *p = make(kind, "/plain/new");
        ASSERT_EQ(hv_log_precommit_upload_file(&p->ufp_priv), 0);
        // This pointer is good only until unlock, which lets the buffer go. The checks after it
        // use the context and a lookup by id instead.
        hv_gbuf_t *gb = p->ufp_uf.uf_gb;
        ASSERT_NE(gb, nullptr);
        EXPECT_EQ(gb->gb_holdcnt, 1u);
        EXPECT_TRUE(p->ufp_uf.uf_gbhold);
        // The read-write kinds put the staged data back under the
        // buffer's own version.
        char dp[HV_DATAPATH_BUFSZ];
        const std::string staged = std::string(hv_gctx->hvt_smbtransient) + "/" +
                                   hv_datapath(dp, &p->ufp_uf.uf_gid, &p->ufp_uf.uf_eid);
        std::filesystem::create_directories(std::filesystem::path(staged).parent_path());
        std::ofstream(staged) << "x";
        // The error in p_err is how unlock learns that the operation failed; precommit itself has
        // succeeded here.
        p->ufp_priv.p_err = EIO;
        hv_log_unlock_upload_file(&p->ufp_priv);
        EXPECT_FALSE(p->ufp_uf.uf_gbhold);
        hv_gbinfo_t info{};
        // The lookup by id must find nothing. Had the hold of precommit been kept, the buffer
        // would still be there and the result would not be null.
        EXPECT_EQ(hv_getgbinfo_bygid(&p->ufp_uf.uf_gid, &info, 0, 0), nullptr)
            << "no hold or open keeps the buffer of a failed create";
        EXPECT_TRUE(lock_free(&plain_->fb_lock));
    }
}

TEST_F(UfLog, LookupCopyThatCannotBeMadeIsOutOfMemory)
{
    hv_uflogpriv_t *p = make(HV_REST_UPLOAD, "/plain/file");
    // The fault is set after make(), whose own allocations must succeed, and reset straight after
    // the call, before the log is searched.
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM, 0);
    int rc = hv_log_precommit_upload_file(&p->ufp_priv);
    ov_fault_reset();
    EXPECT_EQ(rc, ENOMEM);
    EXPECT_TRUE(log_.has("hv_log_precommit_upload_file - failed to allocate lookup mimo"))
        << log_.text();
    EXPECT_EQ(p->ufp_uf.uf_pfb, nullptr);
    EXPECT_TRUE(lock_free(&plain_->fb_lock));
}

TEST_F(UfLog, RestUploadOfANewNameHoldsItsParentUntilUnlock)
{
    hv_uflogpriv_t *p = make(HV_REST_UPLOAD, "/plain/new");
    // Cleared beforehand so that the 3 checked below can only have been set by precommit.
    p->ufp_uf.uf_mvin->m_ctyp = 0;
    ASSERT_EQ(hv_log_precommit_upload_file(&p->ufp_priv), 0);
    EXPECT_EQ(p->ufp_uf.uf_mvin->m_ctyp, 3u);
    EXPECT_EQ(p->ufp_uf.uf_pfb, plain_);
    // Success differs from a refusal in this point: the parent stays locked between precommit and
    // unlock, so each successful precommit needs its unlock before anything else can use the
    // folder.
    EXPECT_FALSE(lock_free(&plain_->fb_lock));
    hv_log_unlock_upload_file(&p->ufp_priv);
    EXPECT_EQ(p->ufp_uf.uf_pfb, nullptr);
    EXPECT_TRUE(lock_free(&plain_->fb_lock));
}

TEST_F(UfLog, UploadOverAnExistingFileContinuesIt)
{
    // The state found under the name decides the state of the upload: a listed file becomes
    // UPDATED, a pending LNS one UPDATED_LNS, and one that is still TRANSIENT stays so.
    struct Case {
        ov_u32 found, want;
    } cases[] = {{HV_MSTATE_DCFS, HV_MSTATE_UPDATED},
                 {HV_MSTATE_LNS, HV_MSTATE_UPDATED_LNS},
                 {HV_MSTATE_TRANSIENT, HV_MSTATE_TRANSIENT}};
    // The listed entry, then a pending change of the same name over it.
    list(plain_, {entry("report.txt", test_id(40), test_id(41))});
    for (const Case &c : cases) {
        // The listed entry has version 41. For the other two states a pending change with the same
        // file id and version 42 lies over it, so the version that precommit takes over tells
        // which of the two it found.
        hv_mimo_t *over = c.found == HV_MSTATE_DCFS
                              ? nullptr
                              : pending(plain_, "report.txt", c.found, test_id(40), test_id(42));
        // The name differs from the listed "report.txt" in case only. It must match all the same,
        // and the upload must keep the spelling it came with.
        hv_uflogpriv_t *p = make(HV_REST_UPLOAD, "/plain/Report.TXT");
        hv_mimo_t *m = p->ufp_uf.uf_mvin;
        // A wrong parent id on purpose: precommit has to replace it with the id of the folder it
        // resolved.
        m->m_pfid = test_id(99);
        ASSERT_EQ(hv_log_precommit_upload_file(&p->ufp_priv), 0);
        EXPECT_EQ(m->m_state, c.want);
        EXPECT_EQ(m->m_ctyp, 3u);
        EXPECT_TRUE(m->m_flags & HV_MIMO_EXISTING);
        EXPECT_FALSE(m->m_flags & HV_MIMO_LOOKUP);
        EXPECT_STREQ(m->m_cfp->mp_name, "Report.TXT");
        EXPECT_EQ(memcmp(&m->m_pfid, &plain_->fb_fid, sizeof(cfs_id_t)), 0);
        // What the upload continues: the listed version or the pending one.
        const cfs_id_t listed = test_id(41);
        EXPECT_EQ(
            memcmp(&m->m_cfp->mp_rev, over ? &over->m_cfp->mp_rev : &listed, sizeof(cfs_id_t)), 0);
        EXPECT_EQ(m->m_from, over);
        hv_log_unlock_upload_file(&p->ufp_priv);
        // Dropping the pending change leaves just the listed entry for the next row, which may put
        // its own change over it.
        if (over)
            drop_pending(plain_, over);
    }
}

TEST_F(UfLog, SmbUpdateTakesTheFileBufferAndItsCachingType)
{
    list(plain_, {entry("upd", test_id(20), test_id(50))});
    hv_gbuf_t *gb = mkfile(plain_, "upd", test_id(20), test_id(50));
    ASSERT_NE(gb, nullptr);
    // A partial clone gives caching type 1, a clone with HV_GB_BMHDL gives 2, and a clone without
    // it or no clone at all gives 3.
    struct Case {
        ov_u32 flags, ctyp;
    } cases[] = {{HV_GB_CLONE_PARTIAL, 1},
                 {HV_GB_CLONE_KIND | HV_GB_BMHDL, 2},
                 {HV_GB_CLONE_KIND, 3},
                 {0, 3}};
    for (const Case &c : cases) {
        gb->gb_flags.store(c.flags);
        hv_uflogpriv_t *p = make(HV_SMB_UPDATE, "/plain/upd");
        ASSERT_EQ(hv_log_precommit_upload_file(&p->ufp_priv), 0);
        EXPECT_EQ(p->ufp_uf.uf_gb, gb);
        EXPECT_EQ(p->ufp_uf.uf_mvin->m_ctyp, c.ctyp) << c.flags;
        // make() set uf_eid to id 21 while the file was made with version 50, so agreement after
        // precommit shows that the two were brought together.
        EXPECT_EQ(memcmp(&p->ufp_uf.uf_eid, &gb->gb_eid, sizeof(cfs_id_t)), 0);
        EXPECT_EQ(gb->gb_state, (ov_u32)HV_MSTATE_UPDATED);
        EXPECT_FALSE(lock_free(&gb->gb_lock));
        // The clone flags were put on by the test just to steer the caching type, so they come off
        // before unlock settles the buffer.
        gb->gb_flags.store(0);
        hv_log_unlock_upload_file(&p->ufp_priv);
        EXPECT_TRUE(lock_free(&gb->gb_lock));
        EXPECT_TRUE(lock_free(&plain_->fb_lock));
    }
}

// ---- unlock ----

class UfUnlock : public UfLog {
protected:
    void SetUp() override
    {
        UfLog::SetUp();
        // The file has the id that make() gives to uploads (20) but version 50, whereas the
        // context's uf_eid is 21. The tests below tell the old version from the staged one by this
        // difference.
        gb_ = mkfile(plain_, "upd", test_id(20), test_id(50));
        ASSERT_NE(gb_, nullptr);
    }
    // The context as precommit of `kind` leaves it: parent and file held,
    // the new content staged under `uf_eid` in the SMB-transient area.
    hv_uflogpriv_t *held(int kind, bool staged = true)
    {
        // Takes by hand what precommit would have taken, so that unlock can be tested alone. The
        // parent comes first because the file is looked up with it, and both stay locked until the
        // unlock under test. With `staged` false no data file exists, which makes a rename of it
        // fail.
        hv_uflogpriv_t *p = make(kind, "/plain/upd");
        char path[] = "/plain/upd";
        hv_fbuf_t *pfb = hv_getpfb_bypath(path, __FILE_NAME__, __LINE__);
        EXPECT_EQ(pfb, plain_);
        p->ufp_uf.uf_pfb = pfb;
        p->ufp_uf.uf_gb = hv_getgb_bygid(&gb_->gb_gid, pfb, 0, HV_LK_HELD, __FILE_NAME__, __LINE__);
        EXPECT_EQ(p->ufp_uf.uf_gb, gb_);
        gb_->gb_flags.fetch_or(HV_GB_UPLOAD_STARTED);
        if (staged)
            stage(p->ufp_uf.uf_eid);
        return p;
    }
    std::string datapath(const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        return hv_datapath(dp, &gb_->gb_gid, &eid);
    }
    // The same relative path as datapath(), placed under the SMB-transient area. The death tests
    // use the relative part alone, as their store's location changes.
    std::string smbpath(const cfs_id_t &eid)
    {
        char dp[HV_DATAPATH_BUFSZ];
        return std::string(hv_gctx->hvt_smbtransient) + "/" + hv_datapath(dp, &gb_->gb_gid, &eid);
    }
    void stage(const cfs_id_t &eid)
    {
        std::string f = smbpath(eid);
        std::filesystem::create_directories(std::filesystem::path(f).parent_path());
        std::ofstream(f) << "new content";
    }
    hv_gbuf_t *gb_ = nullptr;
};

TEST_F(UfUnlock, FailedSmbOperationsSettleByKind)
{
    // Only an update moved its data within the SMB-transient area (a
    // clone for its readers); a read-write create's clone is made there
    // under the buffer's own version once its record is journalled, so a
    // file under uf_eid is none of its own and stays.
    struct Case {
        int kind;
        bool renamed_back;
        bool settled;  // as a success: the upload mark goes with the buffer
    } cases[] = {{HV_SMB_UPDATE, true, false},
                 {HV_SMB_CREATE_RDWR, false, false},
                 {HV_SMB_EXCL_CREATE_RDWR, false, false},
                 {HV_SMB_CREATE, false, true},
                 {HV_SMB_EXCL_CREATE, false, true}};
    // For a failed update the file staged under id 21 must end up under the buffer's version 50.
    // For the creates it stays where it is, and the two without read-write access also lose the
    // upload mark although p_err is set.
    for (const Case &c : cases) {
        hv_uflogpriv_t *p = held(c.kind);
        p->ufp_priv.p_err = EIO;
        // Copied before unlock, so the checks do not depend on what unlock leaves in the context.
        const cfs_id_t staged = p->ufp_uf.uf_eid;
        hv_log_unlock_upload_file(&p->ufp_priv);
        EXPECT_EQ(access(smbpath(gb_->gb_eid).c_str(), F_OK) == 0, c.renamed_back) << c.kind;
        EXPECT_EQ(access(smbpath(staged).c_str(), F_OK) == 0, !c.renamed_back) << c.kind;
        EXPECT_EQ(!!(gb_->gb_flags.load() & HV_GB_UPLOAD_STARTED), !c.settled) << c.kind;
        EXPECT_EQ(p->ufp_uf.uf_gb, nullptr);
        EXPECT_EQ(p->ufp_uf.uf_pfb, nullptr);
        EXPECT_TRUE(lock_free(&gb_->gb_lock));
        EXPECT_TRUE(lock_free(&plain_->fb_lock));
        // One buffer serves every row, so both possible files and the flags are cleared here.
        // Removing a file that is not there is no error.
        std::filesystem::remove(smbpath(gb_->gb_eid));
        std::filesystem::remove(smbpath(staged));
        gb_->gb_flags.store(0);
    }
}

TEST_F(UfUnlock, RenameBackThatFailsIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs in a store of its own: its folder differs.
    std::string want = "Cannot undo the rename of smbtrans file from .*/smbtransient/" +
                       datapath(test_id(21)) + " to .*/smbtransient/" + datapath(test_id(50));
    // The body runs in a child process, so its changes do not reach this one. Its log goes to
    // stderr because that is where EXPECT_DEATH looks for the message. The rename fails since
    // held() was told to stage nothing.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_uflogpriv_t *p = held(HV_SMB_UPDATE, false);
            p->ufp_priv.p_err = EIO;
            hv_log_unlock_upload_file(&p->ufp_priv);
        },
        want);
}

// Pretends that every file already has a recovery record, so that unlock gets past reading it and
// meets the failing write below.
int get_some(const char * /*path*/, struct hv_rcvry_xattr *x)
{
    x->rcvry_txid = 9;
    return 0;
}
int set_fails(const char * /*path*/, struct hv_rcvry_xattr * /*x*/) { return EIO; }

TEST_F(UfUnlock, FailedRecoveryRecordWriteOfAnOpenFileIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hv_host.HvGetRcvryXattr = get_some;
    hv_host.HvSetRcvryXattr = set_fails;
    std::string want = "Failed to set rcvry xattr of file .*/smbtransient/" + datapath(test_id(21));
    // One reader makes the file count as open, which is what has unlock rewrite the recovery
    // record. A plain create does so even with p_err set, as unlock settles it like a success.
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_uflogpriv_t *p = held(HV_SMB_CREATE);
            p->ufp_priv.p_err = EIO;
            gb_->gb_smbreaders = 1;
            hv_log_unlock_upload_file(&p->ufp_priv);
        },
        want);
}

// ---- recovery information ----

struct Xattrs {
    std::mutex mu;
    std::map<std::string, hv_rcvry_xattr_t> recs;
    std::map<std::string, std::string> paths;
    int get_err = 0, set_err = 0;
} g_x;

int xget(const char *path, struct hv_rcvry_xattr *x)
{
    std::lock_guard<std::mutex> g(g_x.mu);
    if (g_x.get_err)
        return g_x.get_err;
    // A path with no record answers ENODATA, which the save step takes as a new file and not as a
    // failure.
    auto it = g_x.recs.find(path);
    if (it == g_x.recs.end())
        return ENODATA;
    *x = it->second;
    // The caller gets its own copy of the path, so freeing or changing it cannot touch the stored
    // string.
    x->rcvry_path = strdup(g_x.paths[path].c_str());
    return 0;
}
int xset(const char *path, struct hv_rcvry_xattr *x)
{
    std::lock_guard<std::mutex> g(g_x.mu);
    if (g_x.set_err)
        return g_x.set_err;
    // The record is copied with its path pointer cleared, since that memory belongs to the caller
    // and may be gone by the next read. A forced error returns earlier and stores nothing.
    hv_rcvry_xattr_t c = *x;
    g_x.paths[path] = x->rcvry_path ? x->rcvry_path : "";
    c.rcvry_path = nullptr;
    g_x.recs[path] = c;
    return 0;
}

class UfRecovery : public UfLog {
protected:
    void SetUp() override
    {
        UfLog::SetUp();
        {
            // The store is global and outlives each test, so records and forced errors of the
            // previous one are cleared before the handlers are installed.
            std::lock_guard<std::mutex> g(g_x.mu);
            g_x.recs.clear();
            g_x.paths.clear();
            g_x.get_err = g_x.set_err = 0;
        }
        hv_host.HvGetRcvryXattr = xget;
        hv_host.HvSetRcvryXattr = xset;
    }
    hv_uflogpriv_t *ctx(ov_u64 txid)
    {
        hv_uflogpriv_t *p = make(HV_SMB_CREATE, "/plain/Staged.doc");
        p->ufp_priv.p_txnp = txn(txid);
        return p;
    }
    // The directory and file name that the tests pass to the save step, joined by a slash; the
    // record must be stored under exactly this path.
    const std::string key = "/stage/dir/smbopen.x.1";
};

TEST_F(UfRecovery, NewRecordCarriesTheDataModelsFields)
{
    hv_uflogpriv_t *p = ctx(42);
    // Changed from the TRANSIENT that make() sets, so the stored state is shown to come from this
    // move-in record.
    p->ufp_uf.uf_mvin->m_state = HV_MSTATE_UPDATED;
    ASSERT_EQ(hv_log_save_recvry_info_upload_file(&p->ufp_priv, "smbopen.x.1", "/stage/dir"), 0);
    ASSERT_EQ(g_x.recs.count(key), 1u);
    const hv_rcvry_xattr_t &x = g_x.recs[key];
    EXPECT_EQ(x.rcvry_ver, (ov_u32)HV_RCVRY_XATTR_VERSION);
    auto eq = [](const cfs_id_t &a, const cfs_id_t &b) { return memcmp(&a, &b, 16) == 0; };
    EXPECT_TRUE(eq(x.rcvry_pfid, plain_->fb_fid));
    EXPECT_TRUE(eq(x.rcvry_gid, test_id(20)));
    EXPECT_TRUE(eq(x.rcvry_eid, test_id(21)));
    EXPECT_TRUE(eq(x.rcvry_pveid, test_id(32)));
    EXPECT_TRUE(eq(x.rcvry_altgid, test_id(30)));
    EXPECT_TRUE(eq(x.rcvry_alteid, test_id(31)));
    EXPECT_EQ(x.rcvry_altsize, 77u);
    EXPECT_TRUE(eq(x.rcvry_lktoken, test_id(33)));
    EXPECT_EQ(x.rcvry_optime.tv_sec, CM_S);
    EXPECT_EQ(x.rcvry_optime.tv_nsec, CM_NS);
    EXPECT_EQ(x.rcvry_lmtime.tv_sec, LM_S);
    EXPECT_EQ(x.rcvry_lmtime.tv_nsec, LM_NS);
    // No parent is set in this context, which gives 3. The next test sets a parent that is marked
    // local and expects 1.
    EXPECT_EQ(x.rcvry_pfstate, 3u);
    EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_UPDATED);
    EXPECT_EQ(x.rcvry_uid, 1001u);
    EXPECT_EQ(std::string(x.rcvry_usernm), std::string(63, 'u'));
    EXPECT_EQ(g_x.paths[key], "/plain/Staged.doc");
    EXPECT_EQ(x.rcvry_txid, 42u);
}

TEST_F(UfRecovery, ExistingRecordKeepsWhatIsNotListed)
{
    // An old transaction id of 0 or 1 is replaced by the current 42, while 2 and 7 are kept.
    struct Case {
        ov_u64 had, want;
    } cases[] = {{0, 42}, {1, 42}, {2, 2}, {7, 7}};
    for (const Case &c : cases) {
        hv_rcvry_xattr_t old{};
        old.rcvry_txid = c.had;
        // The next four fields must survive the save unchanged. The state and the path after them
        // are old values that the save has to overwrite.
        old.rcvry_otxid = 555;
        old.rcvry_sgid = test_id(60);
        old.rcvry_ogid = test_id(61);
        old.rcvry_seqno = 8;
        old.rcvry_gstate = 6;
        g_x.recs[key] = old;
        g_x.paths[key] = "/old/path";
        hv_uflogpriv_t *p = ctx(42);
        // A parent known only locally.
        p->ufp_uf.uf_pfb = plain_;
        plain_->fb_flags.fetch_or(HV_FB_LOCAL);
        ASSERT_EQ(hv_log_save_recvry_info_upload_file(&p->ufp_priv, "smbopen.x.1", "/stage/dir"),
                  0);
        plain_->fb_flags.fetch_and(~HV_FB_LOCAL);
        // The folder was put in the context without being locked, so the pointer is removed again
        // before TearDown deinitialises the context and could release a lock it never took.
        p->ufp_uf.uf_pfb = nullptr;
        const hv_rcvry_xattr_t &x = g_x.recs[key];
        EXPECT_EQ(x.rcvry_txid, c.want) << c.had;
        EXPECT_EQ(x.rcvry_otxid, 555u);
        EXPECT_EQ(memcmp(&x.rcvry_sgid, &old.rcvry_sgid, 16), 0);
        EXPECT_EQ(memcmp(&x.rcvry_ogid, &old.rcvry_ogid, 16), 0);
        EXPECT_EQ(x.rcvry_seqno, 8u);
        EXPECT_EQ(x.rcvry_gstate, (ov_u32)HV_MSTATE_TRANSIENT);
        EXPECT_EQ(x.rcvry_pfstate, 1u);
        EXPECT_EQ(g_x.paths[key], "/plain/Staged.doc");
    }
}

TEST_F(UfRecovery, FailuresAreLoggedAndReturned)
{
    // In the third row the read finds no record, which is accepted, and the write then fails. In
    // each row the error comes back unchanged, one message is added and no record is stored.
    struct Case {
        int get_err, set_err;
        const char *logged;
    } cases[] = {
        {EIO, 0,
         "could not get xattr of a file /stage/dir/smbopen.x.1 that is already in "
         "smbtransient"},
        {ENOMEM, 0, "Failed to allocate memory for recvry xattr"},
        {0, EIO, "Failed to set recvry xattr"},
    };
    for (const Case &c : cases) {
        size_t seen = log_.count(c.logged);
        g_x.get_err = c.get_err;
        g_x.set_err = c.set_err;
        hv_uflogpriv_t *p = ctx(42);
        int want = c.get_err ? c.get_err : c.set_err;
        EXPECT_EQ(hv_log_save_recvry_info_upload_file(&p->ufp_priv, "smbopen.x.1", "/stage/dir"),
                  want);
        EXPECT_EQ(log_.count(c.logged), seen + 1) << log_.text();
        EXPECT_EQ(g_x.recs.count(key), 0u);
    }
    // Through the protocol's step 8 of the row.
    g_x.get_err = g_x.set_err = 0;
    hv_uflogpriv_t *p = ctx(43);
    // The general entry point must reach the same writer; id 43 sets this record apart from the 42
    // used above.
    EXPECT_EQ(hv_ulog_save_recvry_info(&p->ufp_priv, "smbopen.x.1", "/stage/dir"), 0);
    EXPECT_EQ(g_x.recs[key].rcvry_txid, 43u);
}

// ---- an open file takes its new ids ----

class UfOpenFile : public UfUnlock {
protected:
    // Joins the held file of UfUnlock with the in-memory recovery store, since unlocking an open
    // file also updates its record.
    void SetUp() override
    {
        UfUnlock::SetUp();
        std::lock_guard<std::mutex> g(g_x.mu);
        g_x.recs.clear();
        g_x.paths.clear();
        g_x.get_err = g_x.set_err = 0;
        hv_host.HvGetRcvryXattr = xget;
        hv_host.HvSetRcvryXattr = xset;
    }
};

TEST_F(UfOpenFile, ReadersKeepTheBufferWhichFollowsTheStagedVersion)
{
    hv_uflogpriv_t *p = held(HV_SMB_UPDATE);
    const cfs_id_t staged = p->ufp_uf.uf_eid;
    {
        std::lock_guard<std::mutex> g(g_x.mu);
        // The record must exist under the staged path beforehand, with its ids zero, so that the
        // ids found later are known to come from unlock.
        g_x.recs[smbpath(staged)] = hv_rcvry_xattr_t{};
        g_x.paths[smbpath(staged)] = "/plain/upd";
    }
    // One reader keeps the file open across the unlock, and p_err stays unset, so this is the
    // successful case. The count is put back right after, before teardown sees the buffer.
    gb_->gb_smbreaders = 1;
    hv_log_unlock_upload_file(&p->ufp_priv);
    gb_->gb_smbreaders = 0;
    // The buffer moves from version 50 to the staged 21, and the recovery record names that
    // version both as its own and as the previous one.
    EXPECT_EQ(memcmp(&gb_->gb_eid, &staged, sizeof(cfs_id_t)), 0);
    // Its upload is journalled: the mark that it started goes, as for a
    // buffer nobody holds open.
    EXPECT_FALSE(gb_->gb_flags.load() & HV_GB_UPLOAD_STARTED);
    const hv_rcvry_xattr_t &x = g_x.recs[smbpath(staged)];
    EXPECT_EQ(memcmp(&x.rcvry_eid, &staged, sizeof(cfs_id_t)), 0);
    EXPECT_EQ(memcmp(&x.rcvry_pveid, &staged, sizeof(cfs_id_t)), 0);
    EXPECT_TRUE(lock_free(&gb_->gb_lock));
    EXPECT_TRUE(lock_free(&plain_->fb_lock));
    std::filesystem::remove(smbpath(staged));
}

}  // namespace

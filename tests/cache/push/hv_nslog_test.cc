// The delete and rename rows' user-log steps on a real store: records as the
// journal image writer makes them, precommit's refusals with nothing left
// held, and the pending-change records postcommit hands to the folders.
#include <atomic>
#include <fstream>
#include <thread>

#include "hv_cfflimage.h"
#include "hv_fbrec.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_nslog.h"
#include "hv_push_env.h"
#include "hv_gbuf.h"
#include "hv_host.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_mcache_env.h"
#include "ov_fault.h"
#include "hv_rfloc.h"
#include "hv_stat.h"

namespace {

using hvjimage::test_id;
using hvjtest::S;

using hvptest::CM_NS;
using hvptest::CM_S;
using hvptest::lower;
using hvptest::own;
using hvptest::PushEnv;
using hvptest::set_paths;

// The probe runs in a second thread, so a lock that the test thread itself still holds counts as
// taken. A lock it gets is released at once, and the answer describes only that moment.
bool lock_free(ov_lock_t *lk)
{
    std::atomic<bool> ok{false};
    std::thread th([&] {
        if (ov_trylock(lk) == 0) {
            ov_unlock(lk);
            ok = true;
        }
    });
    // The join comes before ok is read, so the probe has finished and the lock is back in its
    // earlier state when the caller goes on.
    th.join();
    return ok;
}

// Gets a record with room for the last path component and its terminator: "/a/F.txt" gives
// "F.txt", 5 characters, so the size asked for is 6. The path must contain a slash, since the
// result of strrchr is used unchecked. The caller has to put the record or hand it on.
hv_mimo_t *mimo_for(const std::string &path)
{
    return hv_mimo_get(strlen(strrchr(path.c_str(), '/') + 1) + 1);
}

// These ids tie three places together: the folder buffers made in SetUp, the entries of the list
// written for "/a", and the journal records the tests expect. A value changed in one place only
// makes lookups or comparisons fail.
const cfs_id_t F_GID = hvcfflimage::cloud_id(10), F_EID = hvcfflimage::cloud_id(20),
               H_GID = hvcfflimage::cloud_id(13), SUB_FID = hvcfflimage::cloud_id(11),
               OTHER_FID = hvcfflimage::cloud_id(12), A_FID = hvcfflimage::cloud_id(2);

// Builds a small store: the purgatory and "/a" under the root, "/a/sub" below that, each with a
// folder buffer, and a list for "/a" naming F.txt, h.txt, sub and other. The folder "other" stands
// in the list only; a test that needs a buffer for it adds one. The helpers make operation
// contexts, journal them and compare the bytes written.
class NsLog : public PushEnv {
protected:
    void SetUp() override
    {
        PushEnv::SetUp();
        hv_fbuf_t *root = env_.rootfb();
        purg_ = env_.add(root, "purgatory", 4, HV_FB_PURGATORY, nullptr, true);
        // Deleting a folder locks this buffer as the destination of a move, so it has to be set
        // before any folder delete runs.
        hv_gctx->hvt_purge_fb = purg_;
        a_ = env_.add(root, "a", 5, 0, &A_FID, true);
        sub_ = env_.add(a_, "sub", 6, 0, &SUB_FID, true);
        ASSERT_TRUE(purg_ && a_ && sub_);
        hvcfflimage::List l;
        l.fid = A_FID;
        l.name = "a";
        hvcfflimage::Record f = hvcfflimage::file("F.txt", 10, 100);
        f.id = F_GID;
        f.rev = F_EID;
        // A single repeated byte lets the tests build the expected hash with a memset.
        f.sha.fill(0x5a);
        hvcfflimage::Record h = hvcfflimage::file("h.txt", 13, 50);
        h.id = H_GID;
        hvcfflimage::Record s = hvcfflimage::dir("sub", 11);
        s.id = SUB_FID;
        hvcfflimage::Record o = hvcfflimage::dir("other", 12);
        o.id = OTHER_FID;
        l.records = {f, h, s, o};
        auto img = l.image();
        // The list goes to disk as the "cffl" file in the folder's directory below hvt_mdfs. F.txt
        // and h.txt have no file buffer unless a test makes one, so this list is what makes them
        // known.
        std::ofstream(std::string(hv_gctx->hvt_mdfs) + "/a/cffl", std::ios::binary)
            .write((const char *)img.data(), (std::streamsize)img.size());
    }
    void TearDown() override
    {
        // Only contexts that were never journalled are still in made_, since journal() takes out
        // the others. Each is unlocked before it is freed, also when its precommit was refused or
        // the test has already unlocked it, so log_unlock has to cope with a context that holds
        // nothing.
        for (hv_logpriv_t *p : made_) {
            ulogsw[p->p_typ].log_unlock(p);
            hv_nsop_priv_free(p);
        }
        // The pointers can be null when SetUp stopped at its assertion, because TearDown runs even
        // then. The folders are emptied before PushEnv::TearDown, while their buffers are still
        // there to be locked.
        for (hv_fbuf_t *fb : {a_, sub_, purg_})
            if (fb)
                drop_all(fb);
        for (hv_txn_t *t : txns_)
            hv_txn_deinit(t);
        PushEnv::TearDown();
    }
    // The records postcommit left in a folder go with the test.
    static void drop_all(hv_fbuf_t *fb)
    {
        ov::LockGuard g(&fb->fb_lock);
        for (hv_mimohd_t *hd : {&fb->fb_mvout, &fb->fb_mvin}) {
            hv_mimo_t *h = hv_mimohd_node(hd);
            // The list is a ring around its head node, so it is empty when the head's next pointer
            // leads back to the head. Every pass takes the first record off, which is why the loop
            // reads m_ftnext afresh and does not walk on from a removed node.
            while (h->m_ftnext != h) {
                hv_mimo_t *m = h->m_ftnext;
                if (hd == &fb->fb_mvout)
                    hv_mimo_remove_mvout(fb, m);
                else
                    hv_mimo_remove_mvin(fb, m);
                // Takes back what postcommit gave the transaction: one count for each record, and
                // its pointers to them. Both pointers are cleared at the first record of a rename;
                // the second is still reached through the folder's list and lowers the count from
                // 1 to 0.
                if (m->m_cltxnp) {
                    m->m_cltxnp->tx_mcount.fetch_sub(1);
                    m->m_cltxnp->tx_mvin = m->m_cltxnp->tx_mvout = nullptr;
                }
                // The reference is given back last, because the steps above still read the record.
                hv_mimo_put(m);
            }
        }
    }
    // These values and those in op() must agree, as the journal tests compare whole records. The
    // process name is filled to its last byte without a terminator, and op() expects 31 letters of
    // it in the record.
    void fill_priv(hv_logpriv_t *lp)
    {
        lp->p_origin = 1;
        memset(lp->p_procname, 'P', sizeof(lp->p_procname));
        lp->p_drvid = test_id(9);
    }
    // The type chooses the path through precommit: HV_NSOP_REST stands for the host's delete,
    // which works without a file buffer, and HV_NSOP_VFS for a client's, which is refused when
    // there is none. The context stays in made_ until journal() passes it on.
    hv_logpriv_t *df(const std::string &path, int type = HV_NSOP_REST)
    {
        hv_logpriv_t *p = hv_nsop_priv_alloc(HV_LOG_DELETE_FILE);
        fill_priv(p);
        hv_dflog_of(p)->df_type = type;
        set_paths(&hv_dflog_of(p)->df_paths, path);
        hv_dflog_of(p)->df_mvout = mimo_for(path);
        made_.push_back(p);
        return p;
    }
    hv_logpriv_t *dd(const std::string &path)
    {
        hv_logpriv_t *p = hv_nsop_priv_alloc(HV_LOG_DELETE_DIR);
        fill_priv(p);
        hv_ddlog_of(p)->dd_type = HV_NSOP_REST;
        set_paths(&hv_ddlog_of(p)->dd_paths, path);
        hv_ddlog_of(p)->dd_mvout = mimo_for(path);
        made_.push_back(p);
        return p;
    }
    // A rename needs two records, each sized for its own name: the move-out for the source and the
    // move-in for the destination. "/a/F.txt" to "/a/sub/Mixed Case.TXT" asks for 6 and 15 bytes.
    hv_logpriv_t *rf(const std::string &src, const std::string &dst, bool dtmp = false)
    {
        hv_logpriv_t *p = hv_nsop_priv_alloc(HV_LOG_RENAME_FILE);
        fill_priv(p);
        hv_rflog_t *r = hv_rflog_of(p);
        r->rf_type = HV_NSOP_REST;
        set_paths(&r->rf_spaths, src);
        set_paths(&r->rf_dpaths, dst, dtmp);
        r->rf_mvout = mimo_for(src);
        r->rf_mvin = mimo_for(dst);
        made_.push_back(p);
        return p;
    }
    hv_logpriv_t *rd(const std::string &src, const std::string &dst)
    {
        hv_logpriv_t *p = hv_nsop_priv_alloc(HV_LOG_RENAME_DIR);
        fill_priv(p);
        hv_rdlog_t *r = hv_rdlog_of(p);
        set_paths(&r->rd_spaths, src);
        set_paths(&r->rd_dpaths, dst);
        r->rd_mvout = mimo_for(src);
        r->rd_mvin = mimo_for(dst);
        made_.push_back(p);
        return p;
    }
    // Journals the operation as the frame does: reserve, precommit, owner,
    // add, flush. The record's txid.
    ov_u64 journal(hv_logpriv_t *lp, ov_size len, std::vector<hv_mimo_t *> owned)
    {
        hv_log_typhdr_t th{};
        // The checks here are EXPECT and not ASSERT because the function returns a value, and a
        // fatal assertion can only be used in a function returning void. The length counts the
        // paths with their terminators: 8 + 1 = 9 for deleting "/a/F.txt", 8 + 8 + 2 = 18 for
        // renaming it to "/a/g.txt".
        EXPECT_EQ(hv_ulog_reserve(lp, len, &th), 0);
        // On success the locks taken here stay held when journal() returns. The test has to call
        // hv_ulog_postcommit_phase1, after which it can check that they are free.
        EXPECT_EQ(hv_ulog_precommit(lp), 0) << log_.text();
        // The transaction owns the context now.
        std::erase(made_, lp);
        for (hv_mimo_t *m : owned)
            own(m);
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(lp, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        return id;
    }
    // Fills in what the operations have in common. The ids, sizes, state and clone kind are left
    // to the test, which knows what precommit should have found.
    hvjimage::Op op(ov_u32 type, const std::string &path)
    {
        hvjimage::Op o;
        o.type = type;
        o.origin = 1;
        o.appname = std::string(31, 'P');
        o.drvid = test_id(9);
        o.userid = 1001;
        o.username = "alice";
        o.optime = {CM_S, CM_NS};
        o.path = path;
        return o;
    }
    // Reads the payload kept in the transaction, and is called before postcommit phase 1. The
    // lengths are compared first with a fatal check, so the loop cannot run past the end of
    // tx_logdata; the index it stops at names the first wrong byte.
    void expect_record(hv_logpriv_t *lp, const hvjimage::Op &o)
    {
        hvjimage::Bytes want = hvjimage::op_payload(o);
        hv_txn_t *t = lp->p_txnp;
        ASSERT_EQ(t->tx_loglen, want.size());
        size_t at = 0;
        while (at < want.size() && t->tx_logdata[at] == want[at])
            at++;
        EXPECT_EQ(at, want.size()) << "first difference at byte " << at;
    }
    // Looks the name up in folded form, "/a/f.txt" for "/a/F.txt", and returns 0 or an errno
    // value. The record is only scratch space for the lookup and is put back whatever the result.
    int stat_of(const std::string &path)
    {
        std::string p = lower(path);
        hv_mimo_t *m = mimo_for(path);
        int rc = hv_stat(nullptr, p.data(), m, nullptr, false);
        hv_mimo_put(m);
        return rc;
    }

    hv_fbuf_t *purg_ = nullptr, *a_ = nullptr, *sub_ = nullptr;
    // Contexts the test still owns, to be unlocked and freed in TearDown.
    std::vector<hv_logpriv_t *> made_;
    std::vector<hv_txn_t *> txns_;
};

// ---- delete file ----

TEST_F(NsLog, DeletedFileIsJournalledAndLeavesTheListing)
{
    start_logs();
    const std::string path = "/a/F.txt";
    hv_logpriv_t *lp = df(path);
    // Kept in a local because postcommit clears df_mvout once the record has moved on to the
    // transaction.
    hv_mimo_t *m = hv_dflog_of(lp)->df_mvout;
    // Shows that the name resolves beforehand, so that the ENOENT at the end is the work of the
    // delete. The lookup uses a record of its own and leaves m alone.
    ASSERT_EQ(stat_of(path), 0);
    cfs_id_t ltk = test_id(33);
    // The token has to be in the record before the journal entry is built, which then carries it
    // as lktoken.
    memcpy(m->m_ltk, &ltk, sizeof(ltk));
    ov_u64 id = journal(lp, path.size() + 1, {m});
    hvjimage::Op o = op(HV_LOG_DELETE_FILE, path);
    o.pfid = A_FID;
    o.gid = F_GID;
    o.eid = F_EID;
    // A file straight from the list is its own clone source.
    o.altgid = F_GID;
    o.alteid = F_EID;
    o.altsize = 100;
    memset(&o.sha512, 0x5a, sizeof(o.sha512));
    o.size = 100;
    o.state = HV_MSTATE_DCFS;
    // A host's delete records kind 3, the same value a client's delete gives for a buffer without
    // clone flags.
    o.ctyp = 3;
    o.lktoken = ltk;
    expect_record(lp, o);
    hv_txn_t *t = lp->p_txnp;
    // Hands the move-out record from the context to the transaction and to the parent's list, and
    // releases the parent's lock. The transaction then counts one record.
    hv_ulog_postcommit_phase1(lp);
    EXPECT_EQ(hv_dflog_of(lp)->df_mvout, nullptr);
    EXPECT_EQ(hv_dflog_of(lp)->df_pfb, nullptr);
    EXPECT_EQ(t->tx_mvout, m);
    EXPECT_TRUE(m->m_flags & HV_MIMO_DELETE);
    EXPECT_EQ(m->m_utxid, id);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_EQ(a_->fb_mvout.m_count, 1u);
    EXPECT_TRUE(lock_free(&a_->fb_lock));
    // The pending record now hides the name. h.txt comes from the same list and must still be
    // found, so only the one entry may be hidden.
    EXPECT_EQ(stat_of(path), ENOENT);
    EXPECT_EQ(stat_of("/a/h.txt"), 0);
    // Reads the journal file back through the log formatter, which checks the file itself and not
    // just the copy in memory.
    std::string out =
        hvjtest::run_fmtlog({"-j", "0", "-l", ulog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find("DELETE_FILE"), std::string::npos) << out;
    EXPECT_NE(out.find(path), std::string::npos) << out;
}

// A file buffer can outlive the file's opens (a hold, a cloud lock on its
// way back). The host's delete takes it along as a client's delete does:
// no longer found by the name, it leaves the name to a file made there
// later, whose buffer would otherwise be a second one for that name.
TEST_F(NsLog, HostDeleteTakesAlongTheFilesRemainingBuffer)
{
    start_logs();
    // The buffer carries the same ids as the list entry, so both describe one file.
    hv_gbuf_t *gb = mkfile(a_, "F.txt", F_GID, F_EID);
    ASSERT_NE(gb, nullptr);
    const std::string path = "/a/F.txt";
    hv_logpriv_t *lp = df(path);
    hv_mimo_t *m = hv_dflog_of(lp)->df_mvout;
    journal(lp, path.size() + 1, {m});
    // Precommit finds the buffer for a host's delete too, although it does not depend on one as a
    // client's delete does.
    EXPECT_EQ(hv_dflog_of(lp)->df_gb, gb);
    EXPECT_EQ(m->m_ctyp, 3u) << "the record's clone kind stays the host's";
    hv_ulog_postcommit_phase1(lp);
    EXPECT_TRUE(gb->gb_flags.load() & HV_GB_DELETED);
    EXPECT_TRUE(lock_free(&gb->gb_lock));
    EXPECT_TRUE(lock_free(&a_->fb_lock));
    hv_gbinfo_t info{};
    // Lookup by name goes by the folded path, and null means that no buffer was found.
    ASSERT_EQ(hv_getgbinfo_bypath("/a/f.txt", &info, 0, 0), nullptr);
    // The new file has ids of its own, so the comparison below can tell whether the name leads to
    // it or to the deleted buffer.
    EXPECT_NE(mkfile(a_, "F.txt", test_id(70), test_id(71)), nullptr);
    hv_gbinfo_t now{};
    ASSERT_NE(hv_getgbinfo_bypath("/a/f.txt", &now, 0, 0), nullptr);
    const cfs_id_t made = test_id(70);
    EXPECT_EQ(hv_cfs_id_compare(&now.gbin_gid, &made), 0);
    // The name no longer leads to the old buffer, so it is fetched by its id with HV_LK_DELETED.
    // Its hold count is cleared before the reference goes back.
    if (hv_gbuf_t *old =
            hv_getgb_bygid(&F_GID, nullptr, 0, HV_LK_DELETED, __FILE_NAME__, __LINE__)) {
        old->gb_holdcnt = 0;
        hv_putgb(old, __FILE_NAME__, __LINE__);
    }
}

TEST_F(NsLog, DeleteFilePrecommitRefusesAndHoldsNothing)
{
    // This parent has a buffer but is marked deleted, and must be refused with the same ENOENT as
    // a parent that does not exist.
    hv_fbuf_t *gone = env_.add(env_.rootfb(), "gone", 7, HV_FB_USER_DELETED, nullptr, true);
    struct Case {
        const char *path;
        int type;
        int rc;
        const char *logged;
    } cases[] = {
        {"/nowhere/f", HV_NSOP_REST, ENOENT,
         "hv_log_precommit_delete_file - parent fbuf not found"},
        {"/gone/f", HV_NSOP_REST, ENOENT, nullptr},
        {"/a/none.txt", HV_NSOP_REST, ENOENT, "hv_log_precommit_delete_file - hv_stat() failed"},
        {"/a/F.txt", HV_NSOP_VFS, ENOENT, "get gbuf bypath failed for /a/f.txt"},
    };
    // The cases fail at different points: at the parent, at the file's lookup, and, for F.txt,
    // only at the file buffer. That last one is refused because of its type, as no buffer was made
    // for the file. A null message means that none is checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        hv_logpriv_t *lp = df(c.path, c.type);
        EXPECT_EQ(hv_log_precommit_delete_file(lp), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        }
        // The refused context must not keep a parent, because TearDown still runs log_unlock on
        // it.
        EXPECT_EQ(hv_dflog_of(lp)->df_pfb, nullptr);
        EXPECT_TRUE(lock_free(&a_->fb_lock));
        EXPECT_TRUE(lock_free(&gone->fb_lock));
    }
}

TEST_F(NsLog, SmbDeleteTakesTheCloneKindFromTheFileBuffer)
{
    hv_gbuf_t *gb = mkfile(a_, "F.txt", F_GID, F_EID);
    ASSERT_NE(gb, nullptr);
    struct Case {
        ov_u32 flags;
        ov_u32 ctyp;
    } cases[] = {{HV_GB_CLONE_PARTIAL, 1},
                 {HV_GB_CLONE_KIND | HV_GB_BMHDL, 2},
                 {HV_GB_CLONE_KIND, 3},
                 {0, 3}};
    // The partial flag gives kind 1. HV_GB_CLONE_KIND gives 2 together with HV_GB_BMHDL and 3
    // without it, and a buffer with no flags also gives 3.
    for (const Case &c : cases) {
        gb->gb_flags = c.flags;
        hv_logpriv_t *lp = df("/a/F.txt", HV_NSOP_VFS);
        ASSERT_EQ(hv_log_precommit_delete_file(lp), 0) << log_.text();
        EXPECT_EQ(hv_dflog_of(lp)->df_mvout->m_ctyp, c.ctyp);
        EXPECT_EQ(hv_dflog_of(lp)->df_gb, gb);
        // Every round takes the parent's lock again, so it has to be released here before the next
        // precommit. The context stays in made_ and is unlocked once more in TearDown.
        hv_log_unlock_delete_file(lp);
        EXPECT_TRUE(lock_free(&a_->fb_lock));
    }
    gb->gb_flags = 0;
}

// ---- delete folder ----

TEST_F(NsLog, DeletedFolderIsJournalledWithTheRenameLockIntoThePurgatory)
{
    start_logs();
    const std::string path = "/a/sub";
    hv_logpriv_t *lp = dd(path);
    hv_mimo_t *m = hv_ddlog_of(lp)->dd_mvout;
    // A folder delete is a move into the purgatory: the old parent loses one link and the
    // purgatory gains one. The counts are read before precommit so that the change can be
    // measured.
    const ov_u32 a_links = a_->fb_nlink, p_links = purg_->fb_nlink;
    ov_u64 id = journal(lp, path.size() + 1, {m});
    hv_rename_lock_t *lk = &hv_ddlog_of(lp)->dd_renlk;
    EXPECT_EQ(lk->re_fb, sub_);
    EXPECT_EQ(lk->re_spfb, a_);
    EXPECT_EQ(lk->re_dpfb, purg_);
    hvjimage::Op o = op(HV_LOG_DELETE_DIR, path);
    // The record of a folder delete carries origin 0, although fill_priv() put 1 into the context.
    o.origin = 0;
    o.pfid = A_FID;
    o.fid = SUB_FID;
    o.state = HV_MSTATE_DCFS;
    expect_record(lp, o);
    hv_ulog_postcommit_phase1(lp);
    EXPECT_TRUE(m->m_flags & HV_MIMO_DELETE);
    EXPECT_EQ(m->m_utxid, id);
    EXPECT_EQ(a_->fb_mvout.m_count, 1u);
    // The parent also notes the id of this delete, apart from the pending record in its list.
    EXPECT_EQ(a_->fb_sddtxid, id);
    EXPECT_EQ(a_->fb_nlink, a_links - 1);
    EXPECT_EQ(purg_->fb_nlink, p_links + 1);
    for (hv_fbuf_t *fb : {a_, sub_, purg_})
        EXPECT_TRUE(lock_free(&fb->fb_lock));
    EXPECT_EQ(stat_of(path), ENOENT);
    // The operation's own move, which the counts above already reflect.
    {
        ov::LockGuard g(&sub_->fb_lock);
        hv_fbuf_set_parent(sub_, purg_);
    }
}

TEST_F(NsLog, DeleteFolderPrecommitRefusals)
{
    // A folder whose list entry names another folder under its name.
    const cfs_id_t odd_fid = hvcfflimage::cloud_id(14);
    // The list gives "other" the id cloud_id(12), while this buffer has cloud_id(14). The two
    // disagree about which folder has the name, and the delete must be refused with ENOENT.
    hv_fbuf_t *odd = env_.add(a_, "other", 8, 0, &odd_fid, true);
    ASSERT_NE(odd, nullptr);
    struct Case {
        const char *path;
        hv_fbuf_t *flagged;
        int rc;
        const char *logged;
    } cases[] = {
        {"/a/sub", sub_, EAGAIN, "hv_log_precommit_delete_folder - folder under reincarnation"},
        {"/a/other", nullptr, ENOENT, nullptr},
        {"/a/missing", nullptr, ENOENT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Without the flag the delete of "/a/sub" would go through. It is set for the one call
        // only and cleared again for the cases that follow.
        if (c.flagged)
            c.flagged->fb_flags.fetch_or(HV_FB_REINCARNATING);
        hv_logpriv_t *lp = dd(c.path);
        EXPECT_EQ(hv_log_precommit_delete_folder(lp), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        }
        // A null re_spfb is the sign that the context holds no rename lock.
        EXPECT_EQ(hv_ddlog_of(lp)->dd_renlk.re_spfb, nullptr);
        if (c.flagged)
            c.flagged->fb_flags.fetch_and(~HV_FB_REINCARNATING);
        for (hv_fbuf_t *fb : {a_, sub_, purg_, odd})
            EXPECT_TRUE(lock_free(&fb->fb_lock));
    }
}

// The folder moves to another parent under its own name between the
// lookup of the rename lock and its locking: the lock looks the path up
// again and the precommit answers 2, holding nothing.
TEST_F(NsLog, DeleteFolderPrecommitOfAFolderMovedMeanwhile)
{
    const cfs_id_t bid = hvcfflimage::cloud_id(15);
    hv_fbuf_t *b = env_.add(env_.rootfb(), "b", 9, 0, &bid, true);
    ASSERT_NE(b, nullptr);
    struct Hook {
        hv_fbuf_t *from, *to, *fb;
        bool fired = false;
        static void call(const char *kind, void *arg)
        {
            auto *h = static_cast<Hook *>(arg);
            if (h->fired || strcmp(kind, "rename") != 0)
                return;
            // Set before the hook takes a rename lock of its own, which may reach the same hook
            // point again. The check above then returns at once, and the move is neither repeated
            // nor nested.
            h->fired = true;
            hv_rename_lock_t lk;
            ASSERT_EQ(hv_rename_lock_byfid(&h->fb->fb_fid, &h->from->fb_fid, &h->to->fb_fid, "sub",
                                           0, &lk, __FILE_NAME__, __LINE__),
                      0);
            // Changes the parent while the rename lock on the folder and both parents is held,
            // then releases it so that the interrupted precommit can go on.
            hv_fbuf_set_parent(lk.re_fb, lk.re_dpfb);
            hv_rename_unlock(&lk);
        }
    } hook{a_, b, sub_};
    hv_fbrec_set_hook(&Hook::call, &hook);
    hv_logpriv_t *lp = dd("/a/sub");
    // ENOENT is the 2 named above.
    EXPECT_EQ(hv_log_precommit_delete_folder(lp), ENOENT);
    // The hook's argument lives on this test's stack, so it must be unhooked before the function
    // can return.
    hv_fbrec_set_hook(nullptr, nullptr);
    EXPECT_TRUE(hook.fired);
    EXPECT_TRUE(log_.has("Folder [/a/sub] not found")) << log_.text();
    EXPECT_EQ(hv_ddlog_of(lp)->dd_renlk.re_spfb, nullptr);
    EXPECT_EQ(sub_->fb_parent, b);
    EXPECT_FALSE(sub_->fb_flags.load() & HV_FB_USER_DELETED);
    for (hv_fbuf_t *fb : {a_, b, sub_, purg_})
        EXPECT_TRUE(lock_free(&fb->fb_lock));
    // Puts the folder back under "/a", where the fixture expects it. The guard holds its lock
    // until the test ends, so it comes after the lock checks.
    ov::LockGuard g(&sub_->fb_lock);
    hv_fbuf_set_parent(sub_, a_);
}

// ---- rename folder ----

TEST_F(NsLog, RenamedFolderLeavesAMoveOutAndAMoveIn)
{
    start_logs();
    const std::string src = "/a/sub", dst = "/a/Sub2";
    hv_logpriv_t *lp = rd(src, dst);
    hv_rdlog_t *r = hv_rdlog_of(lp);
    hv_mimo_t *out = r->rd_mvout, *in = r->rd_mvin;
    // Source and destination have the same parent, so the link it loses and the one it gains
    // cancel out and the count must not change.
    const ov_u32 links = a_->fb_nlink;
    ov_u64 id = journal(lp, src.size() + dst.size() + 2, {out, in});
    // The move-in keeps the new name as typed, and m_from leads back to the move-out it belongs
    // to.
    EXPECT_STREQ(in->m_cfp->mp_name, "Sub2");
    EXPECT_EQ(in->m_from, out);
    hvjimage::Op o = op(HV_LOG_RENAME_DIR, src);
    o.dpath = dst;
    o.pfid = A_FID;
    o.dpfid = A_FID;
    o.fid = SUB_FID;
    o.state = HV_MSTATE_DCFS;
    expect_record(lp, o);
    hv_ulog_postcommit_phase1(lp);
    EXPECT_TRUE(out->m_flags & HV_MIMO_RENAME_OUT);
    EXPECT_TRUE(in->m_flags & HV_MIMO_RENAME_IN);
    EXPECT_EQ(in->m_utxid, id);
    // One count for the move-out and one for the move-in.
    EXPECT_EQ(lp->p_txnp->tx_mcount.load(), 2u);
    EXPECT_EQ(a_->fb_nlink, links);
    EXPECT_EQ(stat_of(src), ENOENT);
    EXPECT_EQ(stat_of(dst), 0);
    for (hv_fbuf_t *fb : {a_, sub_})
        EXPECT_TRUE(lock_free(&fb->fb_lock));
}

TEST_F(NsLog, RenameFolderPrecommitAnswers)
{
    struct Case {
        const char *src, *dst;
        bool reinc;
        int rc;
        const char *logged;
    } cases[] = {
        {"/a/sub", "/a/h.txt", false, ENOTDIR,
         "hv_log_precommit_rename_folder - destination already exists as file"},
        {"/a/sub", "/a/other", false, EEXIST,
         "hv_log_precommit_rename_folder - destination folder exists. HOVREL does not support "
         "folder merge"},
        {"/a/sub", "/a/x", true, EAGAIN,
         "hv_log_precommit_rename_folder - folder under reincarnation"},
        // The folder's own name is compared byte for byte.
        {"/a/SUB", "/a/x", false, ENOENT, "hv_log_precommit_rename_folder - folder does not exist"},
        // A change of case only is no merge.
        {"/a/sub", "/a/SUB", false, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        if (c.reinc)
            sub_->fb_flags.fetch_or(HV_FB_REINCARNATING);
        hv_logpriv_t *lp = rd(c.src, c.dst);
        EXPECT_EQ(hv_log_precommit_rename_folder(lp), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        }
        // The rename lock is held exactly when precommit succeeded; every refusal must leave it
        // empty.
        EXPECT_EQ(hv_rdlog_of(lp)->rd_renlk.re_spfb != nullptr, c.rc == 0);
        // Called after refusals too, where it has nothing to release and must do no harm.
        hv_log_unlock_rename_folder(lp);
        sub_->fb_flags.fetch_and(~HV_FB_REINCARNATING);
        for (hv_fbuf_t *fb : {a_, sub_})
            EXPECT_TRUE(lock_free(&fb->fb_lock));
    }
}

// ---- rename file ----

TEST_F(NsLog, RenamedFileMovesInTheListingAndTheJournal)
{
    start_logs();
    // The table of file locations must exist before the postcommit steps run, as the rename's
    // result is looked up in it at the end.
    ASSERT_EQ(hv_rfloc_init(), 0);
    const std::string src = "/a/F.txt", dst = "/a/g.txt";
    hv_logpriv_t *lp = rf(src, dst);
    hv_rflog_t *r = hv_rflog_of(lp);
    hv_mimo_t *out = r->rf_mvout, *in = r->rf_mvin;
    ov_u64 id = journal(lp, src.size() + dst.size() + 2, {out, in});
    hvjimage::Op o = op(HV_LOG_RENAME_FILE, src);
    o.dpath = dst;
    o.pfid = A_FID;
    o.dpfid = A_FID;
    // A rename changes the name and not the file, so the old and new ids, and likewise the clone
    // source's, are equal.
    o.gid = o.ngid = F_GID;
    o.eid = o.neid = F_EID;
    o.altgid = o.naltgid = F_GID;
    o.alteid = o.nalteid = F_EID;
    o.altsize = o.naltsize = 100;
    memset(&o.sha512, 0x5a, sizeof(o.sha512));
    o.size = 100;
    o.state = HV_MSTATE_DCFS;
    o.ctyp = 3;
    expect_record(lp, o);
    int reason = 0;
    // A file rename has this extra step, which must succeed before phase 1 is run.
    EXPECT_EQ(hv_log_postcommit0_rename_file(lp, &reason), 0);
    hv_ulog_postcommit_phase1(lp);
    EXPECT_TRUE(out->m_flags & HV_MIMO_RENAME_OUT);
    EXPECT_TRUE(in->m_flags & HV_MIMO_RENAME_IN);
    EXPECT_EQ(out->m_utxid, id);
    EXPECT_EQ(lp->p_txnp->tx_mcount.load(), 2u);
    EXPECT_EQ(stat_of(src), ENOENT);
    EXPECT_EQ(stat_of(dst), 0);
    EXPECT_TRUE(lock_free(&a_->fb_lock));
    // The location stored under the file's ids must be the one the move-in record gives, that is,
    // the place under the new name.
    EXPECT_EQ(hv_rfloc_getloc(&F_GID, &F_EID), hv_rfloc_get_loc_from_mimo(in));
    hv_rfloc_deinit();
}

// An open file's buffer takes the new name as the client typed it: the
// close names the file's upload by the buffer's name, and a buffer left
// with the folded name sent the file to the cloud lower-cased.
TEST_F(NsLog, RenamedOpenFileKeepsTheNameAsTyped)
{
    start_logs();
    ASSERT_EQ(hv_rfloc_init(), 0);
    hv_gbuf_t *gb = mkfile(a_, "F.txt", F_GID, F_EID);
    ASSERT_NE(gb, nullptr);
    struct Case {
        const char *src, *dst, *name;
    } cases[] = {
        {"/a/F.txt", "/a/DATa3", "DATa3"},
        {"/a/DATa3", "/a/sub/Mixed Case.TXT", "Mixed Case.TXT"},
        {"/a/sub/Mixed Case.TXT", "/a/日本Ab.docx", "日本Ab.docx"},
    };
    // The cases form a chain, each starting from the name the one before it left, so their order
    // matters. They rename within "/a", move into "/a/sub", and move back under a name with
    // characters outside ASCII.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const std::string src = c.src, dst = c.dst;
        hv_logpriv_t *lp = rf(src, dst);
        hv_rflog_t *r = hv_rflog_of(lp);
        journal(lp, src.size() + dst.size() + 2, {r->rf_mvout, r->rf_mvin});
        ASSERT_NE(r->rf_gbulk.gbu_lkctx, 0u) << "the open file's buffer goes with the rename";
        int reason = 0;
        ASSERT_EQ(hv_log_postcommit0_rename_file(lp, &reason), 0) << log_.text();
        hv_ulog_postcommit_phase1(lp);
        EXPECT_EQ(stat_of(dst), 0);
        // It is the same buffer throughout, so its name has to follow each step with the case
        // unchanged.
        EXPECT_STREQ(gb->gb_path, c.name);
        EXPECT_TRUE(lock_free(&gb->gb_lock));
    }
    hv_rfloc_deinit();
}

TEST_F(NsLog, RenameOverAFileRecordsTheReplacedFile)
{
    hv_logpriv_t *lp = rf("/a/F.txt", "/a/h.txt");
    ASSERT_EQ(hv_log_precommit_rename_file(lp), 0) << log_.text();
    hv_mimo_t *in = hv_rflog_of(lp)->rf_mvin;
    // The move-in carries two ids: m_dgid for the file being replaced, h.txt, and mp_id for the
    // one that takes its name, F.txt.
    EXPECT_EQ(memcmp(&in->m_dgid, &H_GID, 16), 0);
    EXPECT_EQ(memcmp(&in->m_cfp->mp_id, &F_GID, 16), 0);
    EXPECT_STREQ(in->m_cfp->mp_name, "h.txt");
}

// A change of case only finds the file itself under its new name: the
// rename replaces nothing. Taken for a rename over another file, it locked
// the file's buffer twice (the rename of a file an SMB client had opened
// hung) and would have marked the file's own buffer deleted with its clone.
TEST_F(NsLog, ChangeOfCaseOnlyReplacesNothing)
{
    // Both paths fold to "/a/f.txt", so the lookup of the destination finds the source.
    hv_logpriv_t *lp = rf("/a/F.txt", "/a/f.TXT");
    ASSERT_EQ(hv_log_precommit_rename_file(lp), 0) << log_.text();
    // Asserted before the file has a buffer, which would hang the rename.
    ASSERT_TRUE(hv_cfs_id_is_null(&hv_rflog_of(lp)->rf_mvin->m_dgid));
    // Precommit left the parent locked. It is released before the buffer is made and the same
    // rename is tried again with a new context.
    hv_log_unlock_rename_file(lp);
    hv_gbuf_t *gb = mkfile(a_, "F.txt", F_GID, F_EID);
    ASSERT_NE(gb, nullptr);
    lp = rf("/a/F.txt", "/a/f.TXT");
    ASSERT_EQ(hv_log_precommit_rename_file(lp), 0) << log_.text();
    // With a buffer present, the rename must not list it as the destination's as well.
    EXPECT_EQ(hv_rflog_of(lp)->rf_gbulk.gbu_dstgb, nullptr);
    hv_log_unlock_rename_file(lp);
    EXPECT_EQ(gb->gb_flags & HV_GB_DELETED, 0u);
    EXPECT_TRUE(lock_free(&gb->gb_lock));
    EXPECT_TRUE(lock_free(&a_->fb_lock));
}

TEST_F(NsLog, RenameFilePrecommitRefusals)
{
    struct Case {
        const char *src, *dst;
        bool dtmp;
        int rc;
        const char *logged;
    } cases[] = {
        {"/a/sub", "/a/x", false, EINVAL, "hv_log_precommit_rename_file - rename invalid"},
        {"/a/F.txt", "/a/other", false, EISDIR, nullptr},
        {"/a/none", "/a/x", false, ENOENT, "hv_log_precommit_rename_file - hv_stat() failed"},
        {"/nowhere/f", "/a/x", false, ENOENT, nullptr},
    };
    // A folder as the source gives EINVAL and a folder at the destination EISDIR. A missing source
    // and a missing source parent both give ENOENT, but a message is checked only for the first.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        hv_logpriv_t *lp = rf(c.src, c.dst, c.dtmp);
        EXPECT_EQ(hv_log_precommit_rename_file(lp), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log_.has(c.logged)) << log_.text();
        }
        EXPECT_EQ(hv_rflog_of(lp)->rf_renlk.re_spfb, nullptr);
        EXPECT_TRUE(lock_free(&a_->fb_lock));
    }
}

}  // namespace

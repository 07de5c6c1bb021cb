// Patching of user-log records to current ids and the folder-id barriers:
// every record type and version rewritten at its fields' offsets and nowhere
// else, blocked patching, the previous entry id through the identifier-map
// markers, transfers under barriers, and barriers contended by two threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_jpatch.h"
#include "hv_mcache_fixture.h"
#include "hv_mimo.h"
#include "hv_testhost.h"
#include "hv_testutil.h"
#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using hvjimage::Bytes;
using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::test_id;

std::string text(const cfs_id_t &id)
{
    // The buffer lives on this stack frame; the return builds a std::string, so callers get their
    // own copy and can join several ids in one expression.
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

// Debug level 2 for the life of a scope: the patch names its changes.
struct DebugLevel {
    // The member initializer runs before the constructor's body, so the previous level is stored
    // before ov_debug is overwritten. Scopes may nest, each putting back what it found.
    ov_s32 was = ov_debug;
    explicit DebugLevel(ov_s32 l) { ov_debug = l; }
    ~DebugLevel() { ov_debug = was; }
};

// The reader's JSON form of the one record of a cloud log holding `payload`,
// and the image's path for the dump program.
nlohmann::json render(const Bytes &payload, const std::string &path)
{
    // The payload takes a full trip through an image on disk: appended, saved, then opened again
    // by the reader. The file stays at `path` after the return, so a test can hand the same image
    // to the dump program.
    Journal j(HV_JOURNAL_TYPE_CLOG, 16);
    j.append(payload);
    EXPECT_EQ(j.save(path), 0);
    hv_jlogread_t *jlr = hvj_open(path.c_str(), HV_JOURNAL_TYPE_CLOG);
    EXPECT_NE(jlr, nullptr);
    // EXPECT_NE does not leave the function, and ASSERT_NE cannot be used in one that returns a
    // value, so the null reader is caught by hand. The empty JSON then fails the caller's
    // comparisons too.
    if (jlr == nullptr)
        return {};
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0);
    std::string buf(HVJ_BUFSZ, '\0');
    // Stays -1 when the iterator did not open or yielded no record, so an empty walk fails the
    // check below just like a failed conversion.
    int rc = -1;
    if (it != nullptr && hvj_iter_next(it) != nullptr)
        rc = hvj_get_jrec_json(jlr, buf.data(), buf.size());
    hvj_iter_close(it);
    hvj_close(jlr);
    EXPECT_EQ(rc, 0);
    // The buffer has the full size HVJ_BUFSZ and is padded with zero bytes. Going through c_str()
    // ends the text at its first zero; parsing the whole string would stumble over the padding.
    return rc == 0 ? nlohmann::json::parse(buf.c_str()) : nlohmann::json();
}

// Ids the change records carry now ("new"), and the ones the records were
// logged with ("old").
enum Role { SPF, DPF, GID, EID, ALTG, ALTE, NGID, NEID, NALTG, NALTE, DGID, PVE, NROLES };
// Old and new ids come from separate ranges, offset by the role: GID is 2, so its ids are made
// from 0x102 and 0x202. As no two roles share an id, a field patched from the wrong member of a
// change record shows up as a wrong value.
cfs_id_t old_id(Role r) { return test_id(0x100 + r); }
cfs_id_t new_id(Role r) { return test_id(0x200 + r); }
constexpr ov_u32 kOldState = 1, kNewState = 3;

// Fixture for hand-made change records and transactions. txn() registers what it makes for
// cleanup; a test that inserts a record into a folder must add that folder to `folders` itself, or
// the record stays linked when its transaction gives it up.
class PatchTest : public hvmtest::McacheTest {
protected:
    // The order matters: records are first unlinked from their folders, then put by the
    // transactions that point at them, and only then does the base class tear down. Putting a
    // record still on a folder's list would leave the list pointing at it.
    void TearDown() override
    {
        for (hv_fbuf_t *f : folders)
            drain(f);
        for (hv_txn_t *t : txns) {
            hv_mimo_put(t->tx_mvin);
            hv_mimo_put(t->tx_mvout);
            hv_txn_deinit(t);
        }
        McacheTest::TearDown();
    }

    // Unlinks the records of a folder from it; their transactions free them.
    static void drain(hv_fbuf_t *f)
    {
        // The list is circular, so it is empty when the head's next is the head itself. The loop
        // takes the first record afresh each time instead of stepping on from one it has just
        // unlinked.
        hv_mimo_t *h = hv_mimohd_node(&f->fb_mimo);
        while (h->m_fnext != h) {
            hv_mimo_t *m = h->m_fnext;
            // Move-ins and move-outs share this one list, so the kind has to be asked of the
            // record before the matching removal is called.
            if (hv_mimo_is_mvin(m))
                hv_mimo_remove_mvin(f, m);
            else
                hv_mimo_remove_mvout(f, m);
        }
    }

    // Makes a change record in state kNewState, so that a log record written with kOldState has a
    // state to be patched, 1 to 3. The caller fills in the ids. The record is put at teardown once
    // it belongs to a transaction made by txn().
    hv_mimo_t *mimo(ov_u32 flags, const char *name = "x")
    {
        // The size passed includes the terminating zero that strcpy writes: "x" asks for 2 bytes.
        hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
        EXPECT_NE(m, nullptr);
        strcpy(m->m_cfp->mp_name, name);
        m->m_flags |= flags;
        m->m_state = kNewState;
        return m;
    }

    // The change records of the table: every id the patch may read, new.
    hv_txn_t *table_txn()
    {
        // The move-in carries the destination side (DPF, NGID, NEID and so on) and the move-out
        // the source side (SPF, GID, EID). Both are set whatever the record type, so one
        // transaction serves each row of the table, and a patch that reads the wrong side gives an
        // id the row does not expect.
        hv_mimo_t *mi = mimo(HV_MIMO_RENAME_IN), *mo = mimo(HV_MIMO_RENAME_OUT);
        mi->m_pfid = new_id(DPF);
        mi->m_cfp->mp_id = new_id(NGID);
        mi->m_cfp->mp_rev = new_id(NEID);
        mi->m_altgid = new_id(NALTG);
        mi->m_alteid = new_id(NALTE);
        mi->m_dgid = new_id(DGID);
        mi->m_pveid = new_id(PVE);
        mo->m_pfid = new_id(SPF);
        mo->m_cfp->mp_id = new_id(GID);
        mo->m_cfp->mp_rev = new_id(EID);
        mo->m_altgid = new_id(ALTG);
        mo->m_alteid = new_id(ALTE);
        return txn(7, 9, mi, mo);
    }

    // Either record may be null, as in a transaction that has just one side or stands for the
    // cloud log's end of a transfer. The transaction is kept in `txns`, and teardown puts its
    // records, so a record must not be given to two transactions.
    hv_txn_t *txn(ov_u64 id, ov_u64 oid, hv_mimo_t *mi, hv_mimo_t *mo)
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_id = id;
        t->tx_oid = oid;
        t->tx_mvin = mi;
        t->tx_mvout = mo;
        txns.push_back(t);
        return t;
    }

    // Folders whose record lists are drained at teardown; they are not freed through this vector.
    std::vector<hv_fbuf_t *> folders;
    std::vector<hv_txn_t *> txns;
    hvtest::TempDir scratch;
};

// A record of the table with every id field old.
Op table_op(ov_u32 type, ov_u32 version)
{
    Op o;
    o.type = type;
    o.version = version;
    o.username = "alice";
    // One parent field serves all types: for renames it is the source parent, for the rest the
    // destination, until the deletes are corrected at the end.
    o.pfid = old_id(type == HV_LOG_RENAME_FILE || type == HV_LOG_RENAME_DIR ? SPF : DPF);
    o.dpfid = old_id(DPF);
    // An uploaded file is described by the move-in, so its group id has the NGID role; deletes and
    // renames name an existing file, found on the move-out, hence GID. altgid follows the same
    // split.
    o.gid = old_id(hv_log_type_is_upload(type) ? NGID : GID);
    o.eid = old_id(EID);
    o.fid = old_id(GID);
    o.altgid = old_id(hv_log_type_is_upload(type) ? NALTG : ALTG);
    o.alteid = old_id(ALTE);
    o.dgid = old_id(DGID);
    o.ngid = old_id(NGID);
    o.neid = old_id(NEID);
    o.naltgid = old_id(NALTG);
    o.nalteid = old_id(NALTE);
    o.pveid = old_id(PVE);
    o.state = kOldState;
    o.path = "/a/b";
    o.dpath = "/c/d";
    // A created folder is on the move-in as well, so its fid takes the NGID role in place of the
    // GID set above, which fits folder deletes and renames.
    if (type == HV_LOG_CREATE_DIR) {
        o.pfid = old_id(DPF);
        o.fid = old_id(NGID);
    }
    // A delete takes the entry out of its parent, so the parent comes from the move-out: SPF, not
    // DPF.
    if (type == HV_LOG_DELETE_FILE || type == HV_LOG_DELETE_DIR)
        o.pfid = old_id(SPF);
    return o;
}

// One place the patch must change. For an id the expected log line is `msg`, the old id, an arrow
// and the new id; for a state `msg` is already the complete text. A null `msg` leaves the log
// unchecked, while the bytes are still compared.
struct Field {
    ov_u32 off;
    Role role;        // NROLES: a state field
    const char *msg;  // the debug line's text before the ids
};

// The fields of one record type in one version. The list must be complete, since a byte outside it
// that changes fails the test.
struct Row {
    ov_u32 type, version;
    std::vector<Field> fields;
};

// The offsets of the record formats, written out by hand.
const std::vector<Row> &table()
{
    // Built once, on the first call, by a lambda that is called on the spot. The static keeps the
    // rows alive, so the reference returned stays good for loops over it.
    static const std::vector<Row> rows = [] {
        std::vector<Row> r;
        for (ov_u32 t : {HV_LOG_UPLOAD_FILE, HV_LOG_DUPLOAD_FILE, HV_LOG_UPLOAD_FILE_VAIN,
                         HV_LOG_DUPLOAD_FILE_VAIN}) {
            const bool all = t == HV_LOG_UPLOAD_FILE;  // the others exist from version 4 only
            if (all) {
                // Version 1 has no previous entry id; versions 2 to 4 have one at 224, behind the
                // state at 216, with the earlier offsets unchanged.
                r.push_back({t,
                             1,
                             {{96, DPF, "Patching uf pfid"},
                              {112, NGID, "Patching uf gid"},
                              {216, NROLES, "Patching uf state: 1 -> 3"}}});
                for (ov_u32 v : {2u, 3u})
                    r.push_back({t,
                                 v,
                                 {{96, DPF, "Patching uf pfid"},
                                  {112, NGID, "Patching uf gid"},
                                  {216, NROLES, "Patching uf state: 1 -> 3"},
                                  {224, PVE, "Patching uf"}}});
            }
            r.push_back({t,
                         4,
                         {{96, DPF, "Patching uf pfid"},
                          {112, NGID, "Patching uf gid"},
                          {216, NROLES, "Patching uf state: 1 -> 3"},
                          {224, PVE, "Patching uf"}}});
            // Version 5 moves the parent id 56 bytes on, from 96 to 152, and the group id stays 16
            // bytes behind it at 168. The 16 bytes from 184 up to altgid at 200 are not listed, so
            // they must come through the patch unchanged.
            r.push_back({t,
                         5,
                         {{152, DPF, "Patching uf pfid"},
                          {168, NGID, "Patching uf gid"},
                          {200, NALTG, "Patching uf altgid"},
                          {312, NROLES, "Patching uf state: 1 -> 3"},
                          {328, PVE, "Patching uf"}}});
        }
        r.push_back({HV_LOG_CREATE_DIR, 1, {{96, DPF, "Patching cd pfid"}}});
        r.push_back({HV_LOG_CREATE_DIR, 2, {{152, DPF, "Patching cd pfid"}}});
        r.push_back({HV_LOG_DELETE_FILE, 1, {{96, SPF, "Patching df pfid"}}});
        r.push_back({HV_LOG_DELETE_FILE, 2, {{96, SPF, "Patching df pfid"}}});
        r.push_back({HV_LOG_DELETE_FILE, 3, {{152, SPF, "Patching df pfid"}}});
        // The state is compared by its bytes alone, as its message is null. Its place follows from
        // the two ids before it: 96 + 16 = 112 for the folder id, 112 + 16 = 128 for the state.
        r.push_back({HV_LOG_DELETE_DIR,
                     1,
                     {{96, SPF, "Patching dd pfid"},
                      {112, GID, "Patching dd fid"},
                      {128, NROLES, nullptr}}});
        r.push_back({HV_LOG_DELETE_DIR,
                     2,
                     {{152, SPF, "Patching dd pfid"},
                      {168, GID, "Patching dd fid"},
                      {184, NROLES, nullptr}}});
        // Versions 1 to 3 of the file rename share their first four ids, so only the state's
        // offset is a parameter.
        auto rf_old = [](ov_u32 st) {
            return std::vector<Field>{{96, SPF, "Patching rf spfid"},
                                      {112, DPF, "Patching rf dpfid"},
                                      {128, GID, "Patching old rf gid"},
                                      {144, EID, "Patching old rf entry-id"},
                                      {st, NROLES, nullptr}};
        };
        r.push_back({HV_LOG_RENAME_FILE, 1, rf_old(232)});
        r.push_back({HV_LOG_RENAME_FILE, 2, rf_old(232)});
        std::vector<Field> v3 = rf_old(248);
        // Version 3 puts the 16-byte destination group right behind the entry id, 144 + 16 = 160,
        // which moves the state from 232 to 248. Adding it after the state is fine, because the
        // fields are checked independently of their order.
        v3.push_back({160, DGID, "Patching rf dgid"});
        r.push_back({HV_LOG_RENAME_FILE, 3, v3});
        // Version 4 carries both sides of the rename: the old ids from 184 to 247 come from the
        // move-out, and the new ones from 272 to 335 from the move-in.
        r.push_back({HV_LOG_RENAME_FILE,
                     4,
                     {{152, SPF, "Patching rf spfid"},
                      {168, DPF, "Patching rf dpfid"},
                      {184, GID, "Patching old rf gid"},
                      {200, EID, "Patching old rf entry-id"},
                      {216, ALTG, "Patching old rf altgid"},
                      {232, ALTE, "Patching old rf alteid"},
                      {256, DGID, "Patching rf dgid"},
                      {272, NGID, "Patching new rf gid"},
                      {288, NEID, "Patching new rf entry-id"},
                      {304, NALTG, "Patching new rf altgid"},
                      {320, NALTE, "Patching new rf alteid"},
                      {416, NROLES, nullptr}}});
        r.push_back({HV_LOG_RENAME_DIR,
                     1,
                     {{96, SPF, "Patching rd spfid"},
                      {112, DPF, "Patching rd dpfid"},
                      {128, GID, "Patching rd fid"},
                      {144, NROLES, "Patching rd state 1 -> 3"}}});
        r.push_back({HV_LOG_RENAME_DIR,
                     2,
                     {{152, SPF, "Patching rd spfid"},
                      {168, DPF, "Patching rd dpfid"},
                      {184, GID, "Patching rd fid"},
                      {200, NROLES, "Patching rd state 1 -> 3"}}});
        return r;
    }();
    return rows;
}

// For each row the expected bytes are made from the unpatched record by changing the listed fields
// alone. The patched copy must equal them byte for byte, which catches a missed field, a wrong
// source and a stray write alike.
TEST_F(PatchTest, EveryListedFieldIsRewrittenAtItsOffsetAndNothingElse)
{
    DebugLevel dbg(2);
    for (const Row &row : table()) {
        SCOPED_TRACE(std::string(typstring[row.type]) + " v" + std::to_string(row.version));
        Op op = table_op(row.type, row.version);
        // The new-side destination group differs from the move-in's entry
        // id, so it is patched from the move-in's destination group.
        Bytes before = hvjimage::op_payload(op);
        Bytes want = before;
        for (const Field &f : row.fields) {
            if (f.role == NROLES) {
                ov_u32 st;
                memcpy(&st, want.data() + f.off, 4);
                // The old value is asserted before it is replaced, here and for ids below. A wrong
                // offset in the table then fails at once, rather than building a wrong
                // expectation.
                ASSERT_EQ(st, kOldState);
                st = kNewState;
                memcpy(want.data() + f.off, &st, 4);
            } else {
                // An id fills 16 bytes in the record. The old one must be there first, and a
                // failure prints the offset from the table.
                ASSERT_EQ(memcmp(want.data() + f.off, old_id(f.role).id, 16), 0) << f.off;
                memcpy(want.data() + f.off, new_id(f.role).id, 16);
            }
        }
        Bytes got = before;
        hv_txn_t *t = table_txn();
        // The log keeps growing over the rows, so only the text behind this mark counts. Without
        // it, a line logged for an earlier version of the same type could satisfy this row.
        const size_t mark = log.text().size();
        ASSERT_EQ(hv_patch_txn(t, got.data()), 0);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], want[i]) << "byte " << i;

        std::string lines = log.text().substr(mark);
        for (const Field &f : row.fields) {
            if (f.msg == nullptr)
                continue;
            std::string line = f.role == NROLES ? std::string(f.msg)
                                                : std::string(f.msg) + " " + text(old_id(f.role)) +
                                                      " -> " + text(new_id(f.role));
            EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
        }

        // Once in the cloud log, the reader shows the new ids.
        nlohmann::json j = render(got, scratch / "clog");
        // The reader works out the offsets by itself, so this also checks the table against the
        // reader's view of the format. Renames show the source parent as "spfid" and the
        // destination as "pfid".
        switch (row.type) {
        case HV_LOG_CREATE_DIR: EXPECT_EQ(j["pfid"], text(new_id(DPF))); break;
        case HV_LOG_DELETE_FILE: EXPECT_EQ(j["pfid"], text(new_id(SPF))); break;
        case HV_LOG_DELETE_DIR:
            EXPECT_EQ(j["pfid"], text(new_id(SPF)));
            EXPECT_EQ(j["fid"], text(new_id(GID)));
            break;
        case HV_LOG_RENAME_FILE:
            EXPECT_EQ(j["spfid"], text(new_id(SPF)));
            EXPECT_EQ(j["pfid"], text(new_id(DPF)));
            EXPECT_EQ(j["gid"], text(new_id(GID)));
            EXPECT_EQ(j["eid"], text(new_id(EID)));
            break;
        case HV_LOG_RENAME_DIR:
            EXPECT_EQ(j["spfid"], text(new_id(SPF)));
            EXPECT_EQ(j["pfid"], text(new_id(DPF)));
            EXPECT_EQ(j["fid"], text(new_id(GID)));
            break;
        default:
            EXPECT_EQ(j["pfid"], text(new_id(DPF)));
            EXPECT_EQ(j["gid"], text(new_id(NGID)));
            // Version 1 of the upload record has no previous entry id to show.
            if (row.version >= 2) {
                EXPECT_EQ(j["preveid"], text(new_id(PVE)));
            }
            break;
        }
    }
}

// One level below the level at which the table test finds its lines, the patch still succeeds but
// writes no "Patching" text.
TEST_F(PatchTest, AtDebugLevelOneNothingIsNamed)
{
    DebugLevel dbg(1);
    Bytes rec = hvjimage::op_payload(table_op(HV_LOG_RENAME_FILE, 4));
    ASSERT_EQ(hv_patch_txn(table_txn(), rec.data()), 0);
    EXPECT_EQ(log.text().find("Patching"), std::string::npos);
}

// The old side decides whether the new side is touched. When gid, eid and their alternates already
// match the move-out, just the two parents may change, even though the move-in holds other ids for
// the new side.
TEST_F(PatchTest, RenameFileWithCurrentOldSideKeepsItsNewSide)
{
    DebugLevel dbg(2);
    {
        hv_txn_t *t = table_txn();
        Op op = table_op(HV_LOG_RENAME_FILE, 4);
        // The old side as the move-out has it; the parents still old.
        op.gid = new_id(GID);
        op.eid = new_id(EID);
        op.altgid = new_id(ALTG);
        op.alteid = new_id(ALTE);
        Bytes rec = hvjimage::op_payload(op);
        Bytes want = rec;
        // 152 and 168 are the source and destination parents in version 4 of the file rename.
        memcpy(want.data() + 152, new_id(SPF).id, 16);
        memcpy(want.data() + 168, new_id(DPF).id, 16);
        ASSERT_EQ(hv_patch_txn(t, rec.data()), 0);
        EXPECT_EQ(rec, want);  // new side, rf_dgid and rf_state as logged
        EXPECT_EQ(log.text().find("Patching new rf"), std::string::npos);
        EXPECT_EQ(log.text().find("Patching rf dgid"), std::string::npos);
    }
}

// The move-in has a destination group, and the old side of the record is out of date, so the new
// side is patched. A group logged as null must nevertheless not be filled in.
TEST_F(PatchTest, NullDestinationGroupStaysNull)
{
    hv_txn_t *t = table_txn();
    Op op = table_op(HV_LOG_RENAME_FILE, 4);
    op.dgid = cfs_id_t{};
    Bytes rec = hvjimage::op_payload(op);
    ASSERT_EQ(hv_patch_txn(t, rec.data()), 0);
    // 256 is the offset of the destination group in version 4.
    EXPECT_TRUE(hv_cfs_id_is_null((const cfs_id_t *)(rec.data() + 256)));
}

// ---- transfers under barriers ------------------------------------------------------

// A cloud log of the test: the appended records, each checked for the
// barrier of `fb` being held while it is appended.
struct Sink {
    std::vector<Bytes> recs;
    std::vector<hv_fbuf_t *> held;  // barriers that must be held during the append
    bool all_held = true;
    int fail = 0;
    // The append callback gets a bare pointer, so the test must set the record's length before the
    // transfer starts.
    ov_size len = 0;

    // Runs in the middle of hv_txn_xfer_patched, the one moment when the barriers can be seen held
    // around the append. The argument is the Sink itself, passed through as a plain pointer.
    static int append(hv_txn_t * /*ct*/, ov_u8 *d, void *arg) NO_THREAD_SAFETY_ANALYSIS
    {
        Sink *s = (Sink *)arg;
        for (hv_fbuf_t *fb : s->held) {
            int rc = ov_trylock(&fb->fb_fidbar_lock);
            // Zero means the lock was taken, so nobody held the barrier. It is released again at
            // once, and the failure is only noted in all_held, which the test checks after the
            // transfer.
            if (rc == 0) {
                ov_unlock(&fb->fb_fidbar_lock);
                s->all_held = false;
            }
        }
        if (s->fail)
            return s->fail;
        // The bytes are copied out, so later changes to the caller's buffer do not alter what was
        // recorded.
        s->recs.emplace_back(d, d + s->len);
        return 0;
    }
};

// The log line that holds `what`, empty when none does.
std::string line_with(const std::string &text, const std::string &what)
{
    size_t at = text.find(what);
    if (at == std::string::npos)
        return "";
    // Finds the newline before the match; without one the match is on the first line and the start
    // is 0. In "a\nbc\n" a search for "c" matches at 3, finds the newline at 1 and returns the 2
    // characters from 2, "bc". On a last line without a newline, the huge length makes substr stop
    // at the end of the text.
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// An ERROR line carrying errno `err`, in either prefix form of the log.
bool has_errno(const std::string &line, int err)
{
    // For errno 6 the two forms are "ERROR   6:" and "ERR:006 ". The closing colon or space keeps
    // 6 from matching the start of 60.
    char plain[32], cli[32];
    snprintf(plain, sizeof(plain), "ERROR   %d:", err);
    snprintf(cli, sizeof(cli), "ERR:%03d ", err);
    return line.find(plain) != std::string::npos || line.find(cli) != std::string::npos;
}

// True when no thread holds the folder's barrier.
bool barrier_free(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    // The attempt is made on a thread of its own, because the calling thread may be the holder,
    // and a lock tried by its own holder would not answer the question. The join comes before the
    // return, so the plain bool has been written when it is read.
    bool freed = false;
    std::thread([&] {
        if (ov_trylock(&fb->fb_fidbar_lock) == 0) {
            freed = true;
            ov_unlock(&fb->fb_fidbar_lock);
        }
    }).join();
    return freed;
}

// Takes one upload from the user log's side to the cloud log's: the barrier is held during the
// append and free afterwards, and the local parent id is replaced in the bytes, in the reader's
// JSON and in the dump.
TEST_F(PatchTest, UploadUnderAPushedFolderReachesTheCloudLogWithItsCloudId)
{
    DebugLevel dbg(2);
    cfs_id_t local, cloud = test_id(0x777);
    // Made from 200, the same number the folder is added with below. That ties the local id to the
    // folder although its buffer carries the cloud id.
    hv_cfs_create_local_id(&local, 200);
    // The folder was pushed: its buffer and its change records carry the
    // cloud id, the record the local one.
    hv_fbuf_t *d = env.add(env.rootfb(), "dir", 200, 0, &cloud);
    ASSERT_NE(d, nullptr);
    folders.push_back(d);
    hv_mimo_t *mi = mimo(HV_MIMO_CREATE, "f");
    mi->m_pfid = cloud;
    mi->m_cfp->mp_id = test_id(0x10);
    mi->m_utxid = 7;
    hv_mimo_insert_mvin(d, mi);
    hv_txn_t *ut = txn(7, 7, mi, nullptr);
    // An arbitrary value that must turn up in the cloud transaction after the transfer.
    ut->tx_gmslot = 5;
    hv_txn_t *ct = txn(100, 7, nullptr, nullptr);

    Op op;
    op.type = HV_LOG_UPLOAD_FILE;
    op.pfid = local;
    op.gid = test_id(0x10);
    op.state = kNewState;
    op.path = "/dir/f";
    Bytes rec = hvjimage::op_payload(op);
    Sink sink;
    sink.held = {d};
    sink.len = rec.size();
    ASSERT_EQ(hv_txn_xfer_patched(ut, ct, rec.data(), &Sink::append, &sink), 0);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_TRUE(sink.all_held);
    EXPECT_TRUE(barrier_free(d));
    EXPECT_EQ(ct->tx_gmslot, 5);

    const std::string clog = scratch / "clog";
    nlohmann::json j = render(sink.recs[0], clog);
    EXPECT_EQ(j["pfid"], text(cloud));
    EXPECT_NE(log.text().find("Patching uf pfid " + text(local) + " -> " + text(cloud)),
              std::string::npos);
    // As the dump program shows it.
    std::string cmd =
        std::string(HVFMTLOG_BIN) + " -j 0 -l '" + clog + "' > '" + (scratch / "out") + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string out = hvtest::read_file(scratch / "out");
    EXPECT_NE(out.find(text(cloud)), std::string::npos) << out;
    // Finding the cloud id is not enough: the local id must be gone from the whole dump.
    EXPECT_EQ(out.find(text(local)), std::string::npos) << out;
}

TEST_F(PatchTest, DeleteFolderLoggedUnderLocalIdsGetsCloudIdAndCurrentParent)
{
    DebugLevel dbg(2);
    cfs_id_t lparent, lfolder;
    hv_cfs_create_local_id(&lparent, 400);
    hv_cfs_create_local_id(&lfolder, 401);
    const cfs_id_t cparent = test_id(0x400), cfolder = test_id(0x401);
    // Both pushed since: the parent's push gave its change records the new
    // parent id; the folder's push has not reached the delete's record.
    hv_fbuf_t *p = env.add(env.rootfb(), "p", 400, 0, &cparent);
    hv_fbuf_t *f = env.add(p, "f", 401, 0, &cfolder);
    ASSERT_TRUE(p && f);
    // Only the parent is listed for draining, since the delete's move-out is linked there and the
    // deleted folder has no record of its own.
    folders.push_back(p);
    hv_mimo_t *mo = mimo(HV_MIMO_DELETE, "f");
    mo->m_pfid = cparent;
    // Unlike the parent id, this one is still local in the change record as well. Comparing record
    // with change record would find no difference; the cloud id has to come from the folder's
    // buffer.
    mo->m_cfp->mp_id = lfolder;
    mo->m_cfp->mp_flags = 1;
    mo->m_state = HV_MSTATE_TRANSIENT;
    mo->m_utxid = 8;
    hv_mimo_insert_mvout(p, mo);
    hv_txn_t *ut = txn(8, 8, nullptr, mo);
    hv_txn_t *ct = txn(101, 8, nullptr, nullptr);

    Op op;
    op.type = HV_LOG_DELETE_DIR;
    op.pfid = lparent;
    op.fid = lfolder;
    op.state = HV_MSTATE_TRANSIENT;
    op.path = "/p/f";
    Bytes rec = hvjimage::op_payload(op);
    Sink sink;
    // Deleting a folder needs two barriers, its parent's and its own, because either id could be
    // replaced by a push while the record is being copied.
    sink.held = {p, f};
    sink.len = rec.size();
    ASSERT_EQ(hv_txn_xfer_patched(ut, ct, rec.data(), &Sink::append, &sink), 0);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_TRUE(sink.all_held);
    EXPECT_TRUE(barrier_free(p));
    EXPECT_TRUE(barrier_free(f));
    nlohmann::json j = render(sink.recs[0], scratch / "clog");
    EXPECT_EQ(j["fid"], text(cfolder));
    EXPECT_EQ(j["pfid"], text(cparent));
    ov_u32 st;
    // 184 is the state's offset in version 2 of the folder delete, behind the folder id at 168.
    // The transient state must have changed along with the id.
    memcpy(&st, sink.recs[0].data() + 184, 4);
    EXPECT_EQ(st, (ov_u32)HV_MSTATE_DCFS);
    // The change record caught up with the folder's push.
    EXPECT_EQ(hv_cfs_id_compare(&mo->m_cfp->mp_id, &cfolder), 0);
}

TEST_F(PatchTest, RenameFolderLoggedUnderALocalIdGetsItsCloudId)
{
    DebugLevel dbg(2);
    cfs_id_t local;
    hv_cfs_create_local_id(&local, 601);
    const cfs_id_t cloud = test_id(0x601);
    hv_fbuf_t *s = env.add(env.rootfb(), "s", 600);
    hv_fbuf_t *t = env.add(env.rootfb(), "t", 602);
    ASSERT_TRUE(s && t);
    hv_fbuf_t *f = env.add(s, "f", 601, 0, &cloud);
    ASSERT_NE(f, nullptr);
    folders = {s, t};
    hv_mimo_t *mo = mimo(HV_MIMO_RENAME_OUT, "f"), *mi = mimo(HV_MIMO_RENAME_IN, "g");
    // Both sides of the rename start out with the local id and the transient state, as if the
    // folder's push had not reached either of them.
    for (hv_mimo_t *m : {mo, mi}) {
        m->m_cfp->mp_id = local;
        m->m_cfp->mp_flags = 1;
        m->m_state = HV_MSTATE_TRANSIENT;
        m->m_utxid = 9;
    }
    mo->m_pfid = s->fb_fid;
    mi->m_pfid = t->fb_fid;
    hv_mimo_insert_mvout(s, mo);
    hv_mimo_insert_mvin(t, mi);
    hv_txn_t *ut = txn(9, 9, mi, mo);
    hv_txn_t *ct = txn(102, 9, nullptr, nullptr);

    Op op;
    op.type = HV_LOG_RENAME_DIR;
    op.pfid = s->fb_fid;
    op.dpfid = t->fb_fid;
    op.fid = local;
    op.state = HV_MSTATE_TRANSIENT;
    op.path = "/s/f";
    op.dpath = "/t/g";
    Bytes rec = hvjimage::op_payload(op);
    Bytes want = rec;
    // In version 2 of the folder rename, 184 holds the folder id and 200 the state. The parents
    // were logged with their current ids, so these two fields are the whole expected difference.
    memcpy(want.data() + 184, cloud.id, 16);
    ov_u32 st = HV_MSTATE_DCFS;
    memcpy(want.data() + 200, &st, 4);
    Sink sink;
    sink.held = {f, s, t};
    sink.len = rec.size();
    ASSERT_EQ(hv_txn_xfer_patched(ut, ct, rec.data(), &Sink::append, &sink), 0);
    ASSERT_EQ(sink.recs.size(), 1u);
    EXPECT_EQ(sink.recs[0], want);
    EXPECT_TRUE(sink.all_held);
    EXPECT_TRUE(barrier_free(f) && barrier_free(s) && barrier_free(t));
    EXPECT_NE(log.text().find("Patching rd fid " + text(local) + " -> " + text(cloud)),
              std::string::npos);
    EXPECT_NE(log.text().find("Patching rd state 1 -> 3"), std::string::npos);
}

TEST_F(PatchTest, NoPatchingFlagBlocksTheTransfer)
{
    hv_fbuf_t *d = env.add(env.rootfb(), "dir", 210);
    ASSERT_NE(d, nullptr);
    folders.push_back(d);
    struct Case {
        ov_u32 type;
        // Tells which side carries the flag. The file rename is listed twice, because a flag on
        // either of its two records must block it.
        bool on_mvin;
    } cases[] = {{HV_LOG_UPLOAD_FILE, true},
                 {HV_LOG_CREATE_DIR, true},
                 {HV_LOG_DELETE_FILE, false},
                 {HV_LOG_RENAME_FILE, true},
                 {HV_LOG_RENAME_FILE, false}};
    ov_u64 id = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(typstring[c.type]);
        hv_fbuf_t *child = nullptr;
        hv_mimo_t *mi = mimo(HV_MIMO_CREATE, "c"), *mo = mimo(HV_MIMO_DELETE, "c");
        mi->m_pfid = mo->m_pfid = d->fb_fid;
        // A folder create needs a real folder behind its id, so that the new folder's barrier can
        // be checked too. This is the second case, so id is 30 and the child is added with 330.
        if (c.type == HV_LOG_CREATE_DIR) {
            child = env.add(d, "c", 300 + id);
            ASSERT_NE(child, nullptr);
            mi->m_cfp->mp_id = child->fb_fid;
        }
        (c.on_mvin ? mi : mo)->m_flags |= HV_MIMO_NO_PATCH;
        // The two numbers differ on purpose: the first case expects "20:21" in the log, which
        // shows that both the id and the oid are printed, in that order.
        hv_txn_t *ut = txn(id, id + 1, mi, mo);
        hv_txn_t *ct = txn(id + 100, id, nullptr, nullptr);
        Op op = table_op(c.type, 0);
        Bytes rec = hvjimage::op_payload(op), before = rec;
        Sink sink;
        sink.len = rec.size();
        const size_t mark = log.text().size();
        // A blocked transfer fails before it changes anything: the record keeps its bytes, the
        // sink gets nothing, and the barriers are free again on this failing path as well.
        EXPECT_EQ(hv_txn_xfer_patched(ut, ct, rec.data(), &Sink::append, &sink), ENXIO);
        EXPECT_EQ(rec, before);
        EXPECT_TRUE(sink.recs.empty());
        std::string want =
            "Patching blocked for txn: " + std::to_string(id) + ":" + std::to_string(id + 1);
        std::string line = line_with(log.text().substr(mark), want);
        EXPECT_TRUE(has_errno(line, ENXIO)) << line;
        EXPECT_TRUE(barrier_free(d));
        if (child) {
            EXPECT_TRUE(barrier_free(child));
        }
        // The steps of 10 keep the ids of the cases apart, each using id and id + 1, so the
        // expected log text differs from case to case.
        id += 10;
    }
}

// ---- previous entry id ------------------------------------------------------------

class PveidTest : public PatchTest {
protected:
    // An upload record whose previous entry id equals its move-in's: the
    // markers decide.
    hv_txn_t *upload(Bytes *rec, const cfs_id_t &gid, const cfs_id_t &leid)
    {
        // Parent, group, state and previous entry id are the same in the change record and the log
        // record. Any byte that changes must therefore come from a marker.
        hv_mimo_t *mi = mimo(HV_MIMO_CREATE, "f");
        mi->m_pfid = test_id(0x50);
        mi->m_cfp->mp_id = gid;
        mi->m_pveid = leid;
        Op op;
        op.type = HV_LOG_UPLOAD_FILE;
        op.pfid = test_id(0x50);
        op.gid = gid;
        op.pveid = leid;
        op.state = kNewState;
        op.path = "/f";
        *rec = hvjimage::op_payload(op);
        return txn(30, 31, mi, nullptr);
    }

    // A file in the eidmaps area under its leaf folder, by name.
    void raw_marker(const std::string &name)
    {
        // Goes past hv_eidmap_create_entry, so names that function would not produce can be placed
        // too. The folders in the path must exist before the file can be created.
        ASSERT_EQ(hv_datapath_create_folders(hv_gctx->hvt_eidmap_fd, name.c_str(), -1), 0);
        // A marker speaks through its name alone, so the file stays empty and even mode 0 will do;
        // the mode does not apply to the descriptor that creates the file.
        int fd = ov_openat(hv_gctx->hvt_eidmap_fd, name.c_str(), O_CREAT | O_RDONLY, 0);
        ASSERT_GE(fd, 0) << name;
        ov_close(fd);
    }

    cfs_id_t pveid_of(const Bytes &rec)
    {
        cfs_id_t id;
        memcpy(id.id, rec.data() + 328, 16);
        return id;
    }

    const cfs_id_t gid = test_id(0x61), leid = test_id(0x62), ceid = test_id(0x63);
};

TEST_F(PveidTest, MarkerGivesTheCloudEntryId)
{
    DebugLevel dbg(2);
    // The marker says that in group gid the entry id leid became ceid; the patch must look up leid
    // and write ceid.
    ASSERT_EQ(hv_eidmap_create_entry(&gid, &leid, &ceid, __FILE_NAME__, __LINE__), 0);
    Bytes rec;
    hv_txn_t *t = upload(&rec, gid, leid);
    Bytes want = rec;
    // 328 is the previous entry id in version 5 of the upload record.
    memcpy(want.data() + 328, ceid.id, 16);
    ASSERT_EQ(hv_patch_txn(t, rec.data()), 0);
    EXPECT_EQ(rec, want);
    EXPECT_NE(log.text().find("Patching uf pveid " + text(leid) + " -> " + text(ceid)),
              std::string::npos);
}

// A missing marker is an ordinary outcome: the patch returns 0, keeps the logged id and says so at
// this debug level.
TEST_F(PveidTest, WithoutAMarkerThePreviousEntryIdStays)
{
    DebugLevel dbg(2);
    Bytes rec;
    hv_txn_t *t = upload(&rec, gid, leid);
    Bytes before = rec;
    ASSERT_EQ(hv_patch_txn(t, rec.data()), 0);
    EXPECT_EQ(rec, before);
    EXPECT_NE(log.text().find("Not patching pveid " + text(leid)), std::string::npos);
}

TEST_F(PveidTest, OnlyAMarkerOfTheGroupWithTheIdOnItsOldSideCounts)
{
    DebugLevel dbg(2);
    const cfs_id_t other = test_id(0x99);  // shares the leaf folder "00/00/00"
    char name[HV_EIDMAP_BUFSZ];
    // Another group's marker for the same entry id, one where the id is the
    // new side, and names that are no markers at all.
    ASSERT_EQ(hv_eidmap_create_entry(&other, &leid, &ceid, __FILE_NAME__, __LINE__), 0);
    // The right group, but with the two ids swapped: it maps ceid to leid, so a search that
    // ignored the sides would wrongly answer ceid.
    ASSERT_EQ(hv_eidmap_create_entry(&gid, &ceid, &leid, __FILE_NAME__, __LINE__), 0);
    hv_eidmap_name(name, &gid, &leid, &ceid);
    // The name is the model for the broken ones below: the part before its first colon is kept, so
    // that they lie in the same leaf folder and begin like a real match.
    std::string good = name;
    raw_marker(good.substr(0, good.size() - 5));         // a cut new id
    raw_marker(good.substr(0, good.find(':')) + ":zz");  // not an id at all
    raw_marker(good.substr(0, good.find(':')));          // no new side
    cfs_id_t got{};
    char g[37], l[37];
    hv_cfs_id_tostr(&gid, g);
    hv_cfs_id_tostr(&leid, l);
    // Asked directly, the lookup reports ENOENT with all the decoys in place. The patch below
    // treats the same answer as nothing to do, not as an error.
    EXPECT_EQ(hv_get_cfs_eid_from_eidmap(g, l, &got), ENOENT);

    Bytes rec;
    hv_txn_t *t = upload(&rec, gid, leid);
    Bytes before = rec;
    ASSERT_EQ(hv_patch_txn(t, rec.data()), 0);
    EXPECT_EQ(rec, before);

    // Now the real one: it is found among the others.
    ASSERT_EQ(hv_eidmap_create_entry(&gid, &leid, &ceid, __FILE_NAME__, __LINE__), 0);
    EXPECT_EQ(hv_get_cfs_eid_from_eidmap(g, l, &got), 0);
    EXPECT_EQ(hv_cfs_id_compare(&got, &ceid), 0);
    // Texts that are no ids name nothing on disk.
    EXPECT_EQ(hv_get_cfs_eid_from_eidmap("../x", l, &got), EINVAL);
    EXPECT_EQ(hv_get_cfs_eid_from_eidmap(g, "", &got), EINVAL);
}

// Counterpart to the missing marker: when the leaf cannot be read, it is unknown whether a marker
// exists. The patch then has to fail and take the engine offline instead of passing on an id that
// may be out of date.
TEST_F(PveidTest, UnreadableLeafTakesTheEngineOffline)
{
    hvtest::TestHost host;
    static int alerts;
    alerts = 0;
    host->HvPostAlert_C = [](const char *, int, const char *, int, const char *, const char *) {
        alerts++;
    };
    // The leaf folder's place is taken by a plain file.
    ASSERT_EQ(mkdirat(hv_gctx->hvt_eidmap_fd, "00", 0700), 0);
    ASSERT_EQ(mkdirat(hv_gctx->hvt_eidmap_fd, "00/00", 0700), 0);
    int fd = ov_openat(hv_gctx->hvt_eidmap_fd, "00/00/00", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ov_close(fd);
    Bytes rec;
    hv_txn_t *t = upload(&rec, gid, leid);
    Bytes before = rec;
    EXPECT_EQ(hv_patch_txn(t, rec.data()), ENOTDIR);
    // The failure comes before the previous entry id is written, so the record is still as it was
    // logged.
    EXPECT_EQ(rec, before);
    std::string l = log.text();
    EXPECT_NE(l.find("Failed to open eidmaps directory"), std::string::npos) << l;
    EXPECT_TRUE(
        has_errno(line_with(l, "Error while patching clog record. Going OFFLINE."), ENOTDIR))
        << l;
    EXPECT_EQ(hv_gctx->hvt_health.hvh_status, HV_STATUS_OFFLINE);
    // The status alone does not tell the cause; this bit marks the cloud log as the reason.
    EXPECT_TRUE(hv_gctx->hvt_health.hvh_sa & HV_SA_CLOG_ERROR);
}

// ---- barriers ------------------------------------------------------------------------

TEST_F(PatchTest, SecondThreadBacksOffUntilTheFirstReleases)
{
    hv_fbuf_t *d = env.add(env.rootfb(), "dir", 500);
    ASSERT_NE(d, nullptr);
    cfs_id_t fid = d->fb_fid;
    hv_add_ufpush_barrier(&fid, __FILE_NAME__, __LINE__);
    // The counter is shared by the whole process and may have moved in earlier tests, so the wait
    // below counts from here.
    const ov_u64 base = hv_fidbar_backoffs.load();
    std::atomic<bool> second_held{false};
    std::thread second([&] {
        // A copy for this thread, because taking a barrier may rewrite the id passed in, and the
        // main thread is using its own.
        cfs_id_t f2 = d->fb_fid;
        hv_add_ufpush_barrier(&f2, __FILE_NAME__, __LINE__);
        second_held = true;
        hv_del_ufpush_barrier(&f2, __FILE_NAME__, __LINE__);
    });
    // Two back-offs: the second thread retried after its first sleep and
    // found the barrier still held.
    for (int i = 0; i < 600 && hv_fidbar_backoffs.load() < base + 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 600 sleeps of 50 ms, about 30 seconds, so a thread that never
    // backs off ends in this failure and not in a hang.
    EXPECT_GE(hv_fidbar_backoffs.load(), base + 2);
    EXPECT_FALSE(second_held.load());
    // Folder locks are free meanwhile: the waiter backs off completely.
    hv_fbuf_t *fb = hv_getfb_byfid(&fid, 0, nullptr, 6, __FILE_NAME__, __LINE__);
    ASSERT_EQ(fb, d);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    // Must come before the join: the second thread finishes only once it has had the barrier, so
    // joining first would wait forever.
    hv_del_ufpush_barrier(&fid, __FILE_NAME__, __LINE__);
    second.join();
    EXPECT_TRUE(second_held.load());
    EXPECT_TRUE(barrier_free(d));
}

// With the same folder as source and destination, taking the barrier twice would block on the
// thread's own lock. It is taken once and released once; the second half shows that two different
// folders are both held.
TEST_F(PatchTest, RenameWithinOneFolderTakesOneBarrier)
{
    hv_fbuf_t *d = env.add(env.rootfb(), "dir", 510);
    hv_fbuf_t *e = env.add(env.rootfb(), "other", 511);
    ASSERT_TRUE(d && e);
    hv_add_rfpush_barrier(&d->fb_fid, &d->fb_fid, __FILE_NAME__, __LINE__);
    EXPECT_FALSE(barrier_free(d));
    EXPECT_TRUE(barrier_free(e));
    hv_del_rfpush_barrier(&d->fb_fid, &d->fb_fid, __FILE_NAME__, __LINE__);
    EXPECT_TRUE(barrier_free(d));

    hv_add_rfpush_barrier(&d->fb_fid, &e->fb_fid, __FILE_NAME__, __LINE__);
    EXPECT_FALSE(barrier_free(d));
    EXPECT_FALSE(barrier_free(e));
    hv_del_rfpush_barrier(&d->fb_fid, &e->fb_fid, __FILE_NAME__, __LINE__);
    EXPECT_TRUE(barrier_free(d));
    EXPECT_TRUE(barrier_free(e));
}

// A folder rename involves three ids that a push might replace: the folder's own and those of the
// old and new parent. All three barriers are held together and released by one call with the same
// arguments.
TEST_F(PatchTest, RenameFolderBarrierHoldsFolderAndBothParents)
{
    hv_fbuf_t *s = env.add(env.rootfb(), "s", 520);
    hv_fbuf_t *t = env.add(env.rootfb(), "t", 521);
    ASSERT_TRUE(s && t);
    hv_fbuf_t *f = env.add(s, "f", 522);
    ASSERT_NE(f, nullptr);
    hv_add_rdpush_barrier(&f->fb_fid, &s->fb_fid, &t->fb_fid, "g", __FILE_NAME__, __LINE__);
    EXPECT_FALSE(barrier_free(f));
    EXPECT_FALSE(barrier_free(s));
    EXPECT_FALSE(barrier_free(t));
    hv_del_rdpush_barrier(&f->fb_fid, &s->fb_fid, &t->fb_fid, "g", __FILE_NAME__, __LINE__);
    EXPECT_TRUE(barrier_free(f) && barrier_free(s) && barrier_free(t));
}

TEST_F(PatchTest, SingleFolderBarrierFollowsAReplacedId)
{
    cfs_id_t local, cloud = test_id(0x530);
    hv_cfs_create_local_id(&local, 530);
    hv_fbuf_t *d = env.add(env.rootfb(), "dir", 530, 0, &cloud);
    ASSERT_NE(d, nullptr);
    cfs_id_t fid = local;
    hv_add_ufpush_barrier(&fid, __FILE_NAME__, __LINE__);
    // The id is passed by pointer and comes back as the folder's current one. The release below
    // uses this rewritten id, so a caller must keep the variable and not a copy of the old id.
    EXPECT_EQ(hv_cfs_id_compare(&fid, &cloud), 0);
    EXPECT_FALSE(barrier_free(d));
    EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    EXPECT_NE(log.text().find("Unexpected fbuf search failed for local fid " + text(local) +
                              ", curfid " + text(cloud)),
              std::string::npos)
        << log.text();
    hv_del_ufpush_barrier(&fid, __FILE_NAME__, __LINE__);
    EXPECT_TRUE(barrier_free(d));
}

// ---- programming errors ------------------------------------------------------------

using PatchDeathTest = PatchTest;

TEST_F(PatchDeathTest, VersionNeverWrittenAborts)
{
    struct Case {
        // One above the highest version the table lists for the type, for example 6 for the
        // upload, whose last is 5.
        ov_u32 type, version;
    } cases[] = {{HV_LOG_UPLOAD_FILE, 6}, {HV_LOG_CREATE_DIR, 3},  {HV_LOG_DELETE_FILE, 4},
                 {HV_LOG_DELETE_DIR, 3},  {HV_LOG_RENAME_FILE, 5}, {HV_LOG_RENAME_DIR, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(typstring[c.type]);
        Bytes rec = hvjimage::op_payload(table_op(c.type, 1));
        // The record is built as a valid version 1 and only its 4-byte version field, at offset 4,
        // is overwritten, so the version is the one thing wrong with it.
        memcpy(rec.data() + 4, &c.version, 4);
        hv_txn_t *t = table_txn();
        // The statement runs in a child process, so the abort ends that child alone and the loop
        // goes on to the next type. The text must appear in what the child wrote to stderr.
        EXPECT_DEATH(hv_patch_txn(t, rec.data()), "version never written");
    }
}

TEST_F(PatchDeathTest, FolderMissingUnderAnUnchangedIdAborts)
{
    // No folder was added under this id. The lookup fails and there is no newer id to follow,
    // unlike the local id in the test of the replaced id, so the call aborts rather than return
    // without a barrier.
    cfs_id_t gone = test_id(0x999);
    EXPECT_DEATH(hv_add_ufpush_barrier(&gone, __FILE_NAME__, __LINE__), "changed");
}

}  // namespace

// The wire format against bytes laid out by hand from the protocol's offset
// tables, the stat and handle conversions, and the path checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hv_fbuf.h"
#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hvv_conv.h"
#include "hvv_msg.h"
#include "hvv_testclient.h"
#include "hvv_testserver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A little-endian encoder that knows nothing of the engine's records.
struct Enc {
    // Starts out zeroed, so an offset that no call writes is expected to be zero in the engine's
    // bytes too.
    Bytes b;
    explicit Enc(size_t n) : b(n, 0) {}
    // Shifting puts the low byte first on any host: 598 is 0x256, so at offset 4 the bytes are 56
    // 02 00 00. Nothing checks bounds, so off + 4 must stay within the size given to the
    // constructor.
    void u32(size_t off, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[off + i] = (uint8_t)(v >> (8 * i));
    }
    // The conversion to unsigned keeps the two's complement bits, so -1 becomes four ff bytes.
    void s32(size_t off, int32_t v) { u32(off, (uint32_t)v); }
    void bytes(size_t off, const void *p, size_t n) { memcpy(&b[off], p, n); }
    // The extra byte is the terminating NUL, which c_str() guarantees.
    void str(size_t off, const std::string &s) { bytes(off, s.c_str(), s.size() + 1); }
};

TEST(HvvMsgTest, RenameMatchesTheOffsetTables)
{
    // The three ids use ranges that do not overlap (0x10 to 0x1f, 0x40 to 0x4f, 0x80 to 0x8f), so
    // a swapped or shifted id cannot match by chance.
    uint8_t msgid[16], sfid[16], dfid[16];
    for (int i = 0; i < 16; i++) {
        msgid[i] = (uint8_t)(0x10 + i);
        sfid[i] = (uint8_t)(0x40 + i);
        dfid[i] = (uint8_t)(0x80 + i);
    }
    // 592 bytes come before the payload and the payload has 6: "x", NUL, "y/z", NUL.
    Enc e(598);
    e.u32(0, 11);   // hdr_opcode RENAMEAT
    e.u32(4, 598);  // hdr_len
    e.bytes(8, msgid, 16);
    // The engine-side message below never sets a process name, so hvvtest::Msg has to supply this
    // one itself.
    e.str(40, "smbd");
    // The operation's fields follow the 72-byte header, so each offset is written as 72 plus the
    // field's place within the operation.
    e.s32(72 + 0, 1);    // rename_msg_slen
    e.s32(72 + 4, 3);    // rename_msg_dlen
    e.s32(72 + 8, 3);    // source folder state
    e.s32(72 + 12, -1);  // destination folder state
    e.bytes(72 + 16, sfid, 16);
    e.bytes(72 + 32, dfid, 16);
    // The count is given by hand because a string built from this literal would end at the first
    // NUL and lose the destination.
    e.bytes(592, "x\0y/z\0", 6);

    hvvtest::Msg m(HVV_OP_RENAMEAT);
    memcpy(m.m.msg_hdr.hdr_id.id, msgid, 16);
    hvv_renameat_msg_t &r = m.m.msg_op.renameat;
    r.rename_msg_slen = 1;
    r.rename_msg_dlen = 3;
    r.rename_msg_sat_fsostate = 3;
    // Has to come out as the -1 encoded above.
    r.rename_msg_dat_fsostate = HVV_FSO_UNKNOWN;
    memcpy(r.rename_msg_sat_fid.id, sfid, 16);
    memcpy(r.rename_msg_dat_fid.id, dfid, 16);
    memcpy(m.m.msg_payload, "x\0y/z\0", 6);
    m.m.msg_hdr.hdr_len = 598;
    // Compares the whole message, so bytes that neither side names must agree as well.
    EXPECT_EQ(m.bytes(), e.b);
    // Looks at the encoder's own output: the 1 sits in the first byte of its field, which pins the
    // byte order of the expected side.
    EXPECT_EQ(e.b[72], 1);
    EXPECT_EQ(hvv_check_msg(&m.m), 0);
}

TEST(HvvMsgTest, ConnectAndOpenPayloadsStartAt592)
{
    // The total of 595 checked below is 592 plus "/s" and its NUL.
    hvvtest::Msg c = hvvtest::connect_msg(4242, "/s");
    Bytes b = c.bytes();
    ASSERT_EQ(b.size(), 595u);
    // 4242 is 0x1092, so the first byte of the pid has to be 0x92.
    EXPECT_EQ(b[72 + 4], 4242 & 0xff);  // conmsg_pid
    // No user was passed to connect_msg, so this is its default.
    EXPECT_EQ(std::string((const char *)&b[72 + 392]), "alice");
    EXPECT_EQ(std::string((const char *)&b[592]), "/s");

    hvvtest::Msg o(HVV_OP_OPENAT);
    o.m.msg_op.open.open_msg_flags = 0x2000;
    o.payload("f");
    b = o.bytes();
    // The flags 0x2000 are stored low byte first, 00 and then 20, at offset 8 of the operation.
    EXPECT_EQ(b[72 + 8], 0x00);
    EXPECT_EQ(b[72 + 9], 0x20);
    EXPECT_EQ(b[592], 'f');
    // The space between the open operation and the fixed payload offset must go out as zeros. The
    // assertion stops at the first stray byte and prints its offset.
    for (size_t i = 72 + 128; i < 592; i++)
        ASSERT_EQ(b[i], 0) << i;
}

TEST(HvvMsgTest, ReplyLengthPerOpcode)
{
    // Pairs an opcode with the length of the operation part of its reply. The length is fixed by
    // the opcode alone; a payload behind it is not counted.
    const std::vector<std::pair<ov_u32, ov_u32>> want = {
        {HVV_OP_CONNECT, 160},    {HVV_OP_OPENDIR, 16},      {HVV_OP_OPENAT, 264},
        {HVV_OP_CHDIR, 16},       {HVV_OP_STAT, 128},        {HVV_OP_CACHE_REGION, 40},
        {HVV_OP_DIRTY_REGION, 1}, {HVV_OP_GET_VERSION, 616}, {HVV_OP_FSETXATTR, 0},
        {HVV_OP_FGETXATTR, 0},    {HVV_OP_FLISTXATTR, 0},    {HVV_OP_FREMOVEXATTR, 0},
        {HVV_OP_CLOSEDIR, 0},     {HVV_OP_CLOSE, 0},         {HVV_OP_MKDIRAT, 0},
        {HVV_OP_RENAMEAT, 0},     {HVV_OP_UNLINKAT, 0},      {HVV_OP_SETLEASE, 0},
        {HVV_OP_BRL, 0},          {HVV_OP_FLOCK, 0},         {HVV_OP_FTRUNCATE, 0},
        {HVV_OP_SHUTDOWN, 0},     {HVV_OP_DISCONNECT, 0},    {HVV_OP_READDIR, 0},
        {HVV_OP_FSTAT, 0},
    };
    // Ties the table to the opcode count, so a new opcode fails here until it gets a row of its
    // own.
    ASSERT_EQ(want.size(), (size_t)HVV_NOPS);
    for (auto [op, len] : want)
        EXPECT_EQ(hvv_resp_oplen(op), len) << hvv_opname(op);
}

TEST(HvvMsgTest, ReplyHeaderBytes)
{
    hvv_resp_t r{};
    memset(r.resp_hdr.rhdr_id.id, 0xab, 16);
    // Each byte differs, so the two words expected at 16 and 20 show that the low half comes
    // first.
    r.resp_hdr.rhdr_utxid = 0x0102030405060708ull;
    r.resp_hdr.rhdr_opcode = 6;
    r.resp_hdr.rhdr_len = 128;
    r.resp_hdr.rhdr_errno = ENODATA;
    r.resp_hdr.rhdr_fd2xfer = -1;
    // Four different values, so that exchanged health fields are noticed.
    r.resp_hdr.rhdr_health = {1, 2, 4, 8};
    Enc e(56);
    Bytes id(16, 0xab);
    e.bytes(0, id.data(), 16);
    e.u32(16, 0x05060708);
    e.u32(20, 0x01020304);
    e.u32(24, 6);
    e.u32(28, 128);
    e.u32(32, 61);  // ENODATA on Linux
    e.s32(36, -1);
    e.s32(40, 1);
    e.s32(44, 2);
    e.s32(48, 4);
    e.s32(52, 8);
    // Only the 56 bytes of the reply header are compared; the operation part behind them is left
    // out.
    EXPECT_EQ(Bytes((uint8_t *)&r, (uint8_t *)&r + 56), e.b);
}

// Builds a folder-list entry in which only flags and size vary. The second halves of its id and
// revision differ (0x88 and 0xaa), so a test can tell which of the two a result was taken from.
cfs_path_t entry(ov_u32 flags, ov_u64 size)
{
    cfs_path_t p{};
    p.mp_flags = flags;
    p.mp_size = size;
    p.mp_uid = 501;
    hv_cfs_id_fill(&p.mp_id, 0x77, 0x88);
    hv_cfs_id_fill(&p.mp_rev, 0x99, 0xaa);
    p.mp_cmtime = {1700000000, 5};
    return p;
}

TEST(HvvMsgTest, StatOfFolderListEntries)
{
    cfs_id_t root = hvvtest::root_id();
    // The modes are a file type plus permissions 0777: 0x41ff is octal 040777, a folder, and
    // 0x81ff is 0100777, a regular file. Blocks are units of 4096 bytes rounded up, so 4097 bytes
    // need 2 and an empty file needs 0.
    struct Case {
        const char *name;
        ov_u32 flags;
        ov_u64 size;
        ov_u16 mode;
        ov_u32 nlink;
        ov_u64 blocks;
        bool rdev;
    } cases[] = {
        {"folder", HV_CFP_DIR, 0, 0x41ff, 2, 0, false},
        {"1-byte file", HV_CFP_FILE, 1, 0x81ff, 1, 1, false},
        {"empty file", HV_CFP_FILE, 0, 0x81ff, 1, 0, false},
        {"4097-byte file", HV_CFP_FILE, 4097, 0x81ff, 1, 2, false},
        {"updated file", HV_CFP_FILE | HV_CFP_ST_UPDATED, 3, 0x81ff, 1, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfs_path_t p = entry(c.flags, c.size);
        // Zeroed again for each case, so a value left by the previous row cannot satisfy a check.
        ov_statx_t st{};
        hvv_cfp2ovstx(&root, &st, &p);
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_nlink, c.nlink);
        EXPECT_EQ(st.st_blocks, c.blocks);
        EXPECT_EQ(st.st_gid, 0xfffeu);
        EXPECT_EQ(st.st_dev, 0x43000000u);
        EXPECT_EQ(st.st_blksize, 4096u);
        EXPECT_EQ(st.st_uid, 501u);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
        // Only the updated file shows the second half of its revision, 0xaa, here; the other rows
        // must stay 0.
        EXPECT_EQ(st.st_rdev, c.rdev ? 0xaau : 0u);
        cfs_id_t id = p.mp_id;
        EXPECT_EQ(st.st_ino, hv_id2ino_v2(&id, &root));
    }
}

TEST(HvvMsgTest, RootInodeIsTwo)
{
    cfs_id_t root = hvvtest::root_id();
    // An id equal to the root's maps to the fixed number 2, whatever the id's bytes are.
    EXPECT_EQ(hv_id2ino_v2(&root, &root), 2u);
    cfs_path_t p = entry(HV_CFP_DIR, 0);
    // With the root's id in the entry, the stat conversion has to reach the same special case.
    p.mp_id = root;
    ov_statx_t st{};
    hvv_cfp2ovstx(&root, &st, &p);
    EXPECT_EQ(st.st_ino, 2u);
}

TEST(HvvMsgTest, FileKnownByItsHandle)
{
    cfs_id_t root = hvvtest::root_id();
    hvvfso_t f{};
    hv_cfs_id_fill(&f.fso_handle, 5, 6);
    // The second half is wider than 32 bits, so st_rdev below keeps only its low word:
    // 0x12345678ab becomes 0x345678ab.
    hv_cfs_id_fill(&f.fso_version, 7, 0x12345678abull);
    ov_timespec ts = {42, 7};
    ov_statx_t st{};
    // The time and the owner are the caller's arguments and must turn up unchanged in the stat.
    hv_fso2stat_file(&root, &st, &f, &ts, 33);
    EXPECT_EQ(st.st_mode, 0x81ff);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_rdev, 0x345678abu);
    EXPECT_EQ(st.st_uid, 33u);
    EXPECT_EQ(st.st_ctim.tv_sec, 42);
    EXPECT_EQ(st.st_blocks, 0u);
}

TEST(HvvMsgTest, HandleFromFolderListEntry)
{
    cfs_cffl_t cf{};
    hv_cfs_id_fill(&cf.cf_fid, 1, 2);
    // A transient file gives state 1, an updated one 2 and the others 3. The parent state depends
    // on the folder's flag alone: 1 when it is local, 3 otherwise.
    struct Case {
        ov_u32 cfflags, flags;
        ov_u32 isdir, state, pstate;
    } cases[] = {
        {0, HV_CFP_FILE, 0, 3, 3},
        {HV_CFFL_LOCAL, HV_CFP_FILE | HV_CFP_ST_TRANSIENT, 0, 1, 1},
        {0, HV_CFP_FILE | HV_CFP_ST_UPDATED, 0, 2, 3},
        {0, HV_CFP_DIR, 1, 3, 3},
    };
    for (const Case &c : cases) {
        cf.cf_flags = c.cfflags;
        cfs_path_t p = entry(c.flags, 1);
        hvvfso_t f{};
        hvv_cffl_cfp2fso(&f, &cf, &p);
        EXPECT_EQ(f.fso_isdir, c.isdir);
        EXPECT_EQ(f.fso_state, c.state);
        EXPECT_EQ(f.fso_pstate, c.pstate);
        EXPECT_EQ(hv_cfs_id_compare(&f.fso_phandle, &cf.cf_fid), 0);
        // Holds in both directions: a folder must have a null version and a file must not.
        EXPECT_EQ(hv_cfs_id_is_null(&f.fso_version), c.isdir == 1);
    }
}

cfs_id_t id_of(ov_u64 n)
{
    cfs_id_t id{};
    hv_cfs_id_fill(&id, 0xabcd, n);
    return id;
}

// Takes const references so that temporaries such as id_of(2) can be passed directly.
bool same_id(const cfs_id_t &a, const cfs_id_t &b) { return memcmp(a.id, b.id, 16) == 0; }

TEST(HvvMsgTest, HandleFromFolderBuffer)
{
    enum Parent { kNone, kLocal, kCloud };
    // The state follows the buffer's own HV_FB_LOCAL flag and the parent state follows the
    // parent's; without a parent it is 0. The other flags in the rows must not change either
    // result.
    struct Case {
        const char *name;
        ov_u32 flags;
        Parent parent;
        ov_u32 state, pstate;
    } cases[] = {
        {"cloud root", 0, kNone, 3, 0},
        {"local root", HV_FB_LOCAL, kNone, 1, 0},
        {"cloud in cloud", HV_FB_REFRESHED, kCloud, 3, 3},
        {"local in cloud", HV_FB_LOCAL | HV_FB_PAUSED, kCloud, 1, 3},
        {"local in local", HV_FB_LOCAL, kLocal, 1, 1},
        {"cloud in local", HV_FB_NEVER_CLOUD, kLocal, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fb = std::make_unique<hv_fbuf_t>();
        auto parent = std::make_unique<hv_fbuf_t>();
        // The parent's id is read under its name lock, as a buffer made by
        // the cache has it.
        hv_nmlock_init(&parent->fb_nmlock);
        fb->fb_fid = id_of(1);
        fb->fb_flags = c.flags;
        parent->fb_fid = id_of(2);
        parent->fb_flags = c.parent == kLocal ? HV_FB_LOCAL : 0;
        // A borrowed pointer: the unique_ptr keeps ownership and has to outlive the conversion.
        if (c.parent != kNone)
            fb->fb_parent = parent.get();
        hvvfso_t f{};
        f.fso_seqno = 77;  // fields the conversion does not own stay as they were
        hv_fb2fso(&f, fb.get());
        EXPECT_EQ(f.fso_isdir, 1u);
        EXPECT_TRUE(same_id(f.fso_handle, id_of(1)));
        EXPECT_EQ(f.fso_state, c.state);
        EXPECT_EQ(f.fso_pstate, c.pstate);
        EXPECT_TRUE(same_id(f.fso_phandle, c.parent == kNone ? cfs_id_t{} : id_of(2)));
        EXPECT_TRUE(hv_cfs_id_is_null(&f.fso_version));
        EXPECT_TRUE(hv_cfs_id_is_null(&f.fso_pversion));
        EXPECT_EQ(f.fso_seqno, 77u);
        // Undoes the init of this pass while the parent's memory still exists, as the unique_ptr
        // frees it at the end of the loop body.
        hv_nmlock_destroy(&parent->fb_nmlock);
    }
}

TEST(HvvMsgTest, HandleFromPendingChange)
{
    // The change's own state is passed through as it is, while the parent state comes only from
    // the parent_local argument: 1 if true, 3 if false.
    struct Case {
        const char *name;
        ov_u32 cfpflags, state;
        bool parent_local;
        ov_u32 isdir, pstate;
    } cases[] = {
        {"new file", HV_CFP_FILE, HV_MSTATE_TRANSIENT, true, 0, 1},
        {"updated file", HV_CFP_FILE, HV_MSTATE_UPDATED, false, 0, 3},
        {"file of the local namespace", HV_CFP_FILE, HV_MSTATE_LNS, false, 0, 3},
        {"new folder", HV_CFP_DIR, HV_MSTATE_TRANSIENT, true, 1, 1},
        {"folder in the SNS store", HV_CFP_DIR, HV_MSTATE_SNS, false, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfs_path_t p = entry(c.cfpflags, 1);
        hv_mimo_t m{};
        // The change only points at the entry, so p has to live until the conversion is done.
        m.m_cfp = &p;
        m.m_pfid = id_of(3);
        m.m_pveid = id_of(4);
        m.m_state = c.state;
        hvvfso_t f{};
        hv_mimo2fso(&f, &m, c.parent_local);
        cfs_id_t eid = p.mp_id, rev = p.mp_rev;
        EXPECT_EQ(f.fso_isdir, c.isdir);
        EXPECT_TRUE(same_id(f.fso_handle, eid));
        EXPECT_TRUE(same_id(f.fso_phandle, id_of(3)));
        EXPECT_EQ(f.fso_state, c.state);
        EXPECT_EQ(f.fso_pstate, c.pstate);
        // Only a file has versions.
        EXPECT_TRUE(same_id(f.fso_version, c.isdir ? cfs_id_t{} : rev));
        EXPECT_TRUE(same_id(f.fso_pversion, c.isdir ? cfs_id_t{} : id_of(4)));
    }
}

TEST(HvvMsgTest, ImpossibleRename)
{
    // Made before the first call, so that the refusals logged in the loop are caught.
    hvtest::LogCapture cap;
    // A rename is impossible when the target lies below the source. "/ab" shares the prefix "/a"
    // but no separator follows it, so it is allowed, as are moving up and renaming to the same
    // path.
    struct Case {
        const char *from, *to;
        int want;
    } cases[] = {
        {"/a", "/a/b", EINVAL},       {"/a", "/ab", 0}, {"/a/b", "/a", 0}, {"/a", "/a", 0},
        {"/a/b", "/a/b/c/d", EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hvv_impossible_rename(nullptr, c.from, c.to), c.want) << c.from << c.to;
    EXPECT_TRUE(cap.has("renameat(/a->/a/b) impossible rename"));
    std::string longp(5000, 'p');
    // The target is below the source here too, but the length error takes precedence over EINVAL.
    EXPECT_EQ(hvv_impossible_rename(nullptr, longp.c_str(), (longp + "/x").c_str()), ENAMETOOLONG);
    EXPECT_EQ(hvv_validate_pathlen(nullptr, "/a", "/b"), 0);
    // One overlong path is enough, even when the other is empty.
    EXPECT_EQ(hvv_validate_pathlen(nullptr, longp.c_str(), ""), ENAMETOOLONG);
    // Only the part after the backslash counts as the user; a name without a domain comes back
    // whole.
    EXPECT_STREQ(hvv_get_username("DOM\\bob"), "bob");
    EXPECT_STREQ(hvv_get_username("bob"), "bob");
}

}  // namespace

#include "hv_sim_smb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "cfsapi/download.h"
#include "hv_cachefile.h"
#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_gfl.h"
#include "hv_nscreate.h"
#include "hv_testhost_locks.h"
#include "hv_testhost_posix.h"
#include "hv_testhost_posixns.h"
#include "hv_testutil.h"
#include "hvv_server.h"
#include "hvv_testclient.h"

namespace hvsim {

namespace {

// The close's word that the client wrote through its descriptor.
constexpr ov_u32 kWrote = 0x8;
// The share the clients connect to: the workload's root lies below it.
const char kShare[] = "/Shared";

bool is_client_write(Op::Kind k)
{
    return k == Op::Kind::SmbWrite || k == Op::Kind::SmbTwo || k == Op::Kind::SmbDrop;
}

}  // namespace

// ---- workload ------------------------------------------------------------------------

std::vector<Op> through_clients(uint64_t seed, const std::string &root, const std::vector<Op> &ops,
                                std::vector<size_t> *at)
{
    at->clear();
    std::mt19937_64 rng(seed ^ 0xc11e475u);
    // The namespace operations draw from a stream of their own, so that the
    // writes, listings and locks a seed gave clients before stay theirs.
    std::mt19937_64 ns_rng(seed ^ 0x7a3e5c1du);
    auto chance = [&](int percent) { return (int)(rng() % 100) < percent; };
    Model m(root);
    std::vector<Op> out;
    auto emit = [&](Op op) {
        if (m.apply(op))
            out.push_back(std::move(op));
    };
    auto as_write = [](Op *o, int r) {
        o->kind = r < 55 ? Op::Kind::SmbWrite : r < 75 ? Op::Kind::SmbTwo : Op::Kind::SmbDrop;
        o->what += o->kind == Op::Kind::SmbWrite ? ", by a client"
                   : o->kind == Op::Kind::SmbTwo ? ", by two clients"
                                                 : ", by a client that drops its socket";
    };
    for (const Op &op : ops) {
        Op o = op;
        // A temporary name is the host's own only where an SMB client acts:
        // every operation naming one goes through a client.
        const bool temporary =
            is_temporary(o.path) || (o.kind == Op::Kind::Move && is_temporary(o.arg));
        if (o.kind == Op::Kind::Put && !temporary && chance(45)) {
            as_write(&o, (int)(rng() % 100));
        } else if (o.kind == Op::Kind::Put && temporary) {
            as_write(&o, (int)(ns_rng() % 100));
        } else if (o.kind == Op::Kind::Mkdir || o.kind == Op::Kind::Move ||
                   o.kind == Op::Kind::Remove) {
            if (temporary || (int)(ns_rng() % 100) < 40) {
                o.kind = o.kind == Op::Kind::Mkdir  ? Op::Kind::SmbMkdir
                         : o.kind == Op::Kind::Move ? Op::Kind::SmbMove
                                                    : Op::Kind::SmbRemove;
                o.what += ", by a client";
            }
        }
        at->push_back(out.size());
        emit(o);
        if (chance(12)) {
            const std::vector<std::string> dirs = m.folders();
            emit(Op{Op::Kind::SmbList, dirs[rng() % dirs.size()], "", "list and stat"});
        }
        std::vector<std::string> files = m.files();
        files.erase(std::remove_if(files.begin(), files.end(), is_temporary), files.end());
        if (!files.empty() && chance(10))
            emit(Op{Op::Kind::SmbLock, files[rng() % files.size()], "", "locks of two clients"});
    }
    at->push_back(out.size());
    return out;
}

// ---- host ------------------------------------------------------------------------------

namespace {

std::string g_url;  // the cloud test server the downloads ask

// A cloud version's bytes into the stage area, then into dcfs.
ov_s64 download_all(const char *gid, const char *eid, ov_u64 size, const char *, int *blkdwnldp)
{
    cfs_id_t g, e;
    if (ov_uuid_parse(gid, g.id) != 0 || ov_uuid_parse(eid, e.id) != 0)
        return EINVAL;
    const std::string name = std::string("sim.dl.") + gid + "." + eid;
    const std::string stage = std::string(hv_gctx->hvt_stage) + "/" + name;
    const int fd = ::open(stage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (size > 0) {
        hvtype::CFSRequest req;
        req.FillRequest(g_url, "GET", "tok-testhost", "device-testhost", "testhost-");
        cfsapi::RegionResult r = cfsapi::CFSGetRegion(gid, eid, "sim:download", stage, fd, {}, 0,
                                                      (int64_t)size, std::move(req));
        if (r.status == 404)
            rc = ENOENT;
        else if ((r.status != 200 && r.status != 206) || r.bytes != (int64_t)size)
            rc = EIO;
    }
    ::close(fd);
    if (rc == 0)
        rc = hv_dcfs_cache_file(&g, &e, stage.c_str());
    if (rc != 0)
        ::unlink(stage.c_str());
    else if (blkdwnldp)
        *blkdwnldp = 0;
    return rc;
}

}  // namespace

void use_client_host(hvtest::TestHost &host, const std::string &url)
{
    g_url = url;
    // The helpers below install entries of their own beside the ones asked
    // for here; the check's keep theirs.
    const auto canon = host->HvSmbGetCanonPaths_C;
    const auto get_rec = host->HvGetRcvryXattr;
    const auto set_rec = host->HvSetRcvryXattr;
    hvtest::use_posix_host(host);
    hvtest::UseCloudLocks(host, url);
    host->HvSmbGetCanonPaths_C = canon;
    host->HvGetRcvryXattr = get_rec;
    host->HvSetRcvryXattr = set_rec;
    // The folder creation's stage, the rename and unlink checks (all let
    // through), and the canonical paths marked temporary by the host's rule
    // below, as a host that serves clients marks them.
    static const hvtest::PosixNsScript let_through{};
    hvtest::use_posix_ns(host, &let_through);
    host->HvPosixProcessUpdateFile_C = hvtest::posix_update_file;
    host->HvCheckUserCFS_C = [](const char *, ov_u64 *id) -> ov_s64 {
        *id = 77;
        return 0;
    };
    host->HvPosixProcessNavFile_C = [](hv_api_ctx *, const char *, bool) { return 0; };
    host->HvPosixSkipUnreadablePaths_C = [](hv_api_ctx *, const char *, cfs_cffl *) { return 0; };
    host->HvIsAllowedTmpFileBasenm_C = [](const char *name) {
        return is_temporary(std::string("/") + name);
    };
    host->HvDownloadAllRegions_C = download_all;
}

bool start_server()
{
    if (hvv_vfs.vfs_state.load() != HVV_STATE_INIT ||
        ov_queue_work(hvv_vfs.vfs_tpool, nullptr, hvv_start, &hvv_vfs) != 0)
        return false;
    for (int waited = 0; waited < 30000; waited += 2) {
        if (hvv_vfs.vfs_state.load() == HVV_STATE_STARTED)
            return true;
        usleep(2000);
    }
    return false;
}

// ---- clients ---------------------------------------------------------------------------

namespace {

// What a client saw that the model does not allow; the run's log keeps it.
int differs(const Op &op, const std::string &what)
{
    fprintf(stderr, "sim client: %s: %s\n", op.text().c_str(), what.c_str());
    return EPROTO;
}

// One connection of a client to the server, with the requests the check
// makes; each answers the reply's error, or EIO when the exchange failed.
class Conn {
public:
    ~Conn() { drop(); }

    int connect()
    {
        if (!c_.open(hvv_vfs.vfs_sock_path) || !c_.send(hvvtest::connect_msg(getpid(), kShare)))
            return EIO;
        hvvtest::Reply r;
        return c_.recv(r) ? (int)r.err() : EIO;
    }

    struct Open {
        int err = EIO;
        hvvfso_t fso{};
        int fd = -1;
    };
    Open openat(const std::string &path, int flags)
    {
        hvvtest::Msg m(HVV_OP_OPENAT);
        m.id(++id_).payload(path);
        m.m.msg_op.open.open_msg_flags = flags;
        m.m.msg_op.open.open_msg_atfid_fsostate = -1;
        Open o;
        hvvtest::Reply r;
        if (!c_.send(m) || !c_.recv(r))
            return o;
        const hvv_open_resp_t &or_ = r.r.resp_op.open;
        const size_t maps = (size_t)(or_.open_resp_rmap_size + or_.open_resp_dmap_size);
        if (r.err() == 0 && maps > 0) {
            hvvtest::Bytes skip(maps);
            if (!c_.recv_bytes(skip.data(), maps, &r.fd, &r.nfds))
                return o;
        }
        o.err = (int)r.err();
        o.fso = or_.open_resp_fso;
        o.fd = r.fd;
        if (o.fd >= 0)
            fds_.push_back(o.fd);
        return o;
    }
    int close(const hvvfso_t &f, ov_u32 flags, ov_u32 hvflags = 0, ov_u32 op = HVV_OP_CLOSE)
    {
        hvvtest::Msg m(op);
        m.id(++id_);
        m.m.msg_op.close.close_msg_fso = f;
        m.m.msg_op.close.close_msg_flags = flags;
        m.m.msg_op.close.close_msg_hvflags = hvflags;
        return ask(m);
    }
    int dirty(const hvvfso_t &f, ov_u64 off, ov_u64 len)
    {
        hvvtest::Msg m(HVV_OP_DIRTY_REGION);
        m.id(++id_);
        m.m.msg_op.dirty_region.cache_write_fso = f;
        m.m.msg_op.dirty_region.cache_write_off = off;
        m.m.msg_op.dirty_region.cache_write_len = len;
        return ask(m);
    }
    int truncate(const hvvfso_t &f, ov_u64 size)
    {
        hvvtest::Msg m(HVV_OP_FTRUNCATE);
        m.id(++id_);
        m.m.msg_op.ftruncate.cache_trunc_fso = f;
        m.m.msg_op.ftruncate.cache_trunc_nfsz = size;
        return ask(m);
    }
    int brl(const hvvfso_t &f, int fd, int type, ov_u64 off, ov_u64 len)
    {
        hvvtest::Msg m(HVV_OP_BRL);
        m.id(++id_);
        m.m.msg_op.brl.brl_fso = f;
        m.m.msg_op.brl.brl_msg_id = f.fso_handle;
        m.m.msg_op.brl.brl_fd = fd;
        m.m.msg_op.brl.brl_type = type;
        m.m.msg_op.brl.brl_off = off;
        m.m.msg_op.brl.brl_len = len;
        return ask(m);
    }
    int flock(const hvvfso_t &f, int fd, ov_u32 accmode, ov_u32 shmode)
    {
        hvvtest::Msg m(HVV_OP_FLOCK);
        m.id(++id_);
        m.m.msg_op.flock.flock_fso = f;
        m.m.msg_op.flock.flock_msg_id = f.fso_handle;
        m.m.msg_op.flock.flock_fd = fd;
        m.m.msg_op.flock.flock_accmode = accmode;
        m.m.msg_op.flock.flock_shmode = shmode;
        return ask(m);
    }
    int stat(const std::string &path, ov_statx_t *st)
    {
        hvvtest::Msg m(HVV_OP_STAT);
        m.id(++id_).payload(path);
        hvvtest::Reply r;
        if (!c_.send(m) || !c_.recv(r))
            return EIO;
        *st = r.r.resp_op.stat.stat_stat;
        return (int)r.err();
    }
    int mkdir(const std::string &path)
    {
        hvvtest::Msg m(HVV_OP_MKDIRAT);
        m.id(++id_).payload(path);
        m.m.msg_op.mkdirat.mkdir_msg_mode = 0755;
        m.m.msg_op.mkdirat.mkdir_msg_path_len = (ov_s32)path.size();
        m.m.msg_op.mkdirat.mkdir_msg_atfid_fsostate = -1;
        return ask(m);
    }
    int rename(const std::string &src, const std::string &dst)
    {
        hvvtest::Msg m(HVV_OP_RENAMEAT);
        m.id(++id_).payload(src + std::string(1, '\0') + dst);
        m.m.msg_op.renameat.rename_msg_slen = (ov_s32)src.size();
        m.m.msg_op.renameat.rename_msg_dlen = (ov_s32)dst.size();
        m.m.msg_op.renameat.rename_msg_sat_fsostate = -1;
        m.m.msg_op.renameat.rename_msg_dat_fsostate = -1;
        return ask(m);
    }
    int unlink(const std::string &path, bool folder)
    {
        hvvtest::Msg m(HVV_OP_UNLINKAT);
        m.id(++id_).payload(path);
        m.m.msg_op.unlinkat.unlink_msg_path_len = (ov_s32)path.size();
        m.m.msg_op.unlinkat.unlink_msg_atfid_fsostate = -1;
        m.m.msg_op.unlinkat.unlink_msg_flags = folder ? HV_RMFLAG_DIR : 0;
        return ask(m);
    }
    // The folder's list as the engine hands it to a client.
    int opendir(const hvvfso_t &f, std::vector<ov_u64> *list, size_t *size)
    {
        hvvtest::Msg m(HVV_OP_OPENDIR);
        m.id(++id_);
        m.m.msg_op.fdopendir.fdopendir_msg_fid = f.fso_handle;
        m.m.msg_op.fdopendir.fdopendir_msg_fsostate = (ov_s32)f.fso_state;
        hvvtest::Reply r;
        if (!c_.send(m) || !c_.recv(r))
            return EIO;
        *size = (size_t)r.r.resp_op.fdopendir.fdo_cffl_size;
        list->assign((*size + 7) / 8, 0);  // the list walk reads 8-byte fields
        if (*size && !c_.recv_bytes(list->data(), *size))
            return EIO;
        return (int)r.err();
    }
    // The client leaves: its socket and the descriptors it was passed.
    void drop()
    {
        c_.close_fd();
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
    }

private:
    int ask(const hvvtest::Msg &m)
    {
        hvvtest::Reply r;
        if (!c_.send(m) || !c_.recv(r))
            return EIO;
        return (int)r.err();
    }

    hvvtest::Client c_;
    ov_u32 id_ = 0;
    std::vector<int> fds_;
};

// Until every connection the server had is torn down; false after the bound.
bool all_gone()
{
    for (int waited = 0; waited < 60000; waited += 2) {
        if (hvv_vfs.vfs_ccnt.load() == 0)
            return true;
        usleep(2000);
    }
    return false;
}

std::string bytes_of(int fd)
{
    std::string b;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return b;
        b.append(buf, (size_t)n);
        at += n;
    }
}

// The range that differs between `old` and `now`: [from, to) of `now`
// (to past the end when the size changes).
std::pair<size_t, size_t> changed(const std::string &old, const std::string &now)
{
    size_t from = 0;
    while (from < old.size() && from < now.size() && old[from] == now[from])
        from++;
    size_t to = now.size();
    if (old.size() == now.size())
        while (to > from && old[to - 1] == now[to - 1])
            to--;
    return {from, to};
}

bool put(int fd, const std::string &b, size_t from, size_t to)
{
    return to <= from ||
           pwrite(fd, b.data() + from, to - from, (off_t)from) == (ssize_t)(to - from);
}

// A file written by one client, by two (each its half of the changed
// range, closing in turn), or by one that leaves without a close once the
// server acknowledged its dirty region.
int client_write(const Op &op, const Model &told, bool checked)
{
    const bool exists = told.exists(op.path);
    const std::string old = exists ? *told.bytes(op.path) : "";
    const int nclients = op.kind == Op::Kind::SmbTwo ? 2 : 1;
    Conn conn[2];
    Conn::Open open[2];
    for (int k = 0; k < nclients; k++) {
        if (int rc = conn[k].connect())
            return rc;
        // The first client makes a new file; the second finds it there.
        open[k] = conn[k].openat(op.path, O_RDWR | (exists || k > 0 ? 0 : O_CREAT));
        if (open[k].err)
            return open[k].err;
        if (open[k].fd < 0)
            return differs(op, "a write open without a descriptor");
    }
    const int fd = open[0].fd;
    if (checked) {
        const std::string seen = bytes_of(fd);
        if (seen != old)
            return differs(op, "the open file holds " + std::to_string(seen.size()) +
                                   " bytes, not the " + std::to_string(old.size()) +
                                   " last written");
    }
    // What differs is written, nothing else: a partial write stays partial.
    const std::string &now = op.arg;
    const std::string cur = checked ? old : bytes_of(fd);
    auto [from, to] = changed(cur, now);
    const size_t mid = nclients == 2 ? from + (to - from) / 2 : to;
    bool wrote = false;
    for (int k = 0; k < nclients; k++) {
        const size_t a = k == 0 ? from : mid, b = k == 0 ? mid : to;
        if (b <= a)
            continue;
        if (!put(open[k].fd, now, a, b))
            return errno ? errno : EIO;
        if (int rc = conn[k].dirty(open[k].fso, a, b - a))
            return rc;
        wrote = true;
    }
    if (now.size() != cur.size()) {
        if (ftruncate(fd, (off_t)now.size()) != 0)
            return errno;
        if (int rc = conn[0].truncate(open[0].fso, now.size()))
            return rc;
        wrote = true;
    }
    if (op.kind == Op::Kind::SmbDrop) {
        conn[0].drop();
        return all_gone() ? 0 : ETIMEDOUT;
    }
    // The second client closes first: the last writer's close is the one
    // that journals the upload, and the first's word that it wrote stays.
    for (int k = nclients - 1; k >= 0; k--)
        if (int rc = conn[k].close(open[k].fso, O_RDWR, wrote ? kWrote : 0))
            return rc;
    return 0;
}

// Two clients hold the file; byte ranges and then share modes: a conflict
// is refused, a release lets the other in.
int client_locks(const Op &op)
{
    Conn a, b;
    Conn::Open oa, ob;
    for (auto [c, o] : {std::pair{&a, &oa}, std::pair{&b, &ob}}) {
        if (int rc = c->connect())
            return rc;
        *o = c->openat(op.path, O_RDONLY);
        if (o->err)
            return o->err;
    }
    const int fa = 501, fb = 502;  // the clients' own descriptor numbers
    struct Step {
        Conn *c;
        const hvvfso_t *f;
        int fd;
        int type;
        ov_u64 off, len;
        bool granted;
        const char *what;
    };
    const Step steps[] = {
        {&a, &oa.fso, fa, HV_SMBLK_BRL_EXCL, 0, 100, true, "an exclusive range"},
        {&b, &ob.fso, fb, HV_SMBLK_BRL_EXCL, 50, 100, false, "an overlapping exclusive range"},
        {&b, &ob.fso, fb, HV_SMBLK_BRL_SHARED, 40, 20, false, "an overlapping shared range"},
        {&b, &ob.fso, fb, HV_SMBLK_BRL_SHARED, 200, 10, true, "a shared range past it"},
        {&a, &oa.fso, fa, HV_SMBLK_BRL_UNLOCK, 0, 100, true, "the release"},
        {&b, &ob.fso, fb, HV_SMBLK_BRL_EXCL, 50, 100, true, "the exclusive range once released"},
        {&b, &ob.fso, fb, HV_SMBLK_BRL_UNLOCK, 0, 1000, true, "the other's release"},
    };
    for (const Step &s : steps) {
        const int rc = s.c->brl(*s.f, s.fd, s.type, s.off, s.len);
        if (s.granted && rc)
            return rc;
        if (!s.granted && rc != EACCES)
            return differs(op, std::string(s.what) + " answered " + std::to_string(rc) +
                                   " over another client's lock");
    }
    const ov_u32 rw = HV_SMB_ACC_READ | HV_SMB_ACC_WRITE;
    const ov_u32 all = HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE | HV_SMB_SHARE_DELETE;
    if (int rc = a.flock(oa.fso, fa, rw, 0))
        return rc;
    int rc = b.flock(ob.fso, fb, HV_SMB_ACC_READ, all);
    if (rc != EACCES)
        return differs(op, "a share-mode open against one that shares nothing answered " +
                               std::to_string(rc));
    if ((rc = a.flock(oa.fso, fa, 0, 0)) != 0 || (rc = b.flock(ob.fso, fb, HV_SMB_ACC_READ, all)))
        return rc;
    if ((rc = b.flock(ob.fso, fb, 0, 0)) != 0)
        return rc;
    if ((rc = a.close(oa.fso, HV_O_PSDO)) != 0 || (rc = b.close(ob.fso, HV_O_PSDO)) != 0)
        return rc;
    return 0;
}

std::string base(const std::string &p) { return p.substr(p.rfind('/') + 1); }

// The folder's listing and each entry's stat, as a client sees them,
// against the model.
int client_list(const Op &op, const Model &told, bool checked)
{
    Conn c;
    if (int rc = c.connect())
        return rc;
    Conn::Open d = c.openat(op.path, O_RDONLY);
    if (d.err)
        return d.err;
    std::vector<ov_u64> buf;
    size_t size = 0;
    int rc = c.opendir(d.fso, &buf, &size);
    if (rc)
        return rc;
    const auto *cf = reinterpret_cast<const cfs_cffl_t *>(buf.data());
    const char *why = nullptr;
    if (size < sizeof(cfs_cffl_t) || hv_cffl_check(cf, size, &why) != 0)
        return differs(op, std::string("the listing fails its check: ") + (why ? why : "short"));
    std::map<std::string, std::pair<bool, ov_u64>> listed;  // lower-cased name -> folder, size
    for (const cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p)) {
        ov_u32 flags;
        ov_u64 psize;
        memcpy(&flags, &p->mp_flags, sizeof flags);
        memcpy(&psize, &p->mp_size, sizeof psize);
        if (!(flags & HV_CFP_HIDDEN))
            listed[fold(p->mp_name)] = {(flags & HV_CFP_DIR) != 0, psize};
    }
    if ((rc = c.close(d.fso, O_RDONLY, 0, HVV_OP_CLOSEDIR)) != 0)
        return rc;
    if (!checked)
        return 0;
    std::set<std::string> want;
    for (const std::string &child : told.children(op.path)) {
        const std::string n = fold(base(child));
        want.insert(n);
        auto it = listed.find(n);
        const bool folder = told.is_folder(child);
        const ov_u64 bytes = folder ? 0 : told.bytes(child)->size();
        if (it == listed.end())
            return differs(op, "the listing lacks " + child);
        if (it->second.first != folder || (!folder && it->second.second != bytes))
            return differs(op,
                           "the listing has " + child + " as a " +
                               (it->second.first
                                    ? "folder"
                                    : "file of " + std::to_string(it->second.second) + " bytes"));
        ov_statx_t st{};
        if ((rc = c.stat(child, &st)) != 0)
            return differs(op, "the stat of " + child + " answered " + std::to_string(rc));
        if (S_ISDIR(st.st_mode) != folder || (!folder && st.st_size != bytes))
            return differs(
                op, "the stat of " + child + " says " +
                        (S_ISDIR(st.st_mode) ? "folder" : std::to_string(st.st_size) + " bytes"));
    }
    for (const auto &[n, e] : listed)
        if (!want.count(n))
            return differs(op, "the listing has " + n + ", which the client never made or removed");
    return 0;
}

// A folder made, a name changed or a removal, each by a client of its own.
// A client renames or removes a file through a handle it holds open (the
// engine finds the file's buffer by it), closed once the change is made.
int client_namespace(const Op &op, const Model &told)
{
    Conn c;
    if (int rc = c.connect())
        return rc;
    if (op.kind == Op::Kind::SmbMkdir)
        return c.mkdir(op.path);
    const bool folder = told.is_folder(op.path);
    Conn::Open held;
    if (!folder) {
        held = c.openat(op.path, O_RDONLY);
        if (held.err)
            return held.err;
    }
    int rc = op.kind == Op::Kind::SmbMove ? c.rename(op.path, op.arg) : c.unlink(op.path, folder);
    // The first reader of a file is a pseudo open, without a descriptor.
    const int closed = folder ? 0 : c.close(held.fso, held.fd < 0 ? HV_O_PSDO : O_RDONLY);
    return rc ? rc : closed;
}

}  // namespace

int make_client_op(const Op &op, const Model &told, bool checked)
{
    if (op.kind == Op::Kind::SmbMkdir || op.kind == Op::Kind::SmbMove ||
        op.kind == Op::Kind::SmbRemove)
        return client_namespace(op, told);
    if (is_client_write(op.kind))
        return client_write(op, told, checked);
    if (op.kind == Op::Kind::SmbLock)
        return client_locks(op);
    if (op.kind == Op::Kind::SmbList)
        return client_list(op, told, checked);
    return EINVAL;
}

}  // namespace hvsim

/*
 * Answers the calls that the engine makes back into its host. InstallHostCallbacks copies the
 * address of each function on the HV_HOST_CALLBACKS list into hv_host, and it has to run before
 * the engine first calls through that table. HvGetRcvryXattr is the one callback with a result: it
 * fetches the recovery record of a file and turns its text and floating-point fields into the
 * engine's struct, with putId and toTimespec as its converters. The other callbacks pass their own
 * name to notImplemented, which does not come back, so they read no argument and write no
 * out-parameter.
 */
#include "callbacks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "hv_rcvry.h"
#include "hvlog/hvlog.h"
#include "hvrecinfo.h"
#include "hvutil/hvutil.h"
#include "ov_utf8.h"

namespace hvrecover {

namespace {

// The name is the function's own (__func__), never found by a stack walk.
[[noreturn]] void notImplemented(std::string_view name)
{
    // This one name gets "implemented" with a small i, where the others get a capital. Whoever
    // matches the log text has to allow for both spellings.
    if (name == "HvPinDownloadFileCFS_C")
        hvlog::Fatal("function %s: Not implemented", name);
    // Fatal must end the process. The [[noreturn]] above promises it, and the callbacks that have
    // a return type rely on that promise, since they hold no return statement.
    hvlog::Fatal("function %s: Not Implemented", name);
}

// Writes the id in place. An empty text leaves the 16 bytes as the caller had them, so an id
// absent from the record does not come out as zero unless the struct was zeroed beforehand.
void putId(const std::string &text, cfs_id_t &id)
{
    if (!text.empty())
        (void)hvutil::Str2uuid(text, std::span<uint8_t, 16>(id.id));
}

// Splits seconds into whole seconds and nanoseconds: 1.5 gives 1 s and 500000000 ns. A double that
// holds a present-day time in seconds has steps of about 0.24 microseconds, so the last digits of
// tv_nsec carry no information.
ov_timespec toTimespec(double seconds)
{
    // Rounds down, not toward zero, so that the fraction is not negative for times before the
    // epoch: -0.25 becomes -1 s and 750000000 ns, as tv_nsec has to lie between 0 and 999999999.
    double whole = std::floor(seconds);
    ov_timespec t{};
    t.tv_sec = (time_t)whole;
    t.tv_nsec = (long)std::llround((seconds - whole) * 1e9);
    // Rounding can lift the fraction to a full second. With 1.9999999999 the product is about
    // 999999999.9, llround makes it 1000000000, and the carry turns the result into 2 s and 0 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

// Returns 0 or an errno value. The caller's struct must come in with rcvry_path either null or
// pointing to malloc'ed memory, because the old path is freed here; an uninitialised struct would
// hand free a stray pointer.
int HvGetRcvryXattr(const char *fpath, struct hv_rcvry_xattr *x)
{
    hvrecinfo::XattrResult r = hvrecinfo::GetRecoveryXattr(fpath ? fpath : "");
    if (r.err) {
        // The wrapped error may carry no errno. EINVAL stands in for 0 then, since the caller
        // would read 0 as success and use a struct that was not filled.
        int e = r.err->Inner.Errno();
        return e ? e : EINVAL;
    }
    const hvrecinfo::HVRecoveryInfo &rec = r.value;
    // The record keeps its numbers as text. A text without leading digits gives 0, and conversion
    // stops at the first character that is no digit. Up to this line x is untouched, so a failed
    // lookup leaves it as it was.
    x->rcvry_ver = (ov_u32)strtoul(rec.Version.c_str(), nullptr, 10);
    putId(rec.DstParentFid, x->rcvry_pfid);
    putId(rec.SrcParentFid, x->rcvry_spfid);
    putId(rec.Gid, x->rcvry_gid);
    putId(rec.Eid, x->rcvry_eid);
    putId(rec.PrevEid, x->rcvry_pveid);
    putId(rec.AltGid, x->rcvry_altgid);
    putId(rec.AltEid, x->rcvry_alteid);
    putId(rec.LockToken, x->rcvry_lktoken);
    x->rcvry_optime = toTimespec(rec.OpTime.v);
    x->rcvry_lmtime = toTimespec(rec.LmTime.v);
    x->rcvry_uid = (ov_u32)strtoul(rec.UserId.c_str(), nullptr, 10);
    x->rcvry_otxid = (ov_u64)rec.UserTxID.v;
    // The limit is one less than HV_RCVRY_USERNM_LEN, which keeps a byte for the terminator stored
    // at index n. A longer name is shortened without an error.
    const ov_size n = ov_utf8_cut_len(rec.Username, HV_RCVRY_USERNM_LEN - 1);
    memcpy(x->rcvry_usernm, rec.Username.data(), n);
    x->rcvry_usernm[n] = '\0';
    // Releases the path of an earlier call, so one struct can be filled repeatedly. The pointer is
    // nulled at once: with an empty DstPath or a failed strdup it would otherwise still point to
    // freed memory, and the next call would free it twice.
    free(x->rcvry_path);
    x->rcvry_path = nullptr;
    // The copy belongs to the caller, who releases it with free. On ENOMEM the other fields are
    // already filled and the path is null; an empty DstPath also leaves null but returns 0.
    if (!rec.DstPath.empty() && !(x->rcvry_path = strdup(rec.DstPath.c_str())))
        return ENOMEM;
    return 0;
}

// From here on the parameter names stand in comments, which documents the signatures without
// warnings about unused parameters. The types must stay those of the HV_HOST_CALLBACKS list: a
// differing definition would be a separate overload and leave the declared function undefined at
// link time.
struct cfs_cffl *HvGetFromCFS_Path_C(struct hv_api_ctx * /*ctx*/, const char * /*path*/,
                                     struct hv_paths * /*newpath*/, ov_s64 /*list_contents*/)
{
    notImplemented(__func__);
}
int HvGetFromCFS_Fid_C(struct hv_api_ctx * /*ctx*/, struct cfs_id * /*fid*/,
                       struct hv_paths * /*newpath*/, struct cfs_cffl ** /*cffl*/,
                       ov_s64 /*list_contents*/)
{
    notImplemented(__func__);
}
void HvGetFromCFS_Gid_C(struct hv_api_ctx * /*ctx*/, const char * /*gid*/,
                        struct hv_paths * /*newpath*/, ov_s64 /*list_contents*/)
{
    notImplemented(__func__);
}
ov_s64 HvFSIListByPathCFS_C(struct hv_api_ctx * /*ctx*/, struct cfs_cffl ** /*cffl*/,
                            const char * /*path*/, struct hv_paths * /*newpath*/)
{
    notImplemented(__func__);
}
void HvRaiseFileLockedNotif2DA_C(struct hv_api_ctx * /*apictx*/, const char * /*path*/,
                                 const char * /*driveId*/, int /*op*/)
{
    notImplemented(__func__);
}
ov_s64 HvFSIListByFidCFS_C(struct hv_api_ctx * /*ctx*/, struct cfs_cffl ** /*cffl*/,
                           struct cfs_id * /*fid*/, bool /*orphan*/, const char * /*path*/,
                           struct hv_paths * /*newpath*/)
{
    notImplemented(__func__);
}
// Ends the run instead of returning false, because the engine would take false for a real answer
// about the file.
bool HvCanDeleteByFidCFS_C(struct hv_api_ctx * /*ctx*/, struct cfs_id * /*fid*/)
{
    notImplemented(__func__);
}
// notImplemented compares against this function's name as a string, so renaming the function also
// changes its message unless that string is changed too.
int HvPinDownloadFileCFS_C(struct hv_api_ctx * /*ctx*/, struct cfs_id * /*gid*/,
                           struct cfs_id * /*entry_id*/, char ** /*stage_path*/, ov_u64 * /*size*/)
{
    notImplemented(__func__);
}
void HvPushUploadFileCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                           struct hv_ufop * /*ufop*/)
{
    notImplemented(__func__);
}
void HvPushDeltaUploadFileCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                                struct hv_ufop * /*ufop*/)
{
    notImplemented(__func__);
}
void HvPushDeltaUploadPatchedFileCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                                       struct hv_ufop * /*ufop*/)
{
    notImplemented(__func__);
}
void HvPushCreateFolderCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                             struct hv_cdop * /*cdop*/)
{
    notImplemented(__func__);
}
void HvPushDelFileByIdCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                            struct hv_dfin * /*dfin*/, struct hv_dan_params * /*danp*/)
{
    notImplemented(__func__);
}
void HvPushDelFolderByIdCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                              struct cfs_id * /*fid*/)
{
    notImplemented(__func__);
}
void HvPushRenameFileByIdCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                               struct hv_rfop * /*rfop*/, struct hv_dan_params * /*danp*/)
{
    notImplemented(__func__);
}
void HvPushRenameFolderByIdCFS_C(struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/,
                                 struct hv_rdop * /*rdop*/)
{
    notImplemented(__func__);
}
ov_s64 HvGetFileChunkCount_C(const char * /*path*/) { notImplemented(__func__); }
bool HvIsCacheCandidate_C(struct hv_cparam * /*cparam*/) { notImplemented(__func__); }
bool HvIsAllowedTmpFileBasenm_C(const char * /*basename*/) { notImplemented(__func__); }
bool HvIsAllowedTmpFile_C(const char * /*canonpath*/) { notImplemented(__func__); }
void HvServerGetVersion_C(struct ov_get_version * /*version*/) { notImplemented(__func__); }
void HvServerShutdown_C(void) { notImplemented(__func__); }
int HvUpdateToken_C(const char * /*token*/) { notImplemented(__func__); }
void HvPostAlert_C(const char * /*reason*/, int /*num*/, const char * /*level*/, int /*line*/,
                   const char * /*file*/, const char * /*msg*/)
{
    notImplemented(__func__);
}
// __func__ gives the bare name without namespace or parameters, so the message shows exactly the
// name on the callback list.
int HvUFDirectToCFS_C(const char *, const char *, const char *, const char *)
{
    notImplemented(__func__);
}
int HvDUFDirectToCFS_C(const char *, const char *, const char *, const char *, const char *,
                       struct hv_bmrarray *)
{
    notImplemented(__func__);
}
char *HvGetFilePathByGid_C(const char * /*gidstrC*/, const char * /*unameC*/)
{
    notImplemented(__func__);
}
bool HvFileExistInLF_C(void) { notImplemented(__func__); }
int HvPosixProcessMkdir_C(struct hv_api_ctx * /*ctx*/, const char * /*cpath*/,
                          const char * /*cstageName*/, ov_u64 * /*inode*/,
                          struct hv_paths * /*nfcPaths*/)
{
    notImplemented(__func__);
}
int HvPosixProcessNavFile_C(struct hv_api_ctx * /*ctx*/, const char * /*path*/, bool /*isDir*/)
{
    notImplemented(__func__);
}
int HvPosixProcessCreateFile_C(struct hv_api_ctx * /*apictx*/, const char * /*cpath*/,
                               const char * /*cstage*/, struct cfs_id * /*gid*/, ov_u64 * /*inode*/,
                               struct hv_paths * /*nfcPaths*/, struct hv_paths * /*conflictPaths*/)
{
    notImplemented(__func__);
}
int HvPosixProcessUpdateFile_C(struct hv_api_ctx * /*cpath*/, const char * /*smbTransPath*/,
                               ov_u64 * /*inode*/, ov_u64 * /*fsize*/)
{
    notImplemented(__func__);
}
ov_s64 HvDownloadAllRegions_C(const char * /*id*/, const char * /*rev*/, ov_u64 /*size*/,
                              const char * /*path*/, int * /*blkdwnldp*/)
{
    notImplemented(__func__);
}
ov_s64 HvStreamRegion_C(const char * /*cgid*/, const char * /*ceid*/, ov_u64 /*off*/,
                        ov_u64 /*len*/, ov_u8 * /*buf*/, ov_u64 * /*buflen*/)
{
    notImplemented(__func__);
}
ov_s64 HvDownloadRegion_C(const char * /*gid*/, const char * /*eid*/, ov_u64 /*seqno*/,
                          ov_u64 /*fdesc*/, const char * /*fpath*/, ov_u64 /*off*/,
                          unsigned long /*len*/, ov_u64 /*fsize*/, void * /*hdl*/, bool /*async*/)
{
    notImplemented(__func__);
}
// Neither the return value nor *id needs a value here, since control does not get back to the
// engine.
ov_s64 HvCheckUserCFS_C(const char * /*un*/, ov_u64 * /*id*/) { notImplemented(__func__); }
int HvPosixProcessRename_C(struct hv_api_ctx * /*ctx*/, const char * /*src*/, const char * /*dst*/)
{
    notImplemented(__func__);
}
int HvPosixProcessUnlink_C(struct hv_api_ctx * /*ctx*/, const char * /*path*/, ov_s64 /*flags*/)
{
    notImplemented(__func__);
}
int HvSmbGetCanonPaths_C(const char * /*origPaths*/, ov_s64 /*origPathsLen*/,
                         struct hv_paths * /*nfcPaths*/, struct hv_paths * /*conflictPaths*/,
                         const char * /*userName*/, ov_s64 /*userNameLen*/, bool /*validate*/)
{
    notImplemented(__func__);
}
int HvPosixSkipUnreadablePaths_C(struct hv_api_ctx * /*apictx*/, const char * /*cpath*/,
                                 struct cfs_cffl * /*cffl*/)
{
    notImplemented(__func__);
}
int HvSmbGfLockFile(struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop * /*gflop*/,
                    struct cfs_id * /*driveId*/)
{
    notImplemented(__func__);
}
int HvSmbGfUnLockFile(struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop * /*gflop*/)
{
    notImplemented(__func__);
}
int HvXlmOpenLock(struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/,
                  struct cfs_id * /*driveId*/)
{
    notImplemented(__func__);
}
int HvXlmOpenUnlock(struct hv_api_ctx * /*apictx*/, struct cfs_id * /*gid*/, const char * /*token*/)
{
    notImplemented(__func__);
}
int HvXlmExtend(struct hv_api_ctx * /*apictx*/, struct cfs_id * /*idlist*/, int /*cnt*/)
{
    notImplemented(__func__);
}
int HvXlmAppLock(struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/)
{
    notImplemented(__func__);
}
int HvXlmAppUnlock(struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/)
{
    notImplemented(__func__);
}
int HvXlmLocalLock(struct hv_api_ctx * /*apictx*/, const char * /*path*/, int /*ttl*/)
{
    notImplemented(__func__);
}
int HvXlmLocalUnlock(struct hv_api_ctx * /*apictx*/, struct cfs_id * /*gid*/,
                     const char * /*token*/, bool /*requireOL*/)
{
    notImplemented(__func__);
}
// The recovery attribute can be read through HvGetRcvryXattr but not written through this
// interface: an engine path that tries to store one stops the run here.
int HvSetRcvryXattr(const char * /*fpath*/, struct hv_rcvry_xattr * /*xattr*/)
{
    notImplemented(__func__);
}
int HvSetPinXattr(const char * /*fpath*/, struct hv_pinxattr * /*xattr*/)
{
    notImplemented(__func__);
}
int HvGetPinXattr(const char * /*fpath*/, struct hv_pinxattr * /*xattr*/)
{
    notImplemented(__func__);
}
int HvPinGetCanonPaths_C(const char * /*fpath*/, struct hv_paths * /*nfcPaths*/, bool /*validate*/)
{
    notImplemented(__func__);
}
int HvPinPostStats_C(struct cfs_id * /*etagid*/, struct hv_pwstat * /*pwstat*/,
                     const char * /*fidstr*/, const char * /*path*/, int /*pfstatus*/,
                     struct cfs_id * /*netagid*/, bool /*retryOnFail*/)
{
    notImplemented(__func__);
}
int HvPinPostMultiStatus_C(struct cfs_id * /*etagid*/, struct hv_pfolder * /*fFolders*/,
                           int /*nent*/, int /*pfstatus*/, struct cfs_id * /*netagid*/,
                           bool /*retryOnFail*/)
{
    notImplemented(__func__);
}
void HvGetFileLockStatus_C(struct hvw_fileinfo * /*fileinfo*/, const char * /*path*/)
{
    notImplemented(__func__);
}
int HvSetHttpProxy_C(struct hv_api_ctx * /*apictx*/, const char * /*proxy*/, const char * /*uname*/,
                     const char * /*passwd*/)
{
    notImplemented(__func__);
}
ov_s64 HvGetCtxUserInfo_C(const char * /*username*/, ov_u64 * /*uid*/) { notImplemented(__func__); }

// Plain assignments, so a second call stores the same pointers again and changes nothing.
void InstallHostCallbacks()
{
// The name serves twice, as the member of hv_host and as the function in this namespace; ret and
// args go unused. As the header declares its functions from the same list, a callback added there
// without a definition here fails at link time instead of leaving an empty slot.
#define HVRECOVER_INSTALL(ret, name, args) hv_host.name = name;
    HV_HOST_CALLBACKS(HVRECOVER_INSTALL)
#undef HVRECOVER_INSTALL
}

}  // namespace hvrecover

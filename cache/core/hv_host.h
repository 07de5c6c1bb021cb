// The host program's side of the engine: the callbacks through which the
// engine reaches the cloud, the SMB and POSIX layers above it, the lock
// services, the pin statistics and the recovery and pin attributes. A host
// installs its functions in `hv_host`; every entry it leaves alone is a stub
// that logs "function <name>: Not Implemented" at FATAL and ends the process.
//
// Records that the callbacks take but whose subsystems are not built yet are
// declared here by their tags only; their headers define them later.
#pragma once

#include "ov_types.h"

struct hv_api_ctx;
struct hv_paths;
struct cfs_cffl;
struct cfs_id;
struct hv_opinfo;
struct hv_ufop;
struct hv_cdop;
struct hv_dfin;
struct hv_dan_params;
struct hv_rfop;
struct hv_rdop;
struct hv_cparam;
struct ov_get_version;
struct hv_bmrarray;
struct hv_smb_gflop;
struct hv_xlmop;
struct hv_rcvry_xattr;
struct hv_pinxattr;
struct hv_pwstat;
struct hv_pfolder;
struct hvw_fileinfo;

// The whole interface, in declaration order: X(result, name, (arguments)).
// The lock-request operation of HvRaiseFileLockedNotif2DA_C is passed as its
// int value.
#define HV_HOST_CALLBACKS(X)                                                                       \
    X(struct cfs_cffl *, HvGetFromCFS_Path_C,                                                      \
      (struct hv_api_ctx * /*ctx*/, const char * /*path*/, struct hv_paths * /*newpath*/,          \
       ov_s64 /*list_contents*/))                                                                  \
    X(int, HvGetFromCFS_Fid_C,                                                                     \
      (struct hv_api_ctx * /*ctx*/, struct cfs_id * /*fid*/, struct hv_paths * /*newpath*/,        \
       struct cfs_cffl * * /*cffl*/, ov_s64 /*list_contents*/))                                    \
    X(void, HvGetFromCFS_Gid_C,                                                                    \
      (struct hv_api_ctx * /*ctx*/, const char * /*gid*/, struct hv_paths * /*newpath*/,           \
       ov_s64 /*list_contents*/))                                                                  \
    X(ov_s64, HvFSIListByPathCFS_C,                                                                \
      (struct hv_api_ctx * /*ctx*/, struct cfs_cffl * * /*cffl*/, const char * /*path*/,           \
       struct hv_paths * /*newpath*/))                                                             \
    X(void, HvRaiseFileLockedNotif2DA_C,                                                           \
      (struct hv_api_ctx * /*apictx*/, const char * /*path*/, const char * /*driveId*/,            \
       int /*op*/))                                                                                \
    X(ov_s64, HvFSIListByFidCFS_C,                                                                 \
      (struct hv_api_ctx * /*ctx*/, struct cfs_cffl * * /*cffl*/, struct cfs_id * /*fid*/,         \
       bool /*orphan*/, const char * /*path*/, struct hv_paths * /*newpath*/))                     \
    X(bool, HvCanDeleteByFidCFS_C, (struct hv_api_ctx * /*ctx*/, struct cfs_id * /*fid*/))         \
    X(int, HvPinDownloadFileCFS_C,                                                                 \
      (struct hv_api_ctx * /*ctx*/, struct cfs_id * /*gid*/, struct cfs_id * /*entry_id*/,         \
       char ** /*stage_path*/, ov_u64 * /*size*/))                                                 \
    X(void, HvPushUploadFileCFS_C,                                                                 \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_ufop * /*ufop*/))     \
    X(void, HvPushDeltaUploadFileCFS_C,                                                            \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_ufop * /*ufop*/))     \
    X(void, HvPushDeltaUploadPatchedFileCFS_C,                                                     \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_ufop * /*ufop*/))     \
    X(void, HvPushCreateFolderCFS_C,                                                               \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_cdop * /*cdop*/))     \
    X(void, HvPushDelFileByIdCFS_C,                                                                \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_dfin * /*dfin*/,      \
       struct hv_dan_params *                                                                      \
       /*danp*/))                                                                                  \
    X(void, HvPushDelFolderByIdCFS_C,                                                              \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct cfs_id * /*fid*/))       \
    X(void, HvPushRenameFileByIdCFS_C,                                                             \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_rfop * /*rfop*/,      \
       struct hv_dan_params *                                                                      \
       /*danp*/))                                                                                  \
    X(void, HvPushRenameFolderByIdCFS_C,                                                           \
      (struct hv_api_ctx * /*ctx*/, struct hv_opinfo * /*opinfo*/, struct hv_rdop * /*rdop*/))     \
    X(ov_s64, HvGetFileChunkCount_C, (const char * /*path*/))                                      \
    X(bool, HvIsCacheCandidate_C, (struct hv_cparam * /*cparam*/))                                 \
    X(bool, HvIsAllowedTmpFileBasenm_C, (const char * /*basename*/))                               \
    X(bool, HvIsAllowedTmpFile_C, (const char * /*canonpath*/))                                    \
    X(void, HvServerGetVersion_C, (struct ov_get_version * /*version*/))                           \
    X(void, HvServerShutdown_C, (void))                                                            \
    X(int, HvUpdateToken_C, (const char * /*token*/))                                              \
    X(void, HvPostAlert_C,                                                                         \
      (const char * /*reason*/, int /*num*/, const char * /*level*/, int /*line*/,                 \
       const char * /*file*/, const char * /*msg*/))                                               \
    X(int, HvUFDirectToCFS_C, (const char *, const char *, const char *, const char *))            \
    X(int, HvDUFDirectToCFS_C,                                                                     \
      (const char *, const char *, const char *, const char *, const char *,                       \
       struct hv_bmrarray *))                                                                      \
    X(char *, HvGetFilePathByGid_C, (const char * /*gidstrC*/, const char * /*unameC*/))           \
    X(bool, HvFileExistInLF_C, (void))                                                             \
    X(int, HvPosixProcessMkdir_C,                                                                  \
      (struct hv_api_ctx * /*ctx*/, const char * /*cpath*/, const char * /*cstageName*/,           \
       ov_u64 * /*inode*/, struct hv_paths * /*nfcPaths*/))                                        \
    X(int, HvPosixProcessNavFile_C,                                                                \
      (struct hv_api_ctx * /*ctx*/, const char * /*path*/, bool /*isDir*/))                        \
    X(int, HvPosixProcessCreateFile_C,                                                             \
      (struct hv_api_ctx * /*apictx*/, const char * /*cpath*/, const char * /*cstage*/,            \
       struct cfs_id * /*gid*/, ov_u64 * /*inode*/, struct hv_paths * /*nfcPaths*/,                \
       struct hv_paths * /*conflictPaths*/))                                                       \
    X(int, HvPosixProcessUpdateFile_C,                                                             \
      (struct hv_api_ctx * /*cpath*/, const char * /*smbTransPath*/, ov_u64 * /*inode*/,           \
       ov_u64 * /*fsize*/))                                                                        \
    X(ov_s64, HvDownloadAllRegions_C,                                                              \
      (const char * /*id*/, const char * /*rev*/, ov_u64 /*size*/, const char * /*path*/,          \
       int * /*blkdwnldp*/))                                                                       \
    X(ov_s64, HvStreamRegion_C,                                                                    \
      (const char * /*cgid*/, const char * /*ceid*/, ov_u64 /*off*/, ov_u64 /*len*/,               \
       ov_u8 * /*buf*/, ov_u64 * /*buflen*/))                                                      \
    X(ov_s64, HvDownloadRegion_C,                                                                  \
      (const char * /*gid*/, const char * /*eid*/, ov_u64 /*seqno*/, ov_u64 /*fdesc*/,             \
       const char * /*fpath*/, ov_u64 /*off*/, unsigned long /*len*/, ov_u64 /*fsize*/,            \
       void * /*hdl*/, bool /*async*/))                                                            \
    X(ov_s64, HvCheckUserCFS_C, (const char * /*un*/, ov_u64 * /*id*/))                            \
    X(int, HvPosixProcessRename_C,                                                                 \
      (struct hv_api_ctx * /*ctx*/, const char * /*src*/, const char * /*dst*/))                   \
    X(int, HvPosixProcessUnlink_C,                                                                 \
      (struct hv_api_ctx * /*ctx*/, const char * /*path*/, ov_s64 /*flags*/))                      \
    X(int, HvSmbGetCanonPaths_C,                                                                   \
      (const char * /*origPaths*/, ov_s64 /*origPathsLen*/, struct hv_paths * /*nfcPaths*/,        \
       struct hv_paths * /*conflictPaths*/, const char * /*userName*/, ov_s64 /*userNameLen*/,     \
       bool /*validate*/))                                                                         \
    X(int, HvPosixSkipUnreadablePaths_C,                                                           \
      (struct hv_api_ctx * /*apictx*/, const char * /*cpath*/, struct cfs_cffl * /*cffl*/))        \
    X(int, HvSmbGfLockFile,                                                                        \
      (struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop * /*gflop*/, struct cfs_id *            \
       /*driveId*/))                                                                               \
    X(int, HvSmbGfUnLockFile, (struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop * /*gflop*/))   \
    X(int, HvXlmOpenLock,                                                                          \
      (struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/, struct cfs_id * /*driveId*/))  \
    X(int, HvXlmOpenUnlock,                                                                        \
      (struct hv_api_ctx * /*apictx*/, struct cfs_id * /*gid*/, const char * /*token*/))           \
    X(int, HvXlmExtend, (struct hv_api_ctx * /*apictx*/, struct cfs_id * /*idlist*/, int /*cnt*/)) \
    X(int, HvXlmAppLock, (struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/))            \
    X(int, HvXlmAppUnlock, (struct hv_api_ctx * /*apictx*/, struct hv_xlmop * /*xlmop*/))          \
    X(int, HvXlmLocalLock, (struct hv_api_ctx * /*apictx*/, const char * /*path*/, int /*ttl*/))   \
    X(int, HvXlmLocalUnlock,                                                                       \
      (struct hv_api_ctx * /*apictx*/, struct cfs_id * /*gid*/, const char * /*token*/,            \
       bool /*requireOL*/))                                                                        \
    X(int, HvGetRcvryXattr, (const char * /*fpath*/, struct hv_rcvry_xattr * /*xattr*/))           \
    X(int, HvSetRcvryXattr, (const char * /*fpath*/, struct hv_rcvry_xattr * /*xattr*/))           \
    X(int, HvSetPinXattr, (const char * /*fpath*/, struct hv_pinxattr * /*xattr*/))                \
    X(int, HvGetPinXattr, (const char * /*fpath*/, struct hv_pinxattr * /*xattr*/))                \
    X(int, HvPinGetCanonPaths_C,                                                                   \
      (const char * /*fpath*/, struct hv_paths * /*nfcPaths*/, bool /*validate*/))                 \
    X(int, HvPinPostStats_C,                                                                       \
      (struct cfs_id * /*etagid*/, struct hv_pwstat * /*pwstat*/, const char * /*fidstr*/,         \
       const char * /*path*/, int /*pfstatus*/, struct cfs_id * /*netagid*/,                       \
       bool /*retryOnFail*/))                                                                      \
    X(int, HvPinPostMultiStatus_C,                                                                 \
      (struct cfs_id * /*etagid*/, struct hv_pfolder * /*fFolders*/, int /*nent*/,                 \
       int /*pfstatus*/, struct cfs_id * /*netagid*/, bool /*retryOnFail*/))                       \
    X(void, HvGetFileLockStatus_C, (struct hvw_fileinfo * /*fileinfo*/, const char * /*path*/))    \
    X(int, HvSetHttpProxy_C,                                                                       \
      (struct hv_api_ctx * /*apictx*/, const char * /*proxy*/, const char * /*uname*/,             \
       const char * /*passwd*/))                                                                   \
    X(ov_s64, HvGetCtxUserInfo_C, (const char * /*username*/, ov_u64 * /*uid*/))

#define HV_HOST_MEMBER(ret, name, args) ret(*name) args;
typedef struct hv_host_callbacks {
    HV_HOST_CALLBACKS(HV_HOST_MEMBER)
} hv_host_callbacks_t;
#undef HV_HOST_MEMBER

#define HV_HOST_COUNT_ONE(ret, name, args) +1
inline constexpr int HV_HOST_NCALLBACKS = 0 HV_HOST_CALLBACKS(HV_HOST_COUNT_ONE);
#undef HV_HOST_COUNT_ONE
static_assert(HV_HOST_NCALLBACKS == 59);

extern hv_host_callbacks_t hv_host;

// Puts every entry back to its stub.
void hv_host_reset(void);

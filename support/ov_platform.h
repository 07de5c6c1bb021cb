// The platform layer: stat records, extended attributes, preallocation, the
// atomic exchange of two names, cloning, a file's data runs, a UTC time text,
// thread names and ids. The interface is the engine's; behind it stand the
// Linux calls (statx, the xattr family on "user." names, fallocate,
// renameat2 with RENAME_EXCHANGE, the FICLONE ioctl or copy_file_range,
// SEEK_DATA/SEEK_HOLE, gettid).
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include "ov_types.h"

typedef DIR ov_dir_t;

// While set, native cloning is refused and callers create the destination
// and copy the data themselves. Cleared only by a volume that can copy
// extended attributes natively, which no Linux volume does for us.
extern ov_s32 ov_create_dst_before_clone;
extern ov_s32 ov_native_xattr_copy;

typedef struct ov_extent {
    ov_u32 l2p_flags;        // always 0
    ov_s64 l2p_contigbytes;  // length of the data run
    ov_s64 l2p_devoffset;    // file offset where the run starts
} ov_extent_t;

typedef struct ov_extent_info {
    ov_u32 ei_count;
    ov_extent_t ei_extents[];
} ov_extent_info_t;

int ov_fstat(int fd, ov_stat_t *st);
int ov_fstatxat(int fd, const char *path, ov_statx_t *st);  // does not follow a final link
int ov_fstatx(int fd, ov_statx_t *st);
int ov_statx(int dirfd, const char *path, ov_statx_t *st);    // follows links; dirfd ignored
int ov_statxat(int dirfd, const char *path, ov_statx_t *st);  // follows links
void ov_st2ovst(const struct stat *s, ov_stat_t *o);
void ov_fst2ovst(const struct stat *s, ov_stat_t *o);
void ov_st2ovstx(const struct stat *s, ov_statx_t *o);
void ov_stx2ovstx(const struct statx *s, ov_statx_t *o);
void ov_ovstx2st(const ov_statx_t *o, struct stat *s);

int ov_setxattr(const char *path, const char *name, const void *value, ov_size size, int flags);
int ov_fsetxattr(int fd, const char *name, const void *value, ov_size size, int flags);
ov_ssize ov_getxattr(const char *path, const char *name, void *buf, ov_size size);
ov_ssize ov_fgetxattr(int fd, const char *name, void *buf, ov_size size);
ov_ssize ov_listxattr(const char *path, char *buf, ov_size size);
ov_ssize ov_flistxattr(int fd, char *buf, ov_size size);
int ov_removexattr(const char *path, const char *name);
int ov_fremovexattr(int fd, const char *name);

// 1 on success, 0 on failure: a truth value, unlike the other wrappers.
int ov_fallocate(int fd, int mode, ov_off offset, ov_off length);
// Copies count bytes from infd at *offset to outfd at the same offset; the
// offset advances by what was copied. Bytes copied, or -1 (offset unchanged).
ov_ssize ov_sendfile(int outfd, int infd, ov_off *offset, ov_size count);
// Always an atomic exchange of the two names; flags are ignored.
int ov_renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags);
int ov_native_copy_file(int dstfd, int srcfd, const char *dstpath, const char *srcpath);
// Clones src into dst (same file system) or copies its data in large blocks.
int ov_clone_or_copy_fd(int dstfd, int srcfd);
int ov_get_extents(int fd, ov_off offset, ov_off length, ov_extent_info_t **list);
int ov_file_has_no_extent_in_range(int fd, ov_off offset, ov_off length);
int is_native_xattr_copy_supported(const char *path);
int ov_set_mtime(int fd, ov_s64 sec, ov_s64 nsec);
void ov_strftime(const ov_timespec *ts, char *buf);  // buf of at least 65 bytes
ov_dirent_t *ov_readdir(ov_dir_t *dirstream);
ov_u64 ov_gettid(void);
void ov_pthread_setname_np(pthread_t thread, const char *poolname);
int ov_connect(int sock, const struct sockaddr *addr, socklen_t len);
int ov_mark_file_sparse(int fd);

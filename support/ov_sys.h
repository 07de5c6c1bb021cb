// Thin wrappers over the operating system. The engine never calls the system
// directly: memory, files, folders, clocks, identifiers and random numbers go
// through here. The data, sync, rename and attribute calls also pass the fault
// seam of ov_fault.h, which tests use to fail them or to stop at a crash point. Most wrappers pass
// through and return what the system returns (0 or -1 with errno, a count, a descriptor or a
// pointer); the few that decide something are documented where they are declared.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <ftw.h>
#include <netdb.h>

#include "ov_platform.h"
#include "ov_types.h"

// memory
void *ov_malloc(ov_size size);
void *ov_calloc(ov_size n, ov_size size);
void *ov_realloc(void *p, ov_size size);
int ov_free(void *p);
void *ov_free_safe(void *p);
// Size rounded up to a multiple of the alignment (a power of two and a
// multiple of the pointer size); null with errno set on failure.
void *ov_aligned_malloc(ov_size size, ov_size alignment);
void *ov_aligned_zmalloc(ov_size size, ov_size alignment);
void *ov_aligned_realloc(void *p, ov_size size, ov_size alignment);
int ov_aligned_free(void *p);
void *ov_aligned_free_safe(void *p);

// streams
FILE *ov_fopen(const char *path, const char *mode);
int ov_fclose(FILE *fp);

// open and close
int ov_creat(const char *path, int flags, mode_t mode);
int ov_open(const char *path, int flags);
int ov_open_directory(const char *path, int flags);
int ov_openat(int dirfd, const char *path, int flags, mode_t mode);
int ov_openat_directory(int dirfd, const char *path, int flags);
int ov_close(int fd);
int ov_close_fhdl(int fd);
int ov_dup(int fd);

// data
ov_ssize ov_read(int fd, void *buf, ov_size n);
ov_ssize ov_write(int fd, const void *buf, ov_size n);
ov_ssize ov_pread(int fd, void *buf, ov_size n, ov_off off);
ov_ssize ov_pwrite(int fd, const void *buf, ov_size n, ov_off off);
// Whole transfers: they carry on over short transfers and EINTR. A read
// returns n when it got every byte, a smaller count only when the file ended
// first (a caller that needs the whole page or record treats that as an
// error), or -1 with errno. A write returns 0 once every byte is written, or
// the errno that stopped it (EIO when the system took no bytes at all), so a
// partial write never passes for a whole one.
ov_ssize ov_read_full(int fd, void *buf, ov_size n);
ov_ssize ov_pread_full(int fd, void *buf, ov_size n, ov_off off);
int ov_write_full(int fd, const void *buf, ov_size n);
int ov_pwrite_full(int fd, const void *buf, ov_size n, ov_off off);
off_t ov_lseek(int fd, off_t off, int whence);
int ov_ftruncate(int fd, ov_off len);
int ov_fsync(int fd);
int ov_fdatasync(int fd);

// metadata
int ov_chmod(const char *path, mode_t mode);
int ov_fchmod(int fd, mode_t mode);
int ov_fchmodat(int dirfd, const char *path, mode_t mode, int flags);
int ov_stat(const char *path, ov_stat_t *st);                // follows links
int ov_fstatat(int dirfd, const char *path, ov_stat_t *st);  // does not
int ov_fstatx_or_xat(int fd, int dirfd, const char *path, ov_statx_t *st);

// names
int ov_unlink(const char *path);
int ov_unlinkat(int dirfd, const char *path, int flags);
int ov_rename(const char *from, const char *to);
int ov_renameat(int fromfd, const char *from, int tofd, const char *to);
int ov_mkdir(const char *path, mode_t mode);
int ov_mkdirat(int dirfd, const char *path, mode_t mode);
int ov_symlinkat(const char *target, int dirfd, const char *linkpath);
int ov_linkat(int fromfd, const char *from, int tofd, const char *to, int flags);
int ov_remove(const char *path);
char *ov_realpath(const char *path, char *resolved);  // resolved: PATH_MAX bytes
int ov_rmdir(const char *path);

// Confined paths: `rel` is a relative path of '/'-separated parts (none
// empty, "." or ".."), taken beneath the folder `rootfd` without following a
// symbolic link in any part.
//
// Opens the folder `rel` (empty: `rootfd` itself), making each missing one
// on the way (mode 0777 through the umask) when `create`. The descriptor, or
// -1 with errno: ELOOP when a part is a symbolic link, ENOTDIR when it is no
// folder, ENOENT when it is missing and not made, EINVAL for a bad part. On
// failure *bad, when given, is the length of the leading part of `rel` that
// ends with the part at fault.
int ov_opendir_beneath(int rootfd, const char *rel, int create, ov_size *bad);
// Removes the entry `name` of the folder `parentfd`, a whole tree when it is a
// folder, without following a symbolic link anywhere: links are removed as
// entries. 0 or an errno.
int ov_remove_tree_at(int parentfd, const char *name);

// A walk of the tree at `path`, contents before their folder, symbolic links
// not followed, not crossing into another file system, with at most `nopenfd`
// folders open: nftw's result (0, the callback's non-zero value, or -1 with
// errno).
typedef int (*ov_nftw_func_t)(const char *path, const struct stat *st, int type, struct FTW *pos);
int ov_nftw_depth(const char *path, ov_nftw_func_t fn, int nopenfd);

// folders
ov_dir_t *ov_fdopendir(int fd);
ov_dir_t *ov_opendirat(int dirfd, const char *path);
void ov_rewinddir(ov_dir_t *d);
int ov_closedir(ov_dir_t *d);
ov_u8 ov_get_dtype(ov_dir_t *d, const ov_dirent_t *e);

int ov_flock(int fd, int op);

// identifiers: lower-case 36-character text; parse gives 0 or -1
void ov_uuid_unparse(const ov_uuid_t uu, char *out);
int ov_uuid_parse(const char *in, ov_uuid_t uu);
int ov_uuid_is_null(const ov_uuid_t uu);
void ov_uuid_generate(ov_uuid_t uu);

pid_t ov_getpid(void);

long ov_random(void);
void ov_srandom(unsigned int seed);

int ov_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res);
void ov_freeaddrinfo(struct addrinfo *res);

// Copies the whole input from offset 0; 0 or an errno. An input that ends
// before its recorded size is an error (EIO), never a short success.
int ov_copy_file(int outfd, int infd);
// Writes zeros over [offset, offset+length) in writes of at most wsize, then
// syncs; bit 0 of prealloc first sizes the file to length. 0 or an errno.
int ov_clear_extend(int fd, ov_off offset, ov_off length, ov_size wsize, int prealloc);
unsigned char *ov_md5(const void *data, ov_size size, unsigned char out[16]);
void ov_sha512(const void *data, ov_size size, unsigned char out[64]);
int ov_log2(ov_u64 value);
int ov_getfstype(const char *path, char *buf, int bufsz);
int ov_clock_gettime(clockid_t clk, ov_timespec *ts);  // ends the process on failure
long ov_get_max_openfiles(void);
int ov_fd_is_rdwr(int fd);
int ov_sock_init(void);
int ov_rmrf(const char *path);
int ov_movedir2tmp(const char *src, const char *tmpdst);
int ov_ping(const char *host);

ov_u64 ov_timespec2msec(const ov_timespec *ts);
ov_u64 ov_timespec2usec(const ov_timespec *ts);
ov_timespec ov_msec2timespec(ov_u64 msec);
int ov_cmp_timespec(const ov_timespec *a, const ov_timespec *b);
ov_u64 ov_get_usec_elapsed(const ov_timespec *since);
ov_u64 ov_get_raw_usec_elapsed(const ov_timespec *since);

char *ov_alloc_sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *ov_dirname(char *abspath);
int ov_addrcmp(const void *a, const void *b);

// The one check every POSIX entry point makes of a path a client gives,
// directly or as resolved against an at-folder: it must be a well-formed
// absolute path that stays inside the connection's share.
#pragma once

// 0 when `path` starts with "/", has no empty, "." or ".." component (the
// root "/" alone is allowed), fits 5000 bytes with its terminator and is the
// share path `share` or lies below it, compared with the engine's case
// folding. ENAMETOOLONG for 5000 bytes or more without the terminator,
// EINVAL for a malformed path (or share), EACCES for one outside the share.
int hv_posix_check_path(const char *share, const char *path);

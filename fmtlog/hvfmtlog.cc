// hvfmtlog: prints a journal file (user log or cloud log) for people who
// inspect a cache store.
//
//   hvfmtlog [-r] [-o outfile] [-s startoff ] [-j oid] -l journal
#include "hv_fmtlog.h"

int main(int argc, char **argv) { return hvfmtlog_main(argc, argv); }

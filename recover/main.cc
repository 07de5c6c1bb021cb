// hvrecover_old: replays the operations of a cache store that never reached
// the cloud. All of it lives in the hvrecover library.
#include "hvrecover.h"

int main(int argc, char **argv) { hvrecover::Main(argc, argv); }

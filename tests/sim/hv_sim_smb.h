// The randomized check's SMB clients: the part of a workload an SMB client
// makes, over the engine's message server on its Unix socket.
//
// A seeded share of the workload's file writes goes through clients
// (hvv_testclient.h) instead of the engine's calls: one client opening,
// writing the changed part and closing; two connections writing one file
// each its half and closing in turn; a client that drops its socket after
// the server acknowledged its dirty region, with no close. So does a share
// of the folders made, renames, moves and removals, and every operation
// that names a temporary file: the host's temporary names exist only where
// a client acts (an engine's call would journal a rename to one without the
// local copy its push needs). Between them,
// clients take byte-range and share-mode locks (the conflict must be
// answered, the release must let the other in) and list and stat folders,
// both checked against the model of what the writer was told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hv_sim_model.h"
#include "hv_testhost.h"

namespace hvsim {

// The operations of `ops` with part of the writes, folders made, renames and
// removals (and all that name a temporary file) moved to clients and
// client locks and listings added, drawn from `seed` apart from the
// workload's own stream; every one valid in the model. (*at)[i] is where
// operation i of `ops` went, (*at)[ops.size()] the new list's size.
std::vector<Op> through_clients(uint64_t seed, const std::string &root, const std::vector<Op> &ops,
                                std::vector<size_t> *at);

// The host callbacks the message server's paths reach besides those the
// check's engine has already: the user check, the POSIX create, update and
// navigation, the folder creation's stage, the rename and unlink checks, the
// temporary mark on canonical paths, the cloud file lock and the download of
// a cloud version from
// the cloud test server at `url`. Entries installed before (the canonical
// paths, the recovery records) are kept.
void use_client_host(hvtest::TestHost &host, const std::string &url);

// Starts the running engine's message server (made by hv_init with clients
// enabled); false when it is not taking clients within a bound.
bool start_server();

// Makes a client operation against the running engine's server; `told` is
// the namespace as the writer was told it before this operation and
// `checked` whether it is exact (no operation failed before). 0, the error a
// reply carried, or EPROTO when an answer differs from the model (written to
// stderr).
int make_client_op(const Op &op, const Model &told, bool checked);

}  // namespace hvsim

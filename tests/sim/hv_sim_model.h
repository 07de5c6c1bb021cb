// The randomized check's workload and its model.
//
// A workload is a list of namespace operations as the engine takes them
// from a host: make a folder, store a file's whole bytes (a new file, an
// overwrite, or the result of a partial write or truncation the host made
// in its staged copy), rename or move, and remove a file or an empty folder.
// The generator draws user actions from a seed (saves through temporary
// files, chains of renames, case-only renames, a delete followed by a
// re-creation of the same name, folders removed with their content) and
// lowers each into those operations, checking every one against the model
// it keeps of the namespace as the user was told it is.
//
// The model is case-insensitive and case-preserving, as the share is: two
// names that differ only in case (Unicode folding, as the host's canonical
// paths) are one name, and it keeps the case it was last given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hv_storecheck.h"

namespace hvsim {

struct Op {
    // The Smb kinds are made by clients of the message server
    // (hv_sim_smb.h): a file's bytes written by one client, by two, or by
    // one that drops its socket before its close (each a Put to the model),
    // a folder made, a rename or move, a removal (a Mkdir, Move and Remove),
    // two clients' locks of a file and a folder's listing (no change).
    enum class Kind {
        Mkdir,
        Put,
        Move,
        Remove,
        SmbWrite,
        SmbTwo,
        SmbDrop,
        SmbLock,
        SmbList,
        SmbMkdir,
        SmbMove,
        SmbRemove
    };
    Kind kind = Kind::Mkdir;
    std::string path;
    std::string arg;   // a move's destination, a put's bytes
    std::string what;  // the user action it belongs to, for the report

    // What the operation does to the namespace, whoever makes it: a
    // client's kind as the engine's call of the same effect (SmbLock and
    // SmbList stay themselves).
    Kind effect() const;
    std::string text() const;  // one line, the bytes summarized
};

// One line per operation, bytes hex-encoded, and back; false on a line it
// cannot read.
std::string encode(const std::vector<Op> &ops);
bool decode(const std::string &text, std::vector<Op> *ops);

// A temporary file by its name (the test host's rule: a name that starts
// with "~$" or ends in ".tmp"): the engine keeps it on the store and the
// cloud never sees it under that name.
bool is_temporary(const std::string &path);

// The share's canonical form of a path: folded to lower case as the
// engine and its host fold it (Unicode, not only ASCII).
std::string fold(const std::string &path);

// The namespace below the root folder the workload runs in.
class Model {
public:
    explicit Model(std::string root) : root_(std::move(root)) {}

    // Applies `op` when the model allows it (the engine's rules for a
    // valid operation); false, and nothing changed, otherwise.
    bool apply(const Op &op);

    bool exists(const std::string &path) const { return nodes_.count(key(path)) != 0; }
    bool is_folder(const std::string &path) const;
    // The path as the namespace spells it now (`path` when it is not there).
    std::string spelled(const std::string &path) const;
    std::optional<std::string> bytes(const std::string &path) const;
    // Folders and files, each as spelled, the root folder first.
    std::vector<std::string> folders() const;
    std::vector<std::string> files() const;
    std::vector<std::string> children(const std::string &folder) const;
    const std::string &root() const { return root_; }

    // What the cloud must hold: every object with its bytes, the root and
    // the folders above it too, temporary files left out.
    hvtest::CloudModel cloud() const;
    // The temporary files, each with its bytes.
    hvtest::CloudModel temporary() const;

private:
    struct Node {
        std::string spelled;
        std::optional<std::string> bytes;  // nothing for a folder
    };
    static std::string key(const std::string &path);
    static std::string parent(const std::string &path);

    std::string root_;
    std::map<std::string, Node> nodes_;  // by key(path), the root excluded
};

// The operations of `ops` the model allows, in order, each checked against
// the model as the ones before it left it (the shrink step drops operations
// and then keeps only what is still a valid workload).
std::vector<Op> valid_prefix_chain(const std::string &root, const std::vector<Op> &ops);

// `n` user actions drawn from `seed`, lowered to operations under `root`.
std::vector<Op> generate(uint64_t seed, const std::string &root, size_t n);

// A move the engine's push makes into another operation, drawn from
// `seed` after the operations `before`: an object moved into a folder that
// is removed with its content right after, or moved out of one that is
// removed so. Its operations, and where the moved object was and went (the
// requests on it, by path or by id, are the ones a fault aims at).
struct Step {
    std::vector<Op> ops;
    std::string src, dst;
};
Step moved_then_folder_removed(uint64_t seed, const std::string &root,
                               const std::vector<Op> &before);

}  // namespace hvsim

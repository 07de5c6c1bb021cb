// A small store whose journals hold operations that never reached the cloud,
// for the demo of hvrecover_old -flush and its tests: the superblock and the
// areas of a laid-out store, a cloud log and a user log, the data files of
// the uploads in the transient area, and the metadata folder of the new
// folder (where the folder's post-push step writes its empty folder list).
//
// What the flush replays, in order:
//   cloud log (behind its released point, not pushed; an older upload of
//   /welcome.txt is pushed and released and must not be sent again):
//     CREATE_FOLDER /Reports, UPLOAD_FILE /Reports/q1.txt,
//     UPLOAD_FILE /Reports/draft.txt, RENAME_FILE /Reports/draft.txt ->
//     /Reports/final.txt
//   user log (behind its released point, above the cloud log's ids):
//     UPLOAD_FILE /Reports/notes.txt, DELETE_FILE /Reports/q1.txt
//   (a delete of /Reports/notes.txt follows, cancelled by an UNDO record)
// Parents are named by the ids the store knew; the new folder's and the
// uploads' ids are the store's own, which the replay maps to the cloud's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvsamplestore {

// One upload of the sample: its cloud path, the paths of its data file and
// attribute object inside the store, and the bytes the data file holds.
struct Upload {
    std::string cloud_path;
    std::string data_file;    // relative to the store root
    std::string attr_object;  // its attribute object, relative to the store root
    std::string bytes;
};

// The uploads whose data files the sample writes, in journal order.
std::vector<Upload> uploads();

// The new folder's metadata folder, relative to the store root.
std::string new_folder_meta();

// Writes the sample store into `root`, which must not exist or be empty.
// 0, or an errno with the reason in *why.
int write_store(const std::string &root, std::string *why);

// A store with `n` pending uploads, for measuring a flush at scale: its
// cloud log holds, behind no released point and with nothing pushed, the
// CREATE_FOLDER of pending_folder() under the root and then `n` UPLOAD_FILE
// records of new files into it (pending_name(i), holding pending_bytes(i)),
// each with its data file in the transient area and its attribute object;
// the user log holds nothing left to move. The new folder's metadata folder
// is pending_folder_meta(). `root` must not exist or be empty; 0, or an
// errno with the reason in *why.
int write_pending_store(const std::string &root, uint64_t n, std::string *why);
std::string pending_folder();
std::string pending_folder_meta();  // relative to the store root
std::string pending_name(uint64_t i);
std::string pending_bytes(uint64_t i);

}  // namespace hvsamplestore

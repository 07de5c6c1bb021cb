// Test image writer for store trees: the areas a laid-out store has and a
// ".super" superblock with its header page, pinned-folder list, history and
// journal links, as a fresh layout or an older version would leave them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hv_super.h"

namespace hvstoreimage {

struct SuperOpt {
    uint16_t version = HV_SB_VERSION;
    int64_t now_sec = 1700000000;  // layout time: ctime = mtime = anchor
    int64_t anchor_sec = 0;        // when not 0, the clock's anchor and ctime
    int64_t ctime_sec = 0;         // when not 0, the creation time alone
    std::vector<uint8_t> clock;    // when not empty, the first bytes of the clock
    uint64_t fb_outxid = 1, fb_yutxid = 1;
    uint64_t pseq = 2;
    uint64_t eventid = 0;
    cfs_id_t pseedver{};  // the recorded pre-seed configuration version
    bool with_header = true;
    bool with_pflist = true;  // false: no list file, so the list cannot be read
    bool link_ulog = true;    // link count 2 on the journal
    bool link_clog = true;
    std::vector<hv_sbpflist_ent_t> pinned;
    uint64_t pfl_len = HV_SB_PAGESZ;       // the list's length field; the file is one page
    uint64_t pfl_magic = HV_SB_PFL_MAGIC;  // another value: a damaged list
    uint32_t pfl_ver = 1;                  // another value: a damaged list
};

// Makes the areas a laid-out store holds (mdfs with eidmaps and the rest);
// `with_eidmaps` false leaves a store that was never laid out.
void make_store(const std::string &root, bool with_eidmaps = true);

// Writes <root>/.super and links the journals <root>/mdfs/ulog and clog,
// creating them empty when they do not exist. A journal not linked gets a
// copy in .super, so both names have one link.
void make_super(const std::string &root, const SuperOpt &opt = {});

// A journal file of `len` bytes whose first sector holds a journal header
// with the magics given (all zero when hmagic is 0, as in a journal never
// started); the rest is a hole.
void write_journal(const std::string &path, uint64_t len, uint64_t hmagic, uint64_t rmagic);

// What an interrupted layout or upgrade leaves: <root>/.super.tmp with a
// half-written header and a journal link.
void make_leftover_tmp(const std::string &root);

// The header page as make_super writes it, with the inode numbers given.
std::vector<uint8_t> header_page(const SuperOpt &opt, const uint64_t inums[HV_SB_NART]);

// Reads a page of a file.
std::vector<uint8_t> read_page(const std::string &path);
hv_sbchdr_t read_header(const std::string &root);

}  // namespace hvstoreimage

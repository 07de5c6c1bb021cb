/*
 * Lays out store trees on disk for tests: directories, journals and a superblock whose pages
 * record inode numbers of the files beside them. make_store has to come first, since the journal
 * and superblock writers open files under mdfs without creating that directory. Journals that need
 * content are best written before make_super, which creates missing ones empty and, for an
 * unlinked journal, copies what is there at that moment. Failed writes and stats, like failed
 * filesystem calls, surface as exceptions.
 */
#include "hv_storeimage.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_journal.h"

namespace fs = std::filesystem;

namespace hvstoreimage {

namespace {

// Truncates rather than replaces, so an existing file keeps its inode and its hard links;
// make_super depends on this. A short write counts as failure, and `mode` matters only when the
// file is created.
void write_at0(const std::string &path, const std::vector<uint8_t> &bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
        throw std::runtime_error("cannot write " + path);
    close(fd);
}

uint64_t inode_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_ino;
}

}  // namespace

void make_store(const std::string &root, bool with_eidmaps)
{
    for (const char *d :
         {"mdfs", "mdfs/transient", "mdfs/smbtransient", "mdfs/purgatory", "mdfs/orphanage",
          "mdfs/stage", "mdfs/evict_stage", "dcfs", "blkfs", "attrfs", "lns", "sns",
          "lost+found/mdfs", "lost+found/dcfs", "lost+found/blkfs"})
        fs::create_directories(root + "/" + d);
    if (with_eidmaps)
        fs::create_directories(root + "/mdfs/eidmaps");
}

std::vector<uint8_t> header_page(const SuperOpt &opt, const uint64_t inums[HV_SB_NART])
{
    std::vector<uint8_t> page(HV_SB_PAGESZ, 0);
    hv_sbhdr_t h{};
    hv_sbchdr_t &c = h.sbh_core;
    c.sbch_magic = HV_SB_MAGIC;
    // The generation is the layout time in milliseconds: 1700000000 s gives 1700000000000.
    c.sbch_gen = (uint64_t)opt.now_sec * 1000;
    c.sbch_ver = opt.version;
    c.sbch_ctime = c.sbch_mtime = c.sbch_batime = {opt.now_sec, 0};
    // Order matters: with now 1700000000, anchor 1600000000 and ctime_sec 1500000000, mtime stays
    // at now, batime takes the anchor, and ctime ends at 1500000000.
    if (opt.anchor_sec)
        c.sbch_ctime = c.sbch_batime = {opt.anchor_sec, 0};
    if (opt.ctime_sec)
        c.sbch_ctime = {opt.ctime_sec, 0};
    c.sbch_bitclock[0] = 1;
    // Overlays only the leading bytes, so a short clock leaves the rest of the default in place
    // and a long one is cut to the field.
    if (!opt.clock.empty())
        memcpy(c.sbch_bitclock, opt.clock.data(),
               std::min(opt.clock.size(), sizeof(c.sbch_bitclock)));
    c.sbch_pseq = opt.pseq;
    c.sbch_eventid = opt.eventid;
    c.sbch_pseedver = opt.pseedver;
    c.sbch_fb_outxid = opt.fb_outxid;
    c.sbch_fb_yutxid = opt.fb_yutxid;
    h.sbh_hdrinum = inums[HV_SB_HEADER];
    h.sbh_pflinum = inums[HV_SB_PFLIST];
    h.sbh_hisinum = inums[HV_SB_HISTORY];
    h.sbh_uinum = inums[HV_SB_ULOG];
    h.sbh_cinum = inums[HV_SB_CLOG];
    memcpy(page.data(), &h, sizeof(h));
    return page;
}

void make_super(const std::string &root, const SuperOpt &opt)
{
    std::string sb = root + "/.super";
    fs::create_directories(sb);
    // Opened without O_TRUNC, so a journal already written keeps its content; this only guarantees
    // a source for the link or copy below.
    for (const char *j : {"ulog", "clog"}) {
        std::string p = root + "/mdfs/" + j;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        close(fd);
    }
    // Both the link and the copy throw if the target exists, so .super must not already hold the
    // journals.
    if (opt.link_ulog)
        fs::create_hard_link(root + "/mdfs/ulog", sb + "/ulog");
    else
        fs::copy_file(root + "/mdfs/ulog", sb + "/ulog");
    if (opt.link_clog)
        fs::create_hard_link(root + "/mdfs/clog", sb + "/clog");
    else
        fs::copy_file(root + "/mdfs/clog", sb + "/clog");
    // Created empty first because the header and list pages quote inode numbers, including their
    // own, which exist only once the files do.
    for (const char *a : {"header", "pflist", "history"}) {
        if ((!opt.with_header && strcmp(a, "header") == 0) ||
            (!opt.with_pflist && strcmp(a, "pflist") == 0))
            continue;
        int fd = open((sb + "/" + a).c_str(), O_WRONLY | O_CREAT, 0600);
        close(fd);
    }
    // A part left out keeps inode number 0 in the pages that refer to it.
    uint64_t inums[HV_SB_NART] = {};
    if (opt.with_header)
        inums[HV_SB_HEADER] = inode_of(sb + "/header");
    if (opt.with_pflist)
        inums[HV_SB_PFLIST] = inode_of(sb + "/pflist");
    inums[HV_SB_HISTORY] = inode_of(sb + "/history");
    inums[HV_SB_ULOG] = inode_of(sb + "/ulog");
    inums[HV_SB_CLOG] = inode_of(sb + "/clog");

    std::vector<uint8_t> list(HV_SB_PAGESZ, 0);
    auto *l = reinterpret_cast<hv_sbpflist_t *>(list.data());
    l->sbp_lchdr.sblch_magic = opt.pfl_magic;
    l->sbp_lchdr.sblch_hinum = inums[HV_SB_HEADER];
    l->sbp_lchdr.sblch_oinum = inums[HV_SB_PFLIST];
    l->sbp_lchdr.sblch_ver = opt.pfl_ver;
    l->sbp_lchdr.sblch_len = opt.pfl_len;
    l->sbp_pfhdr.sbph_esize = HV_SB_PFL_ESIZE;
    l->sbp_pfhdr.sbph_nent = (uint32_t)opt.pinned.size();
    for (size_t i = 0; i < opt.pinned.size(); i++)
        l->sbp_entries[i] = opt.pinned[i];
    if (opt.with_pflist)
        write_at0(sb + "/pflist", list, 0600);
    // Rewrites the file created above in place, so the inode number stored inside the page still
    // matches.
    if (opt.with_header)
        write_at0(sb + "/header", header_page(opt, inums), 0600);
}

void write_journal(const std::string &path, uint64_t len, uint64_t hmagic, uint64_t rmagic)
{
    std::vector<uint8_t> sect(HV_JOURNAL_SECTSZ, 0);
    if (hmagic) {
        hv_jhdr_t h{};
        h.hdr_magic = hmagic;
        h.hdr_rmagic = rmagic;
        h.hdr_len = len;
        h.hdr_gen = 1;
        h.hdr_itxid = HV_JOURNAL_INITIAL_TXID;
        h.hdr_ver = HV_JHDR_VERSION;
        memcpy(sect.data(), &h, sizeof(h));
    }
    // A journal shorter than a sector gets a cut header: len 100 writes just the first 100 bytes.
    if (len < sect.size())
        sect.resize(len);
    write_at0(path, sect, 0644);
    // Extends the file to `len` without writing data, so large journals stay cheap.
    if (truncate(path.c_str(), (off_t)len) != 0)
        throw std::runtime_error("cannot size " + path);
}

void make_leftover_tmp(const std::string &root)
{
    std::string tmp = root + "/.super.tmp";
    fs::create_directories(tmp);
    write_at0(tmp + "/header", std::vector<uint8_t>(100, 0x5a), 0600);
    // With .super already linking the journal, this raises its link count from 2 to 3; without a
    // journal the leftover holds only the header.
    std::string ulog = root + "/mdfs/ulog";
    if (fs::exists(ulog))
        fs::create_hard_link(ulog, tmp + "/ulog");
}

std::vector<uint8_t> read_page(const std::string &path)
{
    // Zero-filled first, so a file shorter than a page, even an empty one, reads back padded with
    // zeros instead of failing.
    std::vector<uint8_t> page(HV_SB_PAGESZ, 0);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, page.data(), page.size(), 0) < 0)
        throw std::runtime_error("cannot read " + path);
    close(fd);
    return page;
}

// Copies the core header from the start of the page without checking the magic, so an empty header
// file yields all zeros.
hv_sbchdr_t read_header(const std::string &root)
{
    auto page = read_page(root + "/.super/header");
    hv_sbchdr_t h;
    memcpy(&h, page.data(), sizeof(h));
    return h;
}

}  // namespace hvstoreimage

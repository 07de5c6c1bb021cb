// The dump program as a person runs it: options, modes, exit statuses, the
// output file, and golden output per mode over the sample store's journals.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_fmtlog.h"
#include "hv_jimage.h"
#include "hv_testutil.h"

// Starts the built dump program as a child process, calls its option parser directly, and compares
// whole dumps with stored golden files. The process tests put a journal or another input into a
// temporary folder, give an argument list to run(), and check the exit status, the two captured
// streams and the files left behind. Small helpers reduce a dump to its sector offsets or its
// lines, so that a table row states the expected order in one line. The parser test works on
// hvfmtlog_parse alone, where the parsed values can be read directly.
extern char **environ;

namespace {

using hvjimage::Journal;

// The default of -1 lies outside the 0 to 255 that a process can exit with, so a child that never
// started or died of a signal fails a comparison with an expected status.
struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out, err;
};

// Runs the program with `args`, standard output and error into files.
Result run(const std::vector<std::string> &args)
{
    hvtest::TempDir d;
    const std::string out = d / "stdout", err = d / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions take effect in the child before the program starts. With standard input on
    // /dev/null, a program that tried to read would see end of file at once instead of waiting for
    // a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes let the parent wait first and read later: a child with much output
    // cannot block on a full pipe that nobody is emptying.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    std::string bin = HVFMTLOG_BIN;
    argv.push_back(bin.data());
    // argv needs writable char pointers, so the arguments are copied first. The copy is complete
    // before the first pointer is taken and does not grow afterwards, which keeps the pointers
    // valid until the spawn.
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    // The argument list carries no count, so the null pointer is what ends it.
    argv.push_back(nullptr);
    pid_t pid;
    Result r;
    // posix_spawn returns the error number itself and does not report through errno; pid has a
    // value only when it returns 0.
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    // Without a child there is nothing to wait for, and pid is not set. EXPECT is used above
    // because a gtest ASSERT cannot return from a function that yields a value.
    if (rc)
        return r;
    int ws = 0;
    // Waiting before reading makes sure the child has finished with both files.
    waitpid(pid, &ws, 0);
    // WEXITSTATUS holds the low 8 bits only, and means something only after a normal exit. A
    // signal leaves the status at -1.
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    r.out = hvtest::read_file(out);
    r.err = hvtest::read_file(err);
    return r;
}

// run() passes HVFMTLOG_BIN as argv[0] as well, so the text can be compared whole, program name
// included.
std::string usage_text()
{
    return std::string("Usage: ") + HVFMTLOG_BIN +
           " [-r] [-o outfile] [-s startoff ] [-j oid] -l journal\n";
}

// What the program says on standard error of a number that is not wholly
// one.
std::string number_note(const char *opt, const char *value, const char *as)
{
    // For ("j", "5x", "5") this gives the program path followed by: -j "5x" is not a decimal
    // number: taken as 5.
    return std::string(HVFMTLOG_BIN) + ": -" + opt + " \"" + value +
           "\" is not a decimal number: taken as " + as + "\n";
}

// File offsets of the sectors a raw or logical dump printed: the offset on
// the line after each "*".
std::vector<std::string> sector_offsets(const std::string &dump)
{
    std::vector<std::string> out;
    std::istringstream in(dump);
    std::string line;
    bool next = false;
    while (std::getline(in, line)) {
        // The flag from the previous line is tested before it is set again, so the line after a
        // "*" is taken and not the "*" itself. "*" followed by "00004000 Magic ..." yields
        // "00004000". The journal header line has no "*" before it and is left out.
        if (next)
            out.push_back(line.substr(0, 8));
        next = line == "*";
    }
    return out;
}

// Empty text gives an empty vector, and a final newline adds no empty last line. The cases that
// expect nothing printed depend on this.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// A user log of 7 data sectors written round once and three sectors more:
// its oldest record is in the fourth data sector.
std::string wrapped_ulog(const hvtest::TempDir &d)
{
    // Eight sectors are the header and seven data sectors, at 4096 to 28672. Records 0 to 6 fill
    // them, and 7, 8 and 9 overwrite the first three, so the oldest one left is /d3 at 16384, hex
    // 4000.
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    for (int i = 0; i < 10; i++) {
        hvjimage::Op o;
        o.type = HV_LOG_CREATE_DIR;
        o.path = "/d" + std::to_string(i);
        j.add_op(o);
    }
    std::string p = d / "ulog";
    EXPECT_EQ(j.save(p), 0);
    return p;
}

// A row that leaves err out expects standard error to be empty, not merely unchecked.
struct ModeCase {
    const char *what;
    std::vector<std::string> args;
    bool header;
    std::vector<std::string> sectors;
    // What standard error says: a number that is not wholly one is named
    // with the value it was taken as.
    std::string err = "";
};

TEST(FmtlogCli, ModesAndStartOffsets)
{
    hvtest::TempDir d;
    const std::string j = wrapped_ulog(d);
    // Raw order is file order, from the first data sector to the last, whatever the age of the
    // records.
    const std::vector<std::string> raw = {"00001000", "00002000", "00003000", "00004000",
                                          "00005000", "00006000", "00007000"};
    // Logical order starts at the oldest record, here in the fourth data sector, and continues at
    // 4096 after the last sector.
    const std::vector<std::string> logical = {"00004000", "00005000", "00006000", "00007000",
                                              "00001000", "00002000", "00003000"};
    const std::vector<std::string> raw_from_2 = {raw.begin() + 1, raw.end()};
    // A start offset is rounded up to a sector: 1 becomes 4096 and 4097 becomes 8192. One beyond
    // the file falls back to 4096, and 0 counts as no offset, so the dump stays logical. The -1
    // wraps to the largest 64-bit number and is treated like any offset beyond the file.
    const ModeCase cases[] = {
        {"no options: logical", {"-l", j}, true, logical},
        {"-r", {"-r", "-l", j}, true, raw},
        {"-s 1 is raw from 4096", {"-s", "1", "-l", j}, true, raw},
        {"-s 4096", {"-s", "4096", "-l", j}, true, raw},
        {"-s 4097 is raw from 8192", {"-s", "4097", "-l", j}, true, raw_from_2},
        {"-s 0 alone is logical", {"-s", "0", "-l", j}, true, logical},
        {"-s beyond the file is raw from 4096", {"-s", "999999999", "-l", j}, true, raw},
        {"-s -1 is beyond any file",
         {"-s", "-1", "-l", j},
         true,
         raw,
         number_note("s", "-1", "18446744073709551615")},
        {"-s not a number is 0", {"-s", "x", "-l", j}, true, logical, number_note("s", "x", "0")},
        {"-s leading digits",
         {"-s", "8192k", "-l", j},
         true,
         raw_from_2,
         number_note("s", "8192k", "8192")},
        {"-j not a number is 0",
         {"-j", "five", "-l", j},
         true,
         logical,
         number_note("j", "five", "0")},
        {"-r wins over -j", {"-r", "-j", "5", "-l", j}, true, raw},
        {"-s wins over -j", {"-j", "5", "-s", "8192", "-l", j}, true, raw_from_2},
        {"-j 0 is logical", {"-j", "0", "-l", j}, true, logical},
        {"a later option replaces an earlier",
         {"-s", "8192", "-s", "0", "-l", "/nonexistent", "-l", j},
         true,
         logical},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.args);
        // A number that is only partly one, or not one at all, earns a note on standard error but
        // still exits with 0.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // rfind with position 0 looks only at the start of the text, so this is a "starts with"
        // test and does not search the whole dump.
        EXPECT_EQ(r.out.rfind("00000000 Magic 4F5256414E454856 Rmagic", 0) == 0, c.header) << r.out;
        EXPECT_EQ(sector_offsets(r.out), c.sectors);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(FmtlogCli, UsageAndUnknownOptions)
{
    hvtest::TempDir d;
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"no arguments", {}},
        {"no journal", {"-r", "-j", "3"}},
        {"unknown option", {"-x", "-l", "/nonexistent"}},
        {"option without its argument", {"-l"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.args);
        // In the unknown-option row the journal does not exist either; 22 rather than ENOENT shows
        // that the options are judged before a journal is opened.
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.out, usage_text());
    }
    // With -o and no journal the usage text goes into the file.
    const std::string out = d / "out.txt";
    // The old contents show whether the file is replaced or appended to. A run without any -l does
    // overwrite it, unlike a run whose -l names something that cannot be opened.
    hvtest::write_file(out, "old contents that must go");
    Result r = run({"-o", out});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hvtest::read_file(out), usage_text());
}

TEST(FmtlogCli, NotAJournal)
{
    hvtest::TempDir d;
    std::string sector(4096, '\0');
    std::string wrong_magic = sector + sector;
    const ov_u64 len = wrong_magic.size();
    // Bytes 16 to 23 take the file's length, 8192 here. With that matching, the length check
    // passes and the magic check is what fails, which gives the second message; the all-zero file
    // stops at the first.
    memcpy(wrong_magic.data() + 16, &len, 8);  // the right length, no magic
    const struct {
        const char *what;
        std::string contents;
        const char *message;
    } cases[] = {
        {"a host name", "myhost\n", "Invalid journal file"},
        {"zeros", sector + sector, "Invalid journal file"},
        {"length right, magic wrong", wrong_magic, "Invalid journal magic"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = d / "notj";
        hvtest::write_file(p, c.contents);
        Result r = run({"-l", p});
        EXPECT_EQ(r.status, 22);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(hvtest::read_file(p), c.contents);
    }
    // Not every system has this file, so the check is left out where it cannot be read.
    if (access("/etc/hostname", R_OK) == 0) {
        Result r = run({"-l", "/etc/hostname"});
        EXPECT_EQ(r.status, 22);
        EXPECT_NE(r.out.find("Invalid journal file"), std::string::npos) << r.out;
    }
    Result r = run({"-l", d / "missing"});
    // A missing file reports its own errno, not the 22 of a file that is no journal.
    EXPECT_EQ(r.status, ENOENT);
}

TEST(FmtlogCli, TransactionDump)
{
    hvtest::TempDir d;
    ASSERT_EQ(hvjimage::write_sample(d.path()), 0);
    const std::string ulog = d / "ulog", clog = d / "clog";
    // -j N selects ids strictly greater than N: above 5 leaves 6 and 9, and above 9 leaves
    // nothing. 4294967296 cut to 32 bits would be 0, which asks for a logical dump, so that row
    // shows the id is kept in 64 bits.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> ops;  // "operation" of each line
        std::vector<ov_u64> otxids;    // of the lines that carry one
        std::string err = "";
    } cases[] = {
        // The cloud log's copies keep their user-log ids; its PUSHDONE and
        // DONE records have none (0) and never print.
        {"cloud log above 1",
         {"-j", "1", "-l", clog},
         {"CREATE_FOLDER", "UPLOAD_FILE", "RENAME_FILE", "UPLOAD_FILE", "DELETE_FILE",
          "RENAME_FOLDER"},
         {2, 3, 4, 5, 6, 9}},
        {"cloud log above 5", {"-j", "5", "-l", clog}, {"DELETE_FILE", "RENAME_FOLDER"}, {6, 9}},
        {"cloud log above 9", {"-j", "9", "-l", clog}, {}, {}},
        {"-j -1 prints nothing", {"-j", "-1", "-l", clog}, {}, {}},
        {"leading digits only",
         {"-j", "5x", "-l", clog},
         {"DELETE_FILE", "RENAME_FOLDER"},
         {6, 9},
         number_note("j", "5x", "5")},
        {"ids beyond 32 bits", {"-j", "4294967296", "-l", clog}, {}, {}},
        // The user log's UNDO has its own id (8) as user-log id and prints,
        // as the one-key object of its kind.
        {"user log above 7", {"-j", "7", "-l", ulog}, {"UNDO", "RENAME_FOLDER"}, {9}},
        {"user log above 8", {"-j", "8", "-l", ulog}, {"RENAME_FOLDER"}, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> ops;
        std::vector<ov_u64> otxids;
        for (const std::string &l : lines_of(r.out)) {
            // parse throws on anything that is not one whole JSON value, so a stray line of plain
            // text in the output fails the test too.
            auto j = nlohmann::json::parse(l);
            ops.push_back(j["operation"]);
            // An UNDO object has no "otxid", so ops can be longer than otxids: above 7 in the user
            // log gives two operations but the single id 9.
            if (j.contains("otxid"))
                otxids.push_back(j["otxid"]);
        }
        EXPECT_EQ(ops, c.ops) << r.out;
        EXPECT_EQ(otxids, c.otxids);
    }
}

TEST(FmtlogCli, RecordThatCannotBeRenderedIsAnError)
{
    hvtest::TempDir d;
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    hvjimage::Op o;
    o.type = HV_LOG_CREATE_DIR;
    o.path = "/first";
    j.add_op(o);
    hvjimage::RecOpt foreign;
    // Only the middle record gets the wrong magic, so there is a good record on each side of it.
    foreign.magic = 0x1111111111111111ULL;  // not a record of either journal
    o.path = "/second";
    j.add_op(o, foreign);
    o.path = "/third";
    j.add_op(o);
    const std::string p = d / "ulog";
    ASSERT_EQ(j.save(p), 0);
    Result r = run({"-j", "1", "-l", p});
    EXPECT_NE(r.status, 0);
    // Comparing with the constant also shows that it fits into the 8 bits of an exit status.
    EXPECT_EQ(r.status, HVJ_ENOREC);
    auto lines = lines_of(r.out);
    // One line means that the dump stops at the bad record: /first is printed, and /third is not,
    // although it is sound. The check is an ASSERT because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find("\"/first\""), std::string::npos);
    EXPECT_NE(r.err.find("record 3 at offset 8192 cannot be shown as JSON"), std::string::npos)
        << r.err;
}

TEST(FmtlogCli, OutputFile)
{
    hvtest::TempDir d;
    ASSERT_EQ(hvjimage::write_sample(d.path()), 0);
    const std::string clog = d / "clog", out = d / "out.txt";
    Result to_stdout = run({"-l", clog});
    ASSERT_EQ(to_stdout.status, 0);
    // If the file were not cut before writing, a tail of 'z' would remain behind the dump and the
    // comparison below would fail.
    hvtest::write_file(out, std::string(1 << 20, 'z'));  // longer than the dump
    Result r = run({"-o", out, "-l", clog});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hvtest::read_file(out), to_stdout.out);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);  // never world-writable

    // An output that cannot be opened: the reason, and its errno.
    r = run({"-o", d / "no/such/dir/out", "-l", clog});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_NE(r.err.find("cannot open output file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(strerror(ENOENT)), std::string::npos) << r.err;
    r = run({"-o", d.path(), "-l", clog});
    // A folder as output reports the errno of the failed open, just as the missing folder above
    // does.
    EXPECT_EQ(r.status, EISDIR);
    // An output that fills up: never a quiet success.
    r = run({"-o", "/dev/full", "-l", clog});
    // /dev/full opens without trouble and refuses each write, so the error can only be noticed
    // when the output is written out.
    EXPECT_EQ(r.status, ENOSPC);
    EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
    r = run({"-o", "/dev/null", "-l", clog});
    EXPECT_EQ(r.status, 0);
}

// A journal that cannot be opened leaves the -o file as it was: a slip in
// the journal's name costs nothing of an earlier dump.
TEST(FmtlogCli, OutputFileKeptWhenTheJournalCannotBeOpened)
{
    hvtest::TempDir d;
    // Keeping the old dump requires the journal to be opened and checked before the output file is
    // truncated.
    const std::string out = d / "out.txt", notj = d / "notj";
    hvtest::write_file(notj, "myhost\n");
    const struct {
        const char *what;
        std::string journal;
        int status;
    } cases[] = {
        {"missing journal", d / "missing", ENOENT},
        {"not a journal", notj, 22},
        {"a folder", d.path(), 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = "an earlier dump\n";
        // Written again for each case, so that one failing case does not spoil the next.
        hvtest::write_file(out, before);
        Result r = run({"-o", out, "-l", c.journal});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(hvtest::read_file(out), before);
    }
}

TEST(FmtlogCli, JournalIsNeverChanged)
{
    hvtest::TempDir d;
    ASSERT_EQ(hvjimage::write_sample(d.path()), 0);
    const std::string clog = d / "clog", link = d / "hardlink", sym = d / "symlink";
    // The :: is needed because the local string named link hides the function.
    ASSERT_EQ(::link(clog.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(clog.c_str(), sym.c_str()), 0);
    const std::string bytes = hvtest::read_file(clog);
    // The first entry is the access time, the second the modification time. Only the second is
    // compared later, since merely reading a file may change its access time.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"logical", {"-l", clog}, 0},
        {"raw", {"-r", "-l", clog}, 0},
        {"raw from 8192", {"-s", "8192", "-l", clog}, 0},
        {"transactions", {"-j", "1", "-l", clog}, 0},
        {"nothing", {"-j", "-1", "-l", clog}, 0},
        {"output elsewhere", {"-o", d / "out", "-l", clog}, 0},
        {"output is the journal", {"-o", clog, "-l", clog}, EINVAL},
        {"output is a hard link of the journal", {"-o", link, "-l", clog}, EINVAL},
        {"output is a symbolic link to the journal", {"-o", sym, "-l", clog}, EINVAL},
        {"journal through the link, output the file", {"-r", "-o", clog, "-l", sym}, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the time before each run ties a changed time to the case that caused it.
        ASSERT_EQ(utimensat(AT_FDCWD, clog.c_str(), old, 0), 0);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // EINVAL marks the rows where -o names the journal under some name. A hard link and a
        // symbolic link have other paths than the journal, so comparing the path text would not be
        // enough to refuse them.
        if (c.status == EINVAL) {
            EXPECT_NE(r.err.find("is the journal"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        struct stat st;
        ASSERT_EQ(stat(clog.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec);
        EXPECT_EQ(hvtest::read_file(clog), bytes);
    }
}

TEST(FmtlogParse, Options)
{
    // Offsets are rounded up to 4096: 5 gives 4096 and 8193 gives 12288. The largest 64-bit number
    // would wrap to 0 if rounded up, so the largest multiple that fits is expected instead,
    // 18446744073709547520.
    const struct {
        const char *what;
        std::vector<std::string> args;
        int rc;
        hvfmtlog_opts_t want;
    } cases[] = {
        {"all", {"-r", "-o", "o", "-s", "5", "-j", "7", "-l", "j"}, 0, {true, "o", 4096, 7, "j"}},
        {"-s aligned", {"-s", "8192"}, 0, {false, nullptr, 8192, 0, nullptr}},
        {"-s raised", {"-s", "8193"}, 0, {false, nullptr, 12288, 0, nullptr}},
        {"-s no digits", {"-s", "abc"}, 0, {}},
        {"-s largest",
         {"-s", "18446744073709551615"},
         0,
         {false, nullptr, 18446744073709551615ULL - 4095, 0, nullptr}},
        {"-j negative", {"-j", "-1"}, 0, {false, nullptr, 0, -1, nullptr}},
        {"-j leading digits", {"-j", "12abc"}, 0, {false, nullptr, 0, 12, nullptr}},
        {"-j no digits", {"-j", "abc"}, 0, {}},
        {"-j beyond 32 bits", {"-j", "3000000000"}, 0, {false, nullptr, 0, 3000000000LL, nullptr}},
        {"later wins",
         {"-l", "a", "-l", "b", "-j", "1", "-j", "2"},
         0,
         {false, nullptr, 0, 2, "b"}},
        {"unknown", {"-q"}, 22, {}},
        {"missing argument", {"-j"}, 22, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> copy = c.args;
        std::vector<char *> argv = {const_cast<char *>("hvfmtlog")};
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        hvfmtlog_opts_t o;
        // The notes about bad numbers are caught and dropped here; their text is checked through
        // the real program. Each capture must be ended before the next begins, so nothing may
        // leave the loop between the two calls.
        testing::internal::CaptureStderr();
        // The count leaves out the null terminator. The parser runs once per row in the same
        // process, so a parse position left over from one call would upset the next.
        int rc = hvfmtlog_parse((int)argv.size() - 1, argv.data(), &o);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (rc)
            continue;
        EXPECT_EQ(o.raw, c.want.raw);
        // EXPECT_STREQ accepts null pointers and treats two nulls as equal, which covers the
        // options that were not given.
        EXPECT_STREQ(o.outfile, c.want.outfile);
        EXPECT_EQ(o.startoff, c.want.startoff);
        EXPECT_EQ(o.oid, c.want.oid);
        EXPECT_STREQ(o.journal, c.want.journal);
    }
}

// Golden output of every mode over the sample store. Set
// HVFMTLOG_UPDATE_GOLDEN=1 to write the files anew after a reviewed change.
TEST(FmtlogGolden, SampleStore)
{
    hvtest::TempDir d;
    ASSERT_EQ(hvjimage::write_sample(d.path()), 0);
    const std::string ulog = d / "ulog", clog = d / "clog";
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"ulog_logical", {"-l", ulog}},
        {"clog_logical", {"-l", clog}},
        {"clog_raw_from_16384", {"-s", "16384", "-l", clog}},
        {"clog_tx_above_1", {"-j", "1", "-l", clog}},
        {"ulog_tx_above_3", {"-j", "3", "-l", ulog}},
    };
    // Only the presence of the variable counts, so setting it to 0 or to nothing also rewrites the
    // files.
    const bool update = getenv("HVFMTLOG_UPDATE_GOLDEN") != nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.args);
        // The ASSERT comes before the write, so a failed run cannot replace a golden file.
        ASSERT_EQ(r.status, 0) << r.err;
        // The case name is also the file name; renaming a case means renaming its golden file.
        const std::string golden = std::string(HVFMTLOG_GOLDEN_DIR) + "/" + c.name + ".txt";
        if (update)
            hvtest::write_file(golden, r.out);
        EXPECT_EQ(r.out, hvtest::read_file(golden));
    }
}

}  // namespace

// The dump program's command line and its three dumps.
//
// The journal is only ever opened read-only, through the journal reader. The
// output goes to standard output or to the -o file; the reader's messages go
// through the plain logger to standard output. Both share the C stream of
// standard output, so they stay in order when they meet there. Text is
// handed to the stream once per sector and the stream writes it in large
// blocks.
#include "hv_fmtlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

constexpr size_t kStreamBuf = 256 * 1024;

void usage(FILE *fp, const char *prog) { fprintf(fp, HVFMTLOG_USAGE "\n", prog); }

// Opens the -o file for reading and writing, created when missing, unless
// it is the journal itself: that is refused. The file keeps its contents
// until empty_output() runs, so that a journal that cannot be opened costs
// nothing of what the file held. 0 with *fp set, or the errno after a
// message on standard error.
int open_output(const char *prog, const char *path, const char *journal, FILE **fp)
{
    // 0644 through the umask: never world-writable.
    int fd = ov_creat(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "%s: cannot open output file %s: %s\n", prog, path, strerror(err));
        return err;
    }
    struct stat os;
    if (fstat(fd, &os) != 0) {
        int err = errno;
        fprintf(stderr, "%s: cannot stat output file %s: %s\n", prog, path, strerror(err));
        ov_close(fd);
        return err;
    }
    struct stat js;
    if (journal && stat(journal, &js) == 0 && js.st_dev == os.st_dev && js.st_ino == os.st_ino) {
        fprintf(stderr, "%s: output file %s is the journal %s itself; not writing into it\n", prog,
                path, journal);
        ov_close(fd);
        return EINVAL;
    }
    *fp = fdopen(fd, "w+");
    if (!*fp) {
        int err = errno;
        fprintf(stderr, "%s: cannot open output file %s: %s\n", prog, path, strerror(err));
        ov_close(fd);
        return err;
    }
    return 0;
}

// Empties the -o file before the first line goes into it. Devices and pipes
// have nothing to truncate. 0 or the errno after a message.
int empty_output(const char *prog, const char *path, FILE *fp)
{
    struct stat os;
    if (fstat(fileno(fp), &os) == 0 && !S_ISREG(os.st_mode))
        return 0;
    if (ov_ftruncate(fileno(fp), 0) != 0) {
        int err = errno;
        fprintf(stderr, "%s: cannot truncate output file %s: %s\n", prog, path, strerror(err));
        return err;
    }
    return 0;
}

// A number of -s or -j is read as the C conversion reads it: leading digits,
// none giving 0. A value that is not wholly a decimal number is named on
// standard error with what it was taken as, so that a typing slip does not
// pass for another dump without a word.
void note_number(const char *prog, char opt, const char *value, const char *end, const char *as)
{
    const char *p = value;
    while (*p == ' ' || *p == '\t')
        p++;
    // The offset is unsigned: a minus wraps it round to a huge one.
    if (*p == '+' || (*p == '-' && opt == 'j'))
        p++;
    if (*p >= '0' && *p <= '9' && *end == '\0')
        return;
    fprintf(stderr, "%s: -%c \"%s\" is not a decimal number: taken as %s\n", prog, opt, value, as);
}

// The sectors of a raw or logical walk, each after a "*" line.
void dump_sectors(hv_jlogiter_t *jit, hvfmt::Out &out)
{
    while (hv_jrechdr_t *rec = hvj_iter_next(jit)) {
        (void)rec;
        out.lit("*\n");
        print_sector(out, jit->jit_log);
        if (out.flush())
            return;
    }
}

// Ends the output: flushes it and closes a -o file. 0 or the first write
// failure's errno.
int finish_output(FILE *fp, int err)
{
    if (fflush(fp) != 0 && !err)
        err = errno ? errno : EIO;
    if (ferror(fp) && !err)
        err = EIO;
    if (fp != stdout && fclose(fp) != 0 && !err)
        err = errno ? errno : EIO;
    return err;
}

}  // namespace

ov_u64 hvfmtlog_align_startoff(ov_u64 value)
{
    const ov_u64 s = HV_JOURNAL_SECTSZ;
    if (value % s == 0)
        return value;
    ov_u64 down = value - value % s;
    return down > ~0ULL - s ? down : down + s;
}

int hvfmtlog_parse(int argc, char **argv, hvfmtlog_opts_t *o)
{
    *o = hvfmtlog_opts_t{};
    const char *prog = argc > 0 && argv[0] ? argv[0] : "hvfmtlog";
    optind = 0;  // a full restart of getopt, for callers that parse twice
    int c;
    while ((c = getopt(argc, argv, HVFMTLOG_OPTSTRING)) != -1) {
        switch (c) {
        case 'r': o->raw = true; break;
        case 'o': o->outfile = optarg; break;
        case 's': {
            char *end = nullptr;
            const ov_u64 v = strtoull(optarg, &end, 10);
            note_number(prog, 's', optarg, end, std::to_string(v).c_str());
            o->startoff = hvfmtlog_align_startoff(v);
            break;
        }
        // Leading digits only, no digits 0. Ids of any size up to 2^63 - 1
        // are taken as they are; -1 (all ones once widened) asks for nothing.
        case 'j': {
            char *end = nullptr;
            o->oid = strtoll(optarg, &end, 10);
            note_number(prog, 'j', optarg, end, std::to_string(o->oid).c_str());
            break;
        }
        case 'l': o->journal = optarg; break;
        default: return HVFMTLOG_EUSAGE;
        }
    }
    return 0;
}

int hvfmtlog_dump_raw(hv_jlogread_t *jlr, ov_u64 startoff, hvfmt::Out &out)
{
    hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_RAW, 0);
    if (jit && startoff)
        hvj_iter_seek(jit, startoff);
    print_header(out, jlr);
    if (out.flush() == 0 && jit)
        dump_sectors(jit, out);
    hvj_iter_close(jit);
    return hvj_errno;
}

int hvfmtlog_dump_logical(hv_jlogread_t *jlr, hvfmt::Out &out)
{
    hvj_errno = 0;
    hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0);
    print_header(out, jlr);
    if (out.flush() == 0 && jit)
        dump_sectors(jit, out);
    hvj_iter_close(jit);
    return hvj_errno;
}

int hvfmtlog_dump_tx(hv_jlogread_t *jlr, ov_s64 oid, hvfmt::Out &out, int *render_err)
{
    *render_err = 0;
    hvj_errno = 0;
    hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0);
    if (!jit)
        return hvj_errno;
    auto buf = std::make_unique<char[]>(HVFMTLOG_JSONBUFSZ);
    const ov_u64 above = (ov_u64)oid;
    while (hv_jrechdr_t *rec = hvj_iter_next(jit)) {
        const ov_u64 otxid = rec->rhdr_otxid;
        if (otxid <= above)
            continue;
        int rc = hvj_get_jrec_json(jlr, buf.get(), HVFMTLOG_JSONBUFSZ);
        if (rc) {
            *render_err = rc;
            break;
        }
        out.lit(buf.get()).nl();
        if (out.flush())
            break;
    }
    hvj_iter_close(jit);
    return hvj_errno;
}

int hvfmtlog_main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "hvfmtlog";
    hvfmtlog_opts_t o;
    if (hvfmtlog_parse(argc, argv, &o) != 0) {
        usage(stdout, prog);
        fflush(stdout);
        return HVFMTLOG_EUSAGE;
    }

    FILE *fp = stdout;
    if (o.outfile) {
        int err = open_output(prog, o.outfile, o.journal, &fp);
        if (err)
            return err;
    }
    if (fp != stdout || !isatty(fileno(stdout)))
        setvbuf(fp, nullptr, _IOFBF, kStreamBuf);

    if (!o.journal) {
        int err = fp != stdout ? empty_output(prog, o.outfile, fp) : 0;
        if (!err)
            usage(fp, prog);
        finish_output(fp, 0);
        return err ? err : HVFMTLOG_EUSAGE;
    }

    hv_jlogread_t *jlr = hvj_open(o.journal, HV_JOURNAL_TYPE_DETECT);
    if (!jlr) {
        int rc = hvj_errno;
        finish_output(fp, 0);
        fflush(stdout);
        return rc ? rc : EIO;
    }
    if (fp != stdout) {
        if (int err = empty_output(prog, o.outfile, fp)) {
            hvj_close(jlr);
            finish_output(fp, 0);
            return err;
        }
    }

    hvfmt::Out out(fp);
    int render_err = 0;
    ov_u64 txid = 0, poff = 0;
    int rc;
    if (o.raw || o.startoff != 0) {
        rc = hvfmtlog_dump_raw(jlr, o.startoff, out);
    } else if (o.oid != 0) {
        rc = hvfmtlog_dump_tx(jlr, o.oid, out, &render_err);
        if (render_err) {
            txid = jlr->jlr_jrec->rhdr_txid;
            poff = jlr->jlr_rec_poff;
        }
    } else {
        rc = hvfmtlog_dump_logical(jlr, out);
    }
    hvj_close(jlr);

    int werr = finish_output(fp, out.error());
    fflush(stdout);
    if (werr) {
        fprintf(stderr, "%s: cannot write the output%s%s: %s\n", prog, o.outfile ? " to " : "",
                o.outfile ? o.outfile : "", strerror(werr));
        return werr;
    }
    if (render_err) {
        // The dump stops at a record it cannot show: never a quiet success.
        fprintf(stderr, "%s: record %llu at offset %llu cannot be shown as JSON: %s\n", prog,
                (unsigned long long)txid, (unsigned long long)poff, strerror(render_err));
        return render_err;
    }
    return rc;
}

#include "hv_testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ov_logging_common.h"

namespace hvtest {

TempDir::TempDir(const std::string &base)
{
    std::string root = base;
    if (root.empty()) {
        const char *t = getenv("TMPDIR");
        root = (t && *t) ? t : "/tmp";
    }
    std::string tmpl = root + "/hvtest.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a scratch folder under " + root);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string tmpfs_base()
{
    const char *dir = "/dev/shm";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        ADD_FAILURE() << "no tmpfs folder at /dev/shm: large extended attributes need one";
        return "/tmp";
    }
    return dir;
}

LogCapture::LogCapture() : fp_(tmpfile())
{
    saved_fp_ = ov_logfp;
    saved_func_ = (void *)ov_logfunc;
    ov_logfp = fp_;
}

LogCapture::~LogCapture()
{
    ov_logfp = saved_fp_;
    ov_logfunc = (ov_logfunc_t)saved_func_;
    fclose(fp_);
}

std::string LogCapture::text()
{
    fflush(fp_);
    std::string out;
    rewind(fp_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0)
        out.append(buf, n);
    fseek(fp_, 0, SEEK_END);
    return out;
}

std::vector<std::string> LogCapture::lines()
{
    std::vector<std::string> out;
    std::string t = text();
    size_t pos = 0;
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string::npos)
            nl = t.size();
        out.push_back(t.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

}  // namespace hvtest

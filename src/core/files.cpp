#include "core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/errors.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace larkway::files {
namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[gen() % 16];
    return s;
}

}  // namespace

void write_atomic(const fs::path& path, const std::string& data, std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw IoError("не записать " + tmp.string() + ": " + std::strerror(errno));
        }
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            int err = errno;
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            throw IoError("не записать " + path.string() + ": " + std::strerror(err));
        }
    }
#ifndef _WIN32
    if (mode) ::chmod(tmp.c_str(), static_cast<mode_t>(*mode));
#else
    (void)mode;
#endif
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw IoError("не записать " + path.string() + ": " + ec.message());
    }
}

std::optional<std::string> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string read_or_throw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IoError("не прочитать " + path.string() + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string strip_bom(std::string text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}

}  // namespace larkway::files

#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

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

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw IoError("не записать " + path_text(path) + ": " + reason);
}

#ifndef _WIN32
// Creates `tmp` exclusively with the wanted permissions, writes everything and flushes it
// to the disk, so the rename below never exposes an empty or partial file.
void write_new_file(const fs::path& tmp, const fs::path& target, const std::string& data,
                    std::optional<unsigned> mode) {
    mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0) fail(target, std::strerror(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        std::error_code ignore;
        fs::remove(tmp, ignore);
        fail(target, std::strerror(err));
    };
    // The umask may have taken bits away from an explicit mode.
    if (mode && ::fchmod(fd, create_mode) != 0) give_up(errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) give_up(errno);
    if (::close(fd) != 0) {
        int err = errno;
        std::error_code ignore;
        fs::remove(tmp, ignore);
        fail(target, std::strerror(err));
    }
}
#else
void write_new_file(const fs::path& tmp, const fs::path& target, const std::string& data,
                    std::optional<unsigned>) {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail(target, std::strerror(errno));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
        int err = errno;
        out.close();
        std::error_code ignore;
        fs::remove(tmp, ignore);
        fail(target, std::strerror(err));
    }
}
#endif

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// "64 МБ" for whole mebibytes, else the byte count.
std::string size_text(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " МБ";
    return std::to_string(bytes) + " байт";
}

}  // namespace

void write_atomic(const fs::path& path, const std::string& data, std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    write_new_file(tmp, path, data, mode);
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        fail(path, ec.message());
    }
}

std::optional<std::string> read(const fs::path& path) {
    try {
        return read_or_throw(path);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

std::string read_or_throw(const fs::path& path, std::size_t max_bytes) {
    std::FILE* stream = open_for_reading(path);
    if (!stream) throw IoError("не прочитать " + path_text(path) + ": " + std::strerror(errno));
    try {
        std::string text = read_stream_or_throw(stream, path_text(path), max_bytes);
        std::fclose(stream);
        return text;
    } catch (...) {
        std::fclose(stream);
        throw;
    }
}

std::string read_stream_or_throw(std::FILE* stream, const std::string& name,
                                 std::size_t max_bytes) {
    std::string text;
    char chunk[65536];
    for (;;) {
        errno = 0;
        std::size_t got = std::fread(chunk, 1, sizeof chunk, stream);
        int err = errno;
        if (got > max_bytes - std::min(max_bytes, text.size())) {
            throw IoError("не прочитать " + name + ": больше " + size_text(max_bytes));
        }
        text.append(chunk, got);
        if (got == sizeof chunk) continue;
        if (std::ferror(stream)) {
            throw IoError("не прочитать " + name + ": " + std::strerror(err ? err : EIO));
        }
        return text;
    }
}

std::string strip_bom(std::string text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}

std::string path_text(const fs::path& path) {
    std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace larkway::files

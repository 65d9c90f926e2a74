#include "core/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/errors.h"
#include "core/files_native.h"

namespace larkway::files {
namespace {

std::atomic<std::uint64_t> reads{0};

std::string random_suffix() {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[gen() % 16];
    return s;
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
    if (std::string error = native::write_new_file(tmp, data, mode); !error.empty())
        throw IoError("не записать " + path_text(path) + ": " + error);
    // The target is touched only once the data has been written to a temporary file in the same
    // folder. If replacing fails, the temporary file is removed, and an error in removing it must
    // not hide the first one.
    if (std::string error = native::replace(tmp, path); !error.empty()) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw IoError("не записать " + path_text(path) + ": " + error);
    }
}

std::FILE* open_for_reading(const fs::path& path) {
    reads.fetch_add(1, std::memory_order_relaxed);
    return native::open_for_reading(path);
}

std::uint64_t reads_started() {
    return reads.load(std::memory_order_relaxed);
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
        // The subtraction is the room left, clamped so it cannot wrap below zero. With a limit of
        // 100000, a first chunk of 65536 leaves 34464, so a second full chunk throws; a file of
        // exactly the limit passes.
        if (got > max_bytes - std::min(max_bytes, text.size())) {
            throw IoError("не прочитать " + name + ": больше " + size_text(max_bytes));
        }
        text.append(chunk, got);
        if (got == sizeof chunk) continue;
        // fread falls short only at the end or on an error; ferror tells which.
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

fs::path path_from_text(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const fs::path& path) {
    std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace larkway::files

#include "connection/failover/failed_connections.h"

#include <cstdio>
#include <system_error>

#include "core/files.h"

namespace larkway::connection {
namespace {

// At most this much of a grown log is read at once: a flood of lines is a burst anyway.
constexpr std::uintmax_t READ_MAX_BYTES = 256u << 10;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

bool is_pool_failure(std::string_view line) {
    // The engine's lines: "[timezone date time] LEVEL [id duration] tag: message".
    if (!contains(line, "ERROR") && !contains(line, "WARN")) return false;
    return contains(line, "open connection to ") || contains(line, "open packet connection to ") ||
           contains(line, "connection upload handshake") ||
           contains(line, "connection download handshake");
}

EngineLogReader::EngineLogReader(std::filesystem::path file) : file_(std::move(file)) {
    skip_to_end();
}

void EngineLogReader::skip_to_end() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    offset_ = ec ? 0 : size;
    partial_.clear();
}

std::size_t EngineLogReader::new_failures() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) {
        offset_ = 0;  // no log yet (or gone): the next one is read from its start
        partial_.clear();
        return 0;
    }
    if (size < offset_) {
        offset_ = 0;
        partial_.clear();
    }
    if (size == offset_) return 0;
    std::FILE* f = files::open_for_reading(file_);
    if (!f) return 0;
    if (size - offset_ > READ_MAX_BYTES) offset_ = size - READ_MAX_BYTES;
    std::string text(static_cast<std::size_t>(size - offset_), '\0');
    std::size_t got = 0;
    if (std::fseek(f, static_cast<long>(offset_), SEEK_SET) == 0)
        got = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(got);
    offset_ += got;
    std::string all = partial_ + text;
    partial_.clear();
    std::size_t failures = 0;
    std::string_view rest = all;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            partial_ = std::string(rest);
            break;
        }
        if (is_pool_failure(rest.substr(0, end))) ++failures;
        rest.remove_prefix(end + 1);
    }
    return failures;
}

bool FailureBurst::add(std::size_t count, Clock::time_point now) {
    for (std::size_t i = 0; i < count && i < rules_.threshold; ++i) seen_.push_back(now);
    while (!seen_.empty() && now - seen_.front() > rules_.window) seen_.pop_front();
    while (seen_.size() > rules_.threshold) seen_.pop_front();
    return seen_.size() >= rules_.threshold;
}

}  // namespace larkway::connection

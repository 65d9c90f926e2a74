#include "core/temp_file.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"

namespace larkway::files {
namespace {

std::filesystem::path documents_dir() {
    std::filesystem::path dir = paths::run_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IoError("не создать папку " + path_text(dir) + ": " + ec.message());
    return dir;
}

}  // namespace

void clear_left_documents(std::chrono::seconds age) noexcept {
    try {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto before = fs::file_time_type::clock::now() - age;
        for (const auto& entry : fs::directory_iterator(paths::run_dir(), ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("document-") || !entry.is_regular_file(ec)) continue;
            const auto written = entry.last_write_time(ec);
            if (!ec && written < before) fs::remove(entry.path(), ec);
        }
    } catch (...) {
        // A folder that cannot be read is left for the next start.
    }
}

TempFile::TempFile(const std::string& text, std::string_view suffix) {
    // The first document of this process clears what killed ones left.
    static std::once_flag cleared;
    std::call_once(cleared, [] { clear_left_documents(); });
    path_ = detail::create_temp(documents_dir(), text, suffix);
}

TempFile::~TempFile() {
    remove();
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempFile::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
}

}  // namespace larkway::files

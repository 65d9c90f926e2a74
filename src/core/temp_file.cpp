#include "core/temp_file.h"

#include <system_error>
#include <utility>

namespace larkway::files {

TempFile::TempFile(const std::string& text, std::string_view suffix)
    : path_(detail::create_temp(text, suffix)) {}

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

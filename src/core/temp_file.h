// A file in the system's temporary folder that lives as long as its owner: made with a random
// name, readable by its owner only (engine documents carry node credentials), deleted however
// the scope ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace larkway::files {

class TempFile {
  public:
    // Writes `text` to a new file named "larkway-{random}{suffix}". Throws IoError.
    explicit TempFile(const std::string& text, std::string_view suffix = ".json");
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    void remove() noexcept;
    std::filesystem::path path_;
};

namespace detail {
// The system's part: a new owner-only file holding `text`; its path. Throws IoError.
std::filesystem::path create_temp(const std::string& text, std::string_view suffix);
}  // namespace detail

}  // namespace larkway::files

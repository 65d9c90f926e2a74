// A file in the app folder's run/ that lives as long as its owner: made with a random name,
// readable by its owner only (engine documents carry node credentials), deleted however the
// scope ends. A program killed outright cannot delete its files: the next program of this app
// folder clears what such a start left (clear_left_documents), so credentials do not pile up in
// the system's temporary folder, which nothing of ours would ever clear.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkway::files {

class TempFile {
  public:
    // Writes `text` to a new file in run/ named "document-{random}{suffix}". Throws IoError.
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

// Deletes the files TempFile made in run/ that are older than `age`: what a program killed
// outright left. A younger one may be a document another program of this folder is about to
// hand to its engine (an engine reads its document once, at start). Never throws.
void clear_left_documents(std::chrono::seconds age = std::chrono::seconds(120)) noexcept;

namespace detail {
// The system's part: a new owner-only file holding `text` in `dir`; its path. Throws IoError.
std::filesystem::path create_temp(const std::filesystem::path& dir, const std::string& text,
                                  std::string_view suffix);
}  // namespace detail

}  // namespace larkway::files

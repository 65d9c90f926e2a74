// An exclusive lock on a lock file, held for a scope: it keeps read-modify-write of a file
// in order between threads and between processes (the CLI beside the desktop application).
#pragma once

#include <cstdint>
#include <filesystem>

namespace larkway::files {

class FileLock {
  public:
    // Creates the lock file when missing and waits until the lock is ours. Throws IoError
    // when the file cannot be opened.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    std::intptr_t handle_ = -1;  // a descriptor, or the Windows file HANDLE
};

}  // namespace larkway::files

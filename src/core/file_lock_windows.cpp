/*
 * Holds an exclusive LockFileEx lock from construction to destruction; handle_ keeps the open file
 * the lock belongs to.
 */
#include "core/windows_headers.h"

#include "core/errors.h"
#include "core/file_lock.h"
#include "core/files.h"

namespace larkway::files {

FileLock::FileLock(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw IoError("не открыть " + path_text(path) + ": ошибка " +
                      std::to_string(GetLastError()));
    // The range starts at offset 0 and both length halves are at their maximum, so it covers the
    // whole file, even an empty one.
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        // Saved before CloseHandle can overwrite it.
        DWORD err = GetLastError();
        CloseHandle(h);
        throw IoError("не заблокировать " + path_text(path) + ": ошибка " + std::to_string(err));
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // releases the lock
}

}  // namespace larkway::files

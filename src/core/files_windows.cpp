#include "core/windows_headers.h"
// After the system headers.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "core/files_native.h"
#include "core/win_error.h"

namespace larkway::files::native {

namespace fs = std::filesystem;

namespace {

// A reader or a virus scanner may hold the target for a moment; the rename is tried again
// for about a second before it counts as failed.
constexpr int REPLACE_TRIES = 40;
constexpr auto REPLACE_PAUSE = std::chrono::milliseconds(25);

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

// The rename of newer Windows (10 1709 on NTFS) with POSIX semantics: the old file leaves
// the folder at once, even while a reader still has it open. False when the system or the
// file system does not offer it; `error` then says why.
bool posix_rename(const fs::path& tmp, const fs::path& target, DWORD& error) {
    HANDLE h = CreateFileW(tmp.c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    std::wstring name = target.wstring();
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) +
                                      (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    // FileRenameInfoEx (22): named by number, as older SDK headers hide it.
    constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    bool ok =
        SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size()));
    if (!ok) error = GetLastError();
    CloseHandle(h);
    return ok;
}

}  // namespace

std::string write_new_file(const fs::path& tmp, const std::string& data, std::optional<unsigned>) {
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::error_text(GetLastError());
    const char* p = data.data();
    size_t left = data.size();
    DWORD error = 0;
    while (left > 0 && !error) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
            error = GetLastError();
            break;
        }
        p += written;
        left -= written;
    }
    // Like fsync: the bytes are on the disk before the rename makes them the file.
    if (!error && !FlushFileBuffers(h)) error = GetLastError();
    if (!CloseHandle(h) && !error) error = GetLastError();
    if (error) {
        DeleteFileW(tmp.c_str());
        return win::error_text(error);
    }
    return {};
}

std::string replace(const fs::path& tmp, const fs::path& target) {
    DWORD error = 0;
    if (posix_rename(tmp, target, error)) return {};
    // Older systems: the classic rename, which a reader of the old file holds up for a while.
    for (int attempt = 0; attempt < REPLACE_TRIES; ++attempt) {
        if (MoveFileExW(tmp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
            error != ERROR_LOCK_VIOLATION)
            break;
        std::this_thread::sleep_for(REPLACE_PAUSE);
    }
    return win::error_text(error);
}

std::FILE* open_for_reading(const fs::path& path) {
    // Delete sharing lets a writer rename a new file over this one while it is read.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EIO;
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (!stream) _close(fd);  // closes the handle too
    return stream;
}

}  // namespace larkway::files::native

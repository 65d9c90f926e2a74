#include "core/windows_headers.h"

#include <random>

#include "core/errors.h"
#include "core/files.h"
#include "core/temp_file.h"

namespace larkway::files::detail {

std::filesystem::path create_temp(const std::filesystem::path& dir, const std::string& text,
                                  std::string_view suffix) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const wchar_t* digits = L"0123456789abcdef";
    std::wstring wide_suffix(suffix.begin(), suffix.end());  // an ASCII suffix
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = (dir / L"document-").native();
        for (int i = 0; i < 16; ++i) name += digits[gen() % 16];
        name += wide_suffix;
        // The app folder is the user's own; no other program can open the file while it is
        // written (no sharing).
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        std::filesystem::path path(name);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            throw IoError("не создать временный файл " + path_text(path) + ": ошибка " +
                          std::to_string(GetLastError()));
        }
        DWORD written = 0;
        bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
        DWORD error = GetLastError();
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileW(name.c_str());
            throw IoError("не записать " + path_text(path) + ": ошибка " + std::to_string(error));
        }
        return path;
    }
    throw IoError("не создать временный файл");
}

}  // namespace larkway::files::detail

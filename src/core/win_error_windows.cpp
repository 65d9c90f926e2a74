/*
 * Turns Windows error codes into UTF-8 exceptions: throw_system_error attaches the category, whose
 * message calls error_text, which fetches UTF-16 text from the system and passes it through
 * narrow.
 */
#include "core/windows_headers.h"

#include "core/win_error.h"

namespace larkway::win {
namespace {

class WindowsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int error) const override {
        // A code above INT_MAX, such as 0x80070005, is stored as a negative int; the cast restores
        // it.
        return error_text(static_cast<unsigned long>(error));
    }
};

}  // namespace

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures. With an explicit length, n counts no terminator, and a failure
    // gives 0 and so an empty result.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                            nullptr, nullptr);
    return text;
}

std::string error_text(unsigned long error) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own allocation, hence the cast and
    // the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
    // passed.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    // Drops the closing period and line break so the code can follow: "Access is denied.\r\n" for
    // 5 becomes "Access is denied (код 5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    std::string code = "код " + std::to_string(error);
    return text.empty() ? code : narrow(text) + " (" + code + ")";
}

const std::error_category& category() {
    // Error codes compare categories by address, so all must share this instance.
    static const WindowsCategory instance;
    return instance;
}

void throw_system_error(unsigned long error, const std::string& what) {
    throw std::system_error(static_cast<int>(error), category(), what);
}

}  // namespace larkway::win

// Windows' own texts for its error codes, in UTF-8 (the C runtime's system_category gives
// them in the ANSI code page, which breaks every UTF-8 consumer, JSON above all), and the
// UTF-8 <-> UTF-16 conversions Windows files share. Windows-only: include from *_windows.cpp.
#pragma once

#include <string>
#include <system_error>

namespace larkway::win {

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

// "{system text} (код {error})", in UTF-8.
std::string error_text(unsigned long error);

// A category whose messages are error_text: std::system_error built on it says what Windows
// says, readably.
const std::error_category& category();

// `error` is GetLastError() or WSAGetLastError(), taken before anything else can change it.
[[noreturn]] void throw_system_error(unsigned long error, const std::string& what);

}  // namespace larkway::win

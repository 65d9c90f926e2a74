// The system's part of whole-file writes and reads (POSIX, Win32); files.cpp builds on it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace larkway::files::native {

// Creates `tmp` exclusively (with `mode` where files carry one), writes everything and flushes
// it to the disk, so a rename never exposes an empty or partial file. The error's text, or
// empty; on an error nothing is left at `tmp`.
std::string write_new_file(const std::filesystem::path& tmp, const std::string& data,
                           std::optional<unsigned> mode);

// Renames `tmp` over `target`. The error's text, or empty.
std::string replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

std::FILE* open_for_reading(const std::filesystem::path& path);

}  // namespace larkway::files::native

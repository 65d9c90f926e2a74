// Whole-file reads and atomic writes: a file is written to a temporary file in the same
// folder and renamed over the old one, so a crash never leaves half a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace larkway::files {

namespace fs = std::filesystem;

// Writes `data` to `path` atomically. `mode` (POSIX permission bits) is given to the new
// file when it is created, so a secret is never readable by others even for a moment.
// Throws IoError on failure; the old file stays.
void write_atomic(const fs::path& path, const std::string& data,
                  std::optional<unsigned> mode = std::nullopt);

// No limit on what a read may return.
inline constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

// The file opened for reading in binary mode ("rb"), or null with errno set. On Windows the
// file stays replaceable and deletable while it is open: a reader never makes a writer's
// rename fail.
std::FILE* open_for_reading(const fs::path& path);

// How many files this process has opened for reading through this layer (a measure for
// tests and benchmarks).
std::uint64_t reads_started();

// The whole file, or nothing when it is absent or cannot be read.
std::optional<std::string> read(const fs::path& path);

// The whole file; throws IoError with the system's message when it cannot be read (a read
// error half-way is an error, not a short file) or when it holds more than `max_bytes`.
std::string read_or_throw(const fs::path& path, std::size_t max_bytes = NO_LIMIT);

// Everything an open stream gives until its end (standard input), with the same rules;
// `name` names the stream in messages.
std::string read_stream_or_throw(std::FILE* stream, const std::string& name,
                                 std::size_t max_bytes = NO_LIMIT);

// Drops a leading UTF-8 byte-order mark.
std::string strip_bom(std::string text);

// A path from UTF-8 text (a setting, a document): on Windows the text is not read in the
// ANSI code page, as a path built from std::string would be.
fs::path path_from_text(const std::string& utf8);

// A path as UTF-8 text for messages (path::string() may throw on Windows for names the
// ANSI code page cannot hold).
std::string path_text(const fs::path& path);

}  // namespace larkway::files

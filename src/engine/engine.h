// What the application relies on of the outside proxy engine: the one release it pins, the
// program's file name, and the four command lines it is ever started with. The engine is never
// linked; it is always a separate process fed a JSON document.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/osinfo.h"

namespace larkway::engine {

// The only engine release the application installs, verifies and writes documents for.
inline constexpr const char* ENGINE_VERSION = "1.13.19";

inline constexpr const char* ENGINE_NAME = "sing-box";
inline constexpr const char* ENGINE_FILE_NAME = osinfo::IS_WINDOWS ? "sing-box.exe" : "sing-box";

// An argument vector: the program first, no shell in between.
using Argv = std::vector<std::string>;

// A path as UTF-8 text, the form the process layer and the documents expect on every system.
inline std::string path_text(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// `run -c FILE`: serves the document until killed.
inline Argv run_command(const std::filesystem::path& exe, const std::filesystem::path& config) {
    return {path_text(exe), "run", "-c", path_text(config)};
}

// `check -c FILE`: validates the document without network use; a refused outbound is named
// by its zero-based index on standard error.
inline Argv check_command(const std::filesystem::path& exe, const std::filesystem::path& config) {
    return {path_text(exe), "check", "-c", path_text(config)};
}

// `version`: the version text is the first line of the output.
inline Argv version_command(const std::filesystem::path& exe) {
    return {path_text(exe), "version"};
}

// `generate wg-keypair`: prints "PrivateKey: …" and "PublicKey: …" lines.
inline Argv keypair_command(const std::filesystem::path& exe) {
    return {path_text(exe), "generate", "wg-keypair"};
}

}  // namespace larkway::engine

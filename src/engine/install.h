// Installing the one pinned engine build and proving it untouched: the download is checked
// against the archive digest compiled in, the program against its own digest, and the installed
// file is hashed again every time someone is about to run it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/process.h"

namespace larkway::engine {

namespace fs = std::filesystem;

// One downloadable release archive and the digests its authors published for it.
struct EngineBuild {
    std::string archive;         // file name of the release archive
    std::string archive_sha256;  // 64 lowercase hex digits, the whole archive
    std::string binary_sha256;   // 64 lowercase hex digits, the program inside it

    // The release-download location on the configured release host.
    std::string url() const;
};

// (system, architecture), e.g. ("linux", "amd64").
using BuildKey = std::pair<std::string, std::string>;

// The pinned builds. Nothing at run time can add to or change this table.
extern const std::map<BuildKey, EngineBuild> ENGINE_BUILDS;

// The build for this computer; EngineMissing when there is none.
EngineBuild engine_build();
// The build for a given system and architecture; EngineMissing when there is none.
EngineBuild engine_build(const std::string& system, const std::string& architecture);

// The installed engine, verified against this computer's build on every call: hashed in full
// unless the file is, by the system's stamp of it (identity, size, modification and change
// times; a restored date does not restore the change time), the one that last passed and has
// not changed for a moment. EngineMissing / EngineTampered.
fs::path engine_path();

// Called with the number of bytes received so far while the archive downloads.
using DownloadProgress = std::function<void(std::size_t received)>;

// Downloads, verifies and installs this computer's build; returns the installed path.
// EngineMissing for an unsupported computer, IoError for every download, digest or extraction
// failure. The installed file is untouched by any failure before the final write.
fs::path install_engine(const DownloadProgress& progress = {});

// Installs this computer's build from an archive file the user got some other way (from a
// friend, a messenger, a USB stick) where the release host cannot be reached. The same two
// pinned digests decide; the file's name and origin count for nothing. EngineMissing for an
// unsupported computer, IoError for a file that cannot be read or is not the published
// archive; nothing is written then.
fs::path install_engine_from_file(const fs::path& archive);

// Deletes the engine files a reinstall moved aside (engine file name + ".old-…") that no
// running engine holds any more: Windows keeps a running program's file, so a reinstall during
// a connection renames the old one and it is deleted when the engine that ran it has ended.
// Never throws.
void remove_replaced_engines() noexcept;

// The first line of what `exe version` prints, or "?" when it prints nothing.
std::string engine_version(const fs::path& exe);

// Why the engine cannot run on this computer: nothing when `exe version` exits 0 and names the
// pinned version; otherwise what went wrong, with the engine's first error line (a missing
// system library, an antivirus block, a damaged file). A verified digest does not prove the
// engine starts.
std::optional<std::string> engine_start_problem(const fs::path& exe);

// SHA-256 of a file as lowercase hex, read in chunks of 1 MiB. IoError when unreadable.
std::string file_sha256(const fs::path& path);
std::string sha256_hex(std::string_view data);

// --- Reached by tests only: a build of the test's own making instead of the pinned table. ---
// Nothing in the application calls these; no setting, variable or argument leads here.

fs::path engine_path(const EngineBuild& build);
fs::path install_engine(const EngineBuild& build, const DownloadProgress& progress = {});
fs::path install_engine_from_file(const EngineBuild& build, const fs::path& archive);

namespace detail {

// The version line of the engine's `version` output: the first line of its standard output
// (of standard error when that is empty), trimmed; "?" when there is none.
std::string version_line(const std::string& out, const std::string& err);

// engine_start_problem's judgement of a finished `version` run.
std::optional<std::string> version_problem(const RunResult& result);

// Steps 4-7 of an installation on an archive already in memory.
fs::path install_archive(const EngineBuild& build, const std::string& body);

// The engine program from an archive in memory (zip when the name ends ".zip", otherwise
// gzip-compressed tar); IoError "в архиве нет {name}" when no member matches.
std::string extract_program(const std::string& archive_name, const std::string& body,
                            const std::string& program_name);

// Rows of a test engine build file: "system/arch archive archive_sha256 binary_sha256" per
// line; blank lines and lines starting with "#" are skipped, malformed lines are ignored.
std::map<BuildKey, EngineBuild> parse_test_builds(const std::string& text);

}  // namespace detail
}  // namespace larkway::engine

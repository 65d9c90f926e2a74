// Whole-traffic mode on Linux for a user without administrator rights: the connection's
// engine is started through polkit (pkexec) by a small helper the package installs, which
// checks the engine against the verified build and runs it as the user with the network
// administration capability alone. The application itself never gains a right.
//
// The command given to pkexec is fixed: the helper's installed path and nothing else. The
// document and the engine program reach the helper on its standard input.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.h"

namespace larkway::engine::elevated {

namespace fs = std::filesystem;

inline constexpr const char* PKEXEC = "/usr/bin/pkexec";
inline constexpr const char* HELPER = "/usr/lib/larkway/larkway-tun-engine";
inline constexpr const char* POLICY_ACTION = "org.larkway.tun-engine";
inline constexpr const char* POLICY_FILE =
    "/usr/share/polkit-1/actions/org.larkway.tun-engine.policy";
// Where the helper puts the verified engine it runs (a folder of root's per user).
inline constexpr const char* RUN_DIR = "/run/larkway-tun";

// The engine's command line as the helper starts it, as /proc shows it (NUL after each
// argument): how an engine whose program this account may not read is still known as ours.
inline constexpr char COMMAND_LINE[] = "sing-box\0run\0-c\0/dev/stdin";

// The first line of what the helper reads: "larkway-tun 1 <document bytes>\n".
inline constexpr const char* HEADER_WORD = "larkway-tun";
inline constexpr int PROTOCOL = 1;
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 4u << 20;
inline constexpr std::size_t PROGRAM_MAX_BYTES = 512u << 20;

// pkexec's exit codes when the user dismissed the dialog or was not authorised.
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

// The programs in use: the fixed paths above, except in test builds, where
// LARKWAY_TEST_PKEXEC and LARKWAY_TEST_TUN_HELPER may name stand-ins.
std::string pkexec_path();
std::string helper_path();

// Why this computer cannot start an engine elevated, or "" when it can: pkexec, the helper
// and its polkit action are installed, and the system has TUN adapters.
std::string unavailable_reason();

// Starts the engine on the document through pkexec and the helper and returns its process
// ID once the helper has taken the document and the program (after the user's answer in the
// polkit dialog). The document is also written to `cfg_path` for the user to look at, and the
// engine's standard error goes to `err_file`. PermissionError with the reason when the user
// refuses or polkit cannot ask; std::system_error when nothing can be started.
int spawn(const fs::path& exe, const Json& config, const fs::path& cfg_path,
          const fs::path& err_file);

}  // namespace larkway::engine::elevated

// Starting the application at logon, hidden in the tray: an XDG autostart entry on Linux, a
// launchd agent on macOS, the current user's Run value on Windows; all without administrator
// rights. The system keeps whatever was registered once, so `refresh` brings an entry of an
// older build in line with this one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkway::app::autostart {

// The flag that starts the desktop application with its window hidden.
inline constexpr const char* MINIMIZED = "--minimized";

// --- per system ---

// The start-up command this build would register.
std::string tray_command();
// The command registered now; empty when there is none.
std::string current();
// Registers the entry and returns the command written. Throws IoError.
std::string enable();
// Removes the entry; false when there was none. Throws IoError.
bool disable();

// --- common ---

bool is_enabled();
// Rewrites a registered entry that differs from tray_command(); nothing without an entry.
void refresh();
// Removes a registered entry (false) or registers one (true).
bool toggle();

namespace detail {

// The program and arguments of the desktop application started minimized: this program's
// `tray` subcommand.
std::vector<std::string> tray_arguments(const std::filesystem::path& program);

// POSIX shell: an argument as it is when it holds only letters, digits and @%+=:,./-_,
// otherwise in single quotes ('' for an empty one); arguments joined by single spaces.
std::string shell_quote(const std::string& argument);
std::string shell_line(const std::vector<std::string>& arguments);

// macOS: the agent's program arguments. The application bundle's own executable
// (…/name.app/Contents/MacOS/…) is the desktop program and takes --minimized alone; any other
// program (a development build's larkway) starts it through its tray subcommand.
std::vector<std::string> agent_program_arguments(const std::filesystem::path& program);

// macOS: the launchd agent (an XML property list) and its ProgramArguments; nothing when the
// text is not a property list or has no ProgramArguments.
std::string agent_plist(const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_directory);
std::optional<std::vector<std::string>> agent_arguments(const std::string& plist);
// The agent file operations, at any path.
std::string agent_current(const std::filesystem::path& file);
std::string agent_enable(const std::filesystem::path& file,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_directory);
bool remove_file(const std::filesystem::path& file);

// Linux: the Exec line of a desktop entry (arguments quoted as the desktop-entry rules say,
// "%" doubled), the entry's text and the command an entry holds.
std::string exec_line(const std::vector<std::string>& arguments);
std::string desktop_entry(const std::string& exec);
std::string entry_command(const std::string& entry_text);
std::string entry_current(const std::filesystem::path& file);
std::string entry_enable(const std::filesystem::path& file, const std::string& exec);

// Windows: the Run value's command: the desktop program beside this one when it is there,
// otherwise this program's tray subcommand; the path always in double quotes.
std::string windows_command(const std::filesystem::path& program, bool tray_program_beside);

}  // namespace detail
}  // namespace larkway::app::autostart

/*
 * Registers the tray command to start at login and reads the registration back to tell whether
 * autostart is on. The public functions decide through current() and act through enable() and
 * disable(). The detail helpers build and parse the text: a launchd property list, a desktop
 * entry, or a Windows command line. Each file writer returns the command in the form its reader
 * gives back, so registrations can be compared as plain strings.
 */
#include "app/autostart.h"

#include <string_view>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace larkway::app::autostart {

// No separate flag is kept: a non-empty registered command means on, even if it points to an
// outdated path.
bool is_enabled() {
    return !current().empty();
}

// Rewrites a registration that differs from the present command, for example after the program has
// moved. An empty one is left alone, so autostart the user switched off stays off.
void refresh() {
    std::string registered = current();
    if (!registered.empty() && registered != tray_command()) enable();
}

// Returns the new state, not the old one. Exceptions from enable and disable reach the caller.
bool toggle() {
    if (is_enabled()) {
        disable();
        return false;
    }
    enable();
    return true;
}

namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr const char* AGENT_LABEL = "app.larkway.tray";

// Each input character is replaced once, so the ampersands of new entities are not escaped again:
// a&<b becomes a&amp;&lt;b.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // A raw carriage return reads back as a line feed: XML normalises line ends.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// XML character data with its five named entities and numeric references decoded; nothing
// for an entity it does not know.
std::optional<std::string> xml_unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        // For "&amp;" at i = 0 the semicolon is at 4, so the name is the 3 characters between
        // them, "amp".
        std::string_view name = text.substr(i + 1, end - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            unsigned long code = 0;
            try {
                // Both "#x26" and "#38" give 38, the ampersand. stoul throws when there are no
                // digits or the number overflows, and the whole text is then rejected.
                code = name[1] == 'x' ? std::stoul(std::string(name.substr(2)), nullptr, 16)
                                      : std::stoul(std::string(name.substr(1)));
            } catch (...) {
                return std::nullopt;
            }
            // Zero and values past the last Unicode code point are not characters XML can hold.
            if (code == 0 || code > 0x10FFFF) return std::nullopt;
            text::append_utf8(out, static_cast<std::uint32_t>(code));
        } else {
            return std::nullopt;
        }
        // Moves to the semicolon; the loop's own increment then steps past it.
        i = end;
    }
    return out;
}

// Skips white space; true when `text` continues with `token` (consumed).
bool take(std::string_view& text, std::string_view token) {
    // The white space stays consumed even when the token does not match, so a caller can try one
    // token after another at the same place.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r'))
        text.remove_prefix(1);
    if (!text.starts_with(token)) return false;
    text.remove_prefix(token.size());
    return true;
}

// The text up to `end_token` (consumed).
std::optional<std::string_view> until(std::string_view& text, std::string_view end_token) {
    size_t end = text.find(end_token);
    // On failure the text is left unmoved. On success the result is a view into the caller's
    // string, which must outlive it.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(0, end);
    text.remove_prefix(end + end_token.size());
    return inside;
}

// An argument containing one of these must be quoted in an Exec line. The percent sign is absent
// because exec_line doubles it instead.
bool is_reserved_in_exec(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#`()").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> tray_arguments(const fs::path& program) {
    return {files::path_text(program), "tray", MINIMIZED};
}

// A program at larkway.app/Contents/MacOS/larkway is started without the "tray" word; one at
// /usr/local/bin/larkway gets it through tray_arguments.
std::vector<std::string> agent_program_arguments(const fs::path& program) {
    const fs::path macos = program.parent_path();
    const fs::path contents = macos.parent_path();
    const bool in_bundle = macos.filename() == "MacOS" && contents.filename() == "Contents" &&
                           contents.parent_path().extension() == ".app";
    if (in_bundle) return {files::path_text(program), MINIMIZED};
    return tray_arguments(program);
}

// An empty argument must become a pair of quotes or it would vanish from the line. Bytes outside
// the plain set, including those of non-ASCII letters, cause the whole argument to be quoted.
std::string shell_quote(const std::string& argument) {
    if (argument.empty()) return "''";
    bool plain = true;
    for (unsigned char c : argument) {
        bool safe =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain) return argument;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so an apostrophe closes them, adds itself in
    // double quotes and opens them again: it's becomes 'it'"'"'s'.
    for (char c : argument) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return out + "'";
}

std::string shell_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += shell_quote(argument);
    }
    return line;
}

// Arguments stay separate strings in their given order, so they need XML escaping but no shell
// quoting. RunAtLoad makes launchd start the program as soon as the agent is loaded, which happens
// at login.
std::string agent_plist(const std::vector<std::string>& arguments,
                        const fs::path& working_directory) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>Label</key>\n\t<string>" +
        std::string(AGENT_LABEL) +
        "</string>\n"
        "\t<key>ProgramArguments</key>\n\t<array>\n";
    for (const auto& argument : arguments)
        out += "\t\t<string>" + xml_escaped(argument) + "</string>\n";
    out +=
        "\t</array>\n"
        "\t<key>WorkingDirectory</key>\n\t<string>" +
        xml_escaped(files::path_text(working_directory)) +
        "</string>\n"
        "\t<key>RunAtLoad</key>\n\t<true/>\n"
        "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
        "</dict>\n</plist>\n";
    return out;
}

// Not a general XML parser: it walks forward through the layout agent_plist writes, allowing for
// white space between tags. Anything unexpected gives nullopt, never a partial list.
std::optional<std::vector<std::string>> agent_arguments(const std::string& plist) {
    std::string_view text = plist;
    // A property list: its root element and a dictionary in it.
    size_t root = text.find("<plist");
    if (root == std::string_view::npos || text.find("</plist>") == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(root);
    // Skipping to the closing bracket passes over the root tag's attributes, such as its version.
    if (!until(text, ">") || !take(text, "<dict>")) return std::nullopt;
    size_t key = text.find("<key>ProgramArguments</key>");
    if (key == std::string_view::npos) return std::nullopt;
    text.remove_prefix(key + std::string_view("<key>ProgramArguments</key>").size());
    if (!take(text, "<array>")) return std::nullopt;
    std::vector<std::string> arguments;
    // Only the closing tag ends the loop. If the text runs out first, the check for an opening
    // string tag fails and the result is empty.
    while (!take(text, "</array>")) {
        // The short form of an empty string counts as an argument, so the ones after it keep their
        // positions.
        if (take(text, "<string/>")) {
            arguments.emplace_back();
            continue;
        }
        if (!take(text, "<string>")) return std::nullopt;
        auto inside = until(text, "</string>");
        if (!inside) return std::nullopt;
        auto value = xml_unescaped(*inside);
        if (!value) return std::nullopt;
        arguments.push_back(std::move(*value));
    }
    return arguments;
}

// A file that cannot be read or parsed gives an empty string, the same value that stands for no
// registration.
std::string agent_current(const fs::path& file) {
    std::optional<std::string> text = files::read(file);
    if (!text) return "";
    auto arguments = agent_arguments(*text);
    return arguments ? shell_line(*arguments) : "";
}

std::string agent_enable(const fs::path& file, const std::vector<std::string>& arguments,
                         const fs::path& working_directory) {
    fs::create_directories(file.parent_path());
    // The atomic write keeps a reader from meeting a half-written list.
    files::write_atomic(file, agent_plist(arguments, working_directory));
    return shell_line(arguments);
}

bool remove_file(const fs::path& file) {
    std::error_code ec;
    bool removed = fs::remove(file, ec);
    // A file that is already gone is not an error: the result is false, and switching off twice
    // works. Other failures throw IoError.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw IoError("не удалить " + files::path_text(file) + ": " + ec.message());
    return removed;
}

std::string exec_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        bool quote = argument.empty();
        // The whole argument is checked before any of it is written, because one reserved
        // character changes how the others are escaped. A path with a space is quoted, while 50%
        // becomes 50%% without quotes.
        for (char c : argument) quote = quote || is_reserved_in_exec(c);
        std::string word;
        for (char c : argument) {
            if (c == '%') {
                word += "%%";  // a field code otherwise
            } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                word += '\\';
                word += c;
            } else {
                word += c;
            }
        }
        line += quote ? "\"" + word + "\"" : word;
    }
    return line;
}

std::string desktop_entry(const std::string& exec) {
    // Values are strings of the desktop-entry format: a backslash is written twice.
    std::string escaped;
    // A second layer on top of exec_line's: a backslash in an argument is doubled there and again
    // here, so it appears four times in the file.
    for (char c : exec) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=larkway\n"
           "Comment=VPN через рабочие бесплатные узлы\n"
           "Exec=" +
           escaped +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Undoes only the outer layer, so the result compares equal to an exec_line string. The first Exec
// of the main group wins; other groups may have an Exec of their own and are passed over.
std::string entry_command(const std::string& entry_text) {
    std::string_view text = entry_text;
    bool in_main_group = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed; removing all the remaining text then ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("[")) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group || !line.starts_with("Exec=")) continue;
        std::string_view value = line.substr(5);
        std::string command;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash at the very end has nothing to escape and is kept as it is.
            if (value[i] != '\\' || i + 1 == value.size()) {
                command += value[i];
                continue;
            }
            // The string escapes of the format; any other backslash is the command's own.
            char next = value[++i];
            if (next == 's')
                command += ' ';
            else if (next == 'n')
                command += '\n';
            else if (next == 't')
                command += '\t';
            else if (next == 'r')
                command += '\r';
            else if (next == '\\')
                command += '\\';
            else {
                command += '\\';
                command += next;
            }
        }
        return command;
    }
    return "";
}

std::string entry_current(const fs::path& file) {
    std::optional<std::string> text = files::read(file);
    return text ? entry_command(*text) : "";
}

std::string entry_enable(const fs::path& file, const std::string& exec) {
    fs::create_directories(file.parent_path());
    // The file holds the escaped form, while the returned command is unescaped, just as
    // entry_current will read it.
    files::write_atomic(file, desktop_entry(exec));
    return exec;
}

// The caller says whether the separate tray program exists; the disk is not checked here. That
// program needs no "tray" word. The quotes keep a path with spaces together as one argument.
std::string windows_command(const fs::path& program, bool tray_program_beside) {
    if (tray_program_beside)
        return "\"" + files::path_text(program.parent_path() / "larkway-tray.exe") + "\" " +
               MINIMIZED;
    return "\"" + files::path_text(program) + "\" tray " + MINIMIZED;
}

}  // namespace detail
}  // namespace larkway::app::autostart

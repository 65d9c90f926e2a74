// Autostart at logon: the Linux entry for real in a private config folder, and the macOS
// agent's property list and shell line, the Windows command's quoting, with files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "core/files.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace larkway::app::autostart {
namespace {

namespace fs = std::filesystem;

// Only the letters and the punctuation of the second case pass bare. A single quote inside an
// argument closes the quoting, stands in double quotes and opens it again, so it's becomes
// 'it'"'"'s'. An empty argument has to become '' or it would vanish from the line.
TEST(AutostartShell, ArgumentsQuotedOnlyWhenNeeded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"larkway", "larkway"},
        {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
        {"/Applications/my apps/larkway", "'/Applications/my apps/larkway'"},
        {"it's", "'it'\"'\"'s'"},
        {"", "''"},
        {"привет", "'привет'"},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(detail::shell_quote(argument), quoted);
    EXPECT_EQ(detail::shell_line({"/a b/larkway", "tray", "--minimized"}),
              "'/a b/larkway' tray --minimized");
}

TEST(AutostartAgent, WrittenAndReadBackAsTheSameLine) {
    fs::path dir = test::make_temp_dir("agent");
    fs::path file = dir / "LaunchAgents" / "app.larkway.tray.plist";
    const std::vector<std::string> arguments = {"/Applications/Lark & Co <1>.app/larkway", "tray",
                                                "--minimized"};
    // A missing file gives the same empty line as the damaged ones further down.
    EXPECT_EQ(detail::agent_current(file), "");
    // Nothing has made the LaunchAgents folder yet, so agent_enable has to create it.
    std::string line = detail::agent_enable(file, arguments, "/Applications");
    EXPECT_EQ(line, "'/Applications/Lark & Co <1>.app/larkway' tray --minimized");
    EXPECT_EQ(detail::agent_current(file), line);
    std::string text = files::read(file).value();
    // The returned line holds the path's & and < as they are, but in the XML they must be escaped
    // or the file could not be parsed back.
    for (const char* part : {"<key>Label</key>\n\t<string>app.larkway.tray</string>",
                             "<key>RunAtLoad</key>\n\t<true/>", "<string>Interactive</string>",
                             "<key>WorkingDirectory</key>\n\t<string>/Applications</string>",
                             "Lark &amp; Co &lt;1&gt;.app"})
        EXPECT_NE(text.find(part), std::string::npos) << part;

    // In turn: nothing, no XML, a list without ProgramArguments, one cut off before its closing
    // tags, and an undefined entity.
    const std::vector<std::string> not_agents = {
        "", "not xml at all", "<plist><dict><key>Label</key><string>x</string></dict></plist>",
        "<plist version=\"1.0\"><dict><key>ProgramArguments</key><array><string>a</array>",
        "<plist><dict><key>ProgramArguments</key><array><string>&bogus;</string></array></dict></"
        "plist>"};
    for (const auto& bad : not_agents) {
        files::write_atomic(file, bad);
        EXPECT_EQ(detail::agent_current(file), "") << bad;
    }
    // The result says whether there was a file to remove, so the second call gives false.
    EXPECT_TRUE(detail::remove_file(file));
    EXPECT_FALSE(detail::remove_file(file));
    fs::remove_all(dir);
}

TEST(AutostartEntry, ExecQuotingSurvivesTheEntryFormat) {
    const std::vector<std::string> arguments = {"/opt/my apps/lark$way\\bin", "tray", "50%",
                                                "--minimized"};
    std::string exec = detail::exec_line(arguments);
    EXPECT_EQ(exec, R"("/opt/my apps/lark\$way\\bin" tray 50%% --minimized)");
    std::string entry = detail::desktop_entry(exec);
    EXPECT_NE(entry.find(R"(Exec="/opt/my apps/lark\\$way\\\\bin" tray 50%% --minimized)"),
              std::string::npos)
        << entry;
    EXPECT_EQ(detail::entry_command(entry), exec);
    // An Exec key counts only in the entry's own group.
    EXPECT_EQ(detail::entry_command("[Other]\nExec=x\n"), "");
}

TEST(AutostartWindows, ThePathInDoubleQuotes) {
    // With true the command names larkway-tray.exe in the same folder and needs no tray argument;
    // with false the program itself gets it.
    EXPECT_EQ(detail::windows_command("/opt/lark way/larkway.exe", true),
              "\"/opt/lark way/larkway-tray.exe\" --minimized");
    EXPECT_EQ(detail::windows_command("/opt/lark way/larkway.exe", false),
              "\"/opt/lark way/larkway.exe\" tray --minimized");
}

#if defined(__linux__)
TEST(AutostartLinux, ToggleRefreshAndAnOlderBuildsEntry) {
    fs::path config = test::make_temp_dir("xdg");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    const fs::path file = config / "autostart" / "larkway.desktop";

    EXPECT_FALSE(is_enabled());
    // A refresh must not switch autostart on for a user who has no entry.
    refresh();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(disable());

    // toggle returns the new state, not the former one.
    EXPECT_TRUE(toggle());
    EXPECT_TRUE(is_enabled());
    EXPECT_EQ(current(), tray_command());
    EXPECT_NE(tray_command().find("tray --minimized"), std::string::npos);
    EXPECT_FALSE(toggle());
    EXPECT_FALSE(fs::exists(file));

    // An entry of an older build is brought in line; one of this build is left as it is.
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of the statement, so refresh finds the whole entry on
    // disk.
    std::ofstream(file) << detail::desktop_entry("/old/place/larkway tray");
    refresh();
    EXPECT_EQ(current(), tray_command());
    // The extra line is a marker: a rewrite of the entry would lose it.
    std::ofstream(file, std::ios::app) << "# the user's own line\n";
    refresh();
    EXPECT_NE(files::read(file).value().find("# the user's own line"), std::string::npos);
    fs::remove_all(config);
}
#endif

}  // namespace
}  // namespace larkway::app::autostart

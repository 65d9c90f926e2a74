// `larkway nodes`: the built program parses subscription files and standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "sources/parsers_text.h"
#include "temp_home.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Runs the program in the test's app folder; `tail` is appended to the shell command line
// (arguments and redirections, all paths inside the temporary folder).
CliRun run_cli(const test::TempHome& home, const std::string& tail) {
    fs::path out = home.path() / "stdout.txt", err = home.path() / "stderr.txt";
    std::string cmd = "cd '" + home.path().string() + "' && '" + LARKWAY_CLI_PATH + "' nodes " +
                      tail + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    CliRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

const std::string VMESS =
    "vmess://" + sources::b64encode(R"({"ps":"vm","add":"vm.example","port":"443","id":"i",)"
                                    R"("net":"ws","path":"/v","tls":"tls"})");

const std::string PLAIN_LIST =
    "# mixed list\n"
    "vless://u@vl.example:443?security=reality&pbk=k&sid=1&type=grpc&serviceName=g#vl\n"
    "trojan://pw@tr.example:443?allowInsecure=1#tr\r\n"
    "ss://" +
    sources::b64encode("aes-256-gcm:x") + "@ss.example:8388#ss\n" +
    "hysteria2://pw@hy.example:443#hy\n" + VMESS + "\n" +
    "vless://u@broken.example\n"   // no port: skipped
    "vmess://bm90IGpzb24=\n"       // not JSON: skipped
    "tuic://u:p@tu.example:443\n"  // unknown scheme: skipped
    "=====\n<<<<<<< HEAD\n"        // no link: not counted
    "\n";

const std::string B64_LIST = sources::b64encode(
    "hy2://@h2.example:8443?obfs-password=o\n"
    "vless://u@plain.example:80#open\n"
    "ss://" +
        sources::b64encode("aes-256-gcm:x") + "@p.example:1?plugin=x\n",  // skipped
    true, false);

TEST(CliNodes, PrintsEveryNodeOfPlainAndBase64ListsAndCountsTheSkipped) {
    test::TempHome home;
    write(home.path() / "plain.txt", PLAIN_LIST);
    write(home.path() / "b64.txt", B64_LIST);
    CliRun r = run_cli(home, "plain.txt b64.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;

    std::vector<std::string> keys;
    for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "name", "protocol", "server", "port",
                                              "protection", "security", "transport", "outbound"}));
    std::vector<std::string> protocols, names;
    for (const auto& l : lines) {
        protocols.push_back(l["protocol"].get<std::string>());
        names.push_back(l["name"].get<std::string>());
        EXPECT_EQ(l["key"].get<std::string>().size(), 16u);
    }
    EXPECT_EQ(protocols, (std::vector<std::string>{"vless", "trojan", "shadowsocks", "hysteria2",
                                                   "vmess", "hysteria2", "vless"}));
    EXPECT_EQ(names[5], "h2.example:8443");
    EXPECT_EQ(lines[0]["security"], "reality");
    EXPECT_EQ(lines[0]["transport"], "grpc");
    EXPECT_EQ(lines[1]["protection"], "unverified");
    EXPECT_EQ(lines[4]["transport"], "ws");
    EXPECT_EQ(lines[6]["protection"], "none");
    EXPECT_EQ(lines[6]["outbound"]["server"], "plain.example");
    // One line per node in the spaced form, so the output stays stable for scripts.
    EXPECT_NE(r.out.find("{\"key\": \""), std::string::npos);
    EXPECT_NE(r.err.find("строк со ссылками: 11, узлов: 7, пропущено: 4"), std::string::npos)
        << r.err;
}

// Skipped links are told by reason, most frequent first, each with a few of what its links
// held; an escape in a link reaches the terminal as text.
TEST(CliNodes, GroupsSkippedLinksByReason) {
    test::TempHome home;
    write(home.path() / "list.txt",
          "vless://u@a.example:443?type=kcp\n"
          "vless://u@b.example:443?type=xhttp\n"
          "vless://u@ok.example:443?security=tls\n"
          "vless://u@c.example:443?type=kcp\n"
          "vless://u@d.example:443?type=splithttp\n"
          "vless://u@e.example:443?type=meek\n"
          "vless://u@no-port.example\n"
          "trojan://pw@no-port.example\n"
          "t\x1bx://u@h.example:1\n"
          "=====\n");
    CliRun r = run_cli(home, "list.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), 1u);
    EXPECT_NE(r.err.find("строк со ссылками: 9, узлов: 1, пропущено: 8\n"
                         "пропущено по причинам:\n"
                         "  5 — транспорт не поддерживается: kcp, xhttp, splithttp, …\n"
                         "  2 — нет порта\n"
                         "  1 — схема не поддерживается: t\\x1bx\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);

    // Nothing skipped, no reasons.
    write(home.path() / "good.txt", "trojan://pw@t.example:443\n");
    r = run_cli(home, "good.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("по причинам"), std::string::npos) << r.err;
}

TEST(CliNodes, ReadsStandardInput) {
    test::TempHome home;
    write(home.path() / "in.txt", B64_LIST);
    CliRun r = run_cli(home, "- <in.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), 2u);
    EXPECT_NE(r.err.find("узлов: 2, пропущено: 1"), std::string::npos) << r.err;
}

TEST(CliNodes, UnreadableFileIsAnErrorButOtherFilesStillCount) {
    test::TempHome home;
    write(home.path() / "plain.txt", PLAIN_LIST);
    fs::create_directory(home.path() / "folder");
    CliRun r = run_cli(home, "missing.txt plain.txt folder");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(json_lines(r.out).size(), 5u);
    EXPECT_NE(r.err.find("не прочитать missing.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("не прочитать folder"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": 2 — проверьте путь"), std::string::npos) << r.err;
}

// Input without end or with a read error is an error, never a quiet empty list.
TEST(CliNodes, EndlessOrFailingInputIsAnError) {
    test::TempHome home;
    for (const char* tail : {"/dev/zero", "- </dev/zero"}) {
        CliRun r = run_cli(home, tail);
        EXPECT_EQ(r.code, 1) << tail;
        EXPECT_NE(r.err.find("больше 64 МБ"), std::string::npos) << tail << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    CliRun r = run_cli(home, "/proc/self/mem");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("не прочитать /proc/self/mem: "), std::string::npos) << r.err;
}

// A list publisher's control characters never reach the terminal raw; the JSON still reads
// back as the name the link gave.
TEST(CliNodes, ControlCharactersInNamesAreEscaped) {
    test::TempHome home;
    write(home.path() / "evil.txt", "trojan://pw@t.example:443#%1B%5D0%3Bpwned%07%C2%9B%7F\n");
    CliRun r = run_cli(home, "evil.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\x7f"})
        EXPECT_EQ(r.out.find(raw), std::string::npos);
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["name"], "\x1b]0;pwned\x07\xc2\x9b\x7f");
}

TEST(CliNodes, NoFileIsAUsageError) {
    test::TempHome home;
    CliRun r = run_cli(home, "");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("использование: larkway nodes"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace larkway

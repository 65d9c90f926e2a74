// `larkway nodes URL…`: lists downloaded together, nodes merged, a report line per list.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json_text.h"
#include "https_server.h"
#include "temp_home.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CliNodesUrl, FetchesListsTogetherAndReportsEach) {
    test::TempHome home;
    test::HttpServer server(test::HttpServerOptions{});
    const std::string shared = "trojan://secret@shared.example:443#shared";
    server.route("/a.txt", test::HttpReply::text(shared + "\ntrojan://p@a.example:443#a\n" +
                                                 "vless://u@x.example:443?type=kcp\n"));
    server.route("/b.txt", test::HttpReply::text(shared + "\n"));
    server.route("/gone.txt", test::HttpReply::status_only(404));

    fs::path out = home.path() / "out.txt", err = home.path() / "err.txt";
    std::string cmd = std::string("'") + LARKWAY_CLI_PATH + "' nodes " + server.url("/a.txt") +
                      " " + server.url("/b.txt") + " " + server.url("/gone.txt") + " >'" +
                      out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::string stdout_text = slurp(out), stderr_text = slurp(err);

    // The node both lists publish is printed once, named as in the earlier list.
    std::istringstream lines(stdout_text);
    int count = 0;
    std::string line;
    std::string names;
    while (std::getline(lines, line)) {
        ++count;
        names += Json::parse(line)["name"].get<std::string>() + ";";
    }
    EXPECT_EQ(count, 2) << stdout_text;
    EXPECT_EQ(names, "shared;a;");
    EXPECT_NE(stderr_text.find("источник: 2 узлов из " + server.url("/a.txt")), std::string::npos)
        << stderr_text;
    EXPECT_NE(stderr_text.find("источник: 1 узлов из " + server.url("/b.txt")), std::string::npos);
    EXPECT_NE(stderr_text.find("404"), std::string::npos) << stderr_text;
    // A downloaded list's skipped links are counted and told by reason as a file's are.
    EXPECT_NE(stderr_text.find("строк со ссылками: 3, узлов: 2, пропущено: 1\n"
                               "пропущено по причинам:\n"
                               "  1 — транспорт не поддерживается: kcp\n"),
              std::string::npos)
        << stderr_text;
    // A list that could not be fetched makes the exit status say so.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace larkway

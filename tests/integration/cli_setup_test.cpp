// `larkway setup` run as a program, in an app folder of its own.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "engine/install.h"
#include "https_server.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

using test::CliRun;

CliRun run_setup(const std::string& args = "") {
    return test::run_cli(LARKWAY_CLI_PATH, "setup " + args);
}

// A path as one shell word.
std::string shell_word(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every file in bin/ with its content: the whole folder, to compare before and after.
std::map<std::string, std::string> bin_contents() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::bin_dir(), ec))
        out[e.path().filename().string()] = files::read(e.path()).value_or("(unreadable)");
    return out;
}

la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// A gzip-compressed tar holding one program in a folder, as the published archives do.
std::string tar_gz_with_program(const std::string& folder, const std::string& program) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open2(a, &out, nullptr, append_to, nullptr, nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, (folder + "/sing-box").c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(program.size()));
    archive_write_header(a, e);
    archive_write_data(a, program.data(), program.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A loopback port that refuses connections: bound (so nobody else takes it) but never listening.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

void set_endpoints(const Json& endpoints) {
    paths::ensure_dirs();
    files::write_atomic(paths::settings_file(), Json{{"endpoints", endpoints}}.dump());
}

TEST(CliSetup, UnreachableReleaseHostFailsClearlyAndWritesNoEngine) {
    test::TempHome home;
    ClosedPort closed;
    set_endpoints({{"releases", "https://127.0.0.1:" + std::to_string(closed.port())}});
    // A damaged earlier installation stays as it was: nothing replaces it half-way.
    files::write_atomic(paths::engine_file(), "old engine", 0755);

    CliRun run = run_setup();
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Скачиваю движок sing-box 1.13.19: https://127.0.0.1:" +
                              std::to_string(closed.port()) +
                              "/SagerNet/sing-box/releases/download/v1.13.19/"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Не удалось скачать движок: refused: "), std::string::npos)
        << run.output;
    // The way in that needs no release host.
    EXPECT_NE(run.output.find("скачай архив " + engine::engine_build().archive +
                              " другим путём и установи его: larkway setup --from АРХИВ"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Движок установлен"), std::string::npos) << run.output;
    EXPECT_EQ(files::read(paths::engine_file()), "old engine");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(paths::bin_dir())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "sing-box");
    }
    EXPECT_EQ(entries, 1);
}

TEST(CliSetup, ExtraArgumentsAreRefusedWithUsage) {
    test::TempHome home;
    for (const char* args :
         {"now", "--from", "--from=", "--from a b", "--to a", "--from a --from b"}) {
        SCOPED_TRACE(args);
        CliRun run = run_setup(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find("использование: larkway setup [--from АРХИВ]"), std::string::npos)
            << run.output;
    }
    EXPECT_FALSE(fs::exists(paths::engine_file()));
}

TEST(CliSetup, FromAFileThatIsNotThereSaysSoAndNamesTheArchiveNeeded) {
    test::TempHome home;
    const fs::path absent = home.path() / "нет такого.tar.gz";
    CliRun run = run_setup("--from " + shell_word(absent));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Не удалось установить движок из файла: файл " + absent.string() +
                              " не найден"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Нужен архив " + engine::engine_build().archive +
                              " из релиза v1.13.19 (github.com/SagerNet/sing-box/releases)."),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(paths::bin_dir()));
}

// Only a build configured with the test engine build accepts an archive made from the stand-in;
// the file beside the digests holds that archive.
TEST(CliSetup, InstallsTheTestEngineBuildFromAReleaseHost) {
#ifndef LARKWAY_TEST_ENGINE_BUILD
    GTEST_SKIP() << "not a test engine build";
#else
    fs::path digests = LARKWAY_TEST_ENGINE_DIGESTS;
    auto text = files::read(digests);
    if (!text) GTEST_SKIP() << "no " << digests;
    // In this build, this computer's row comes from the digests file.
    auto build = engine::engine_build();
    auto archive = files::read(digests.parent_path() / build.archive);
    ASSERT_TRUE(archive) << "the test build's archive lies beside " << digests;

    test::TempHome home;
    test::TestCa ca;
    test::HttpServer server({.tls = true, .cert = ca.issue()});
    server.route("/SagerNet/sing-box/releases/download/v1.13.19/" + build.archive,
                 test::HttpReply::text(*archive, "application/octet-stream"));
    set_endpoints(
        {{"releases", server.base_url()}, {"ca_bundle", ca.write_bundle(home.path()).string()}});

    CliRun run = run_setup();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Движок установлен: " + paths::engine_file().string()),
              std::string::npos)
        << run.output;
    EXPECT_EQ(engine::engine_path(), paths::engine_file());
    // A second run finds the verified engine and downloads nothing.
    CliRun again = run_setup();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("уже установлен и проверен"), std::string::npos) << again.output;
    EXPECT_EQ(server.requests().size(), 1u);
#endif
}

struct TestArchive {
    engine::EngineBuild build;
    std::string bytes;
};

// The stand-in's archive as a test engine build publishes it (beside its digests file);
// nothing in a build without one.
std::optional<TestArchive> test_engine_archive() {
#ifdef LARKWAY_TEST_ENGINE_BUILD
    const fs::path digests = LARKWAY_TEST_ENGINE_DIGESTS;
    engine::EngineBuild build = engine::engine_build();
    auto bytes = files::read(digests.parent_path() / build.archive);
    if (!bytes) ADD_FAILURE() << "the test build's archive lies beside " << digests;
    if (bytes) return TestArchive{build, *bytes};
#endif
    return std::nullopt;
}

// The archive copied by hand into a folder of the user's, with no route to the release host:
// installed from the file alone.
TEST(CliSetup, FromFileInstallsThePublishedArchiveWithoutAnyDownload) {
    const auto published = test_engine_archive();
    if (!published) GTEST_SKIP() << "not a test engine build";
    test::TempHome home;
    ClosedPort closed;
    set_endpoints({{"releases", "https://127.0.0.1:" + std::to_string(closed.port())}});
    const fs::path file = home.path() / "Загрузки" / "sing-box от друга.tar.gz";
    fs::create_directories(file.parent_path());
    files::write_atomic(file, published->bytes);

    CliRun run = run_setup("--from " + shell_word(file));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Устанавливаю движок sing-box 1.13.19 из файла " + file.string()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Движок установлен: " + paths::engine_file().string() +
                              "\nsing-box version 1.13.19"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Скачиваю"), std::string::npos) << run.output;
    EXPECT_EQ(engine::engine_path(), paths::engine_file());
    // The form with "=" does the same, over the verified engine.
    CliRun again = run_setup(shell_word("--from=" + file.string()));
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(engine::engine_path(), paths::engine_file());
}

// A verified file the computer cannot run (a missing system library, an antivirus block) is
// no installed engine: both ways of setup say so with the engine's own error and fail.
TEST(CliSetup, AnEngineThatCannotStartIsNotReportedInstalled) {
    const auto published = test_engine_archive();
    if (!published) GTEST_SKIP() << "not a test engine build";
    test::TempHome home;
    ClosedPort closed;
    set_endpoints({{"releases", "https://127.0.0.1:" + std::to_string(closed.port())}});
    const fs::path file = home.path() / "sing-box.tar.gz";
    files::write_atomic(file, published->bytes);
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");

    for (const std::string& args : {"--from " + shell_word(file), std::string()}) {
        SCOPED_TRACE(args);
        CliRun run = run_setup(args);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("не запускается: завершился с кодом 2: fatal error: "
                                  "bcryptprimitives.dll not found"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Движок установлен"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("уже установлен и проверен:"), std::string::npos) << run.output;
    }
}

struct Tampered {
    const char* what;
    std::function<std::string(const std::string& archive)> bytes;
};

// Copies of the archive that are not it: each refused with the same text, bin/ left exactly as
// it was (an earlier damaged engine stays; nothing half-written appears beside it).
TEST(CliSetup, FromFileRefusesTamperedCopiesAndLeavesBinAsItWas) {
    const auto published = test_engine_archive();
    if (!published) GTEST_SKIP() << "not a test engine build";
    const engine::EngineBuild& build = published->build;
    const std::string program =
        engine::detail::extract_program(build.archive, published->bytes, "sing-box");
    const std::vector<Tampered> cases = {
        {"one byte changed",
         [](const std::string& a) {
             std::string s = a;
             s[s.size() / 2] ^= 0x01;
             return s;
         }},
        {"truncated", [](const std::string& a) { return a.substr(0, a.size() / 2); }},
        {"another archive",
         [](const std::string&) { return tar_gz_with_program("sing-box-1.13.19", "#!/bin/sh\n"); }},
        {"the same program repacked",
         [&](const std::string&) { return tar_gz_with_program("sing-box", program); }},
    };
    test::TempHome home;
    paths::ensure_dirs();
    files::write_atomic(paths::engine_file(), "old engine", 0755);
    const auto before = bin_contents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = home.path() / build.archive;
        files::write_atomic(file, c.bytes(published->bytes));
        CliRun run = run_setup("--from " + shell_word(file));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("Не удалось установить движок из файла: файл не совпадает с "
                                  "опубликованным архивом " +
                                  build.archive + " (другая сумма SHA-256)"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Движок установлен"), std::string::npos) << run.output;
        EXPECT_EQ(bin_contents(), before);
    }
}

}  // namespace
}  // namespace larkway

// The diagnostic report: its blocks and formats, the profile table, and no secret in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/report.h"
#include "app_setup.h"
#include "cli_runner.h"
#include "connection/second_hop.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace larkway::app::report {
namespace {

namespace fs = std::filesystem;
namespace profile = probing::profile;

// Gives a plain yes or no, so a failed check prints only true or false; that is why several calls
// stream the whole text after the macro.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ReportProfile, RowsAndBlocks) {
    // The name is padded to its column, the first number is right-aligned and the second
    // left-aligned, so rows line up under each other. A name wider than its column pushes the rest
    // to the right and is not cut.
    EXPECT_EQ(detail::profile_row({"vless", 12, 40, 0.3}), "  vless            12 / 40     30%");
    EXPECT_EQ(detail::profile_row({"a-very-long-transport", 1, 5, 0.2}),
              "  a-very-long-transport    1 / 5      20%");

    profile::Profile empty;
    EXPECT_EQ(detail::profile_block(empty), "(статистики пока нет)");

    // A profile with data whose only value has 4 tries yields an empty block, not the placeholder
    // that a profile without counters gets.
    profile::Profile few;
    few.counter("protocol") = {{"vless", {1, 4}}};
    EXPECT_EQ(detail::profile_block(few), "");

    // Twenty values share the total 40, so only the rate i/40 can order them: p19 (19/40) comes
    // first and p8 is the twelfth.
    profile::Profile many;
    for (int i = 0; i < 20; ++i)
        many.counter("protocol").push_back({"p" + std::to_string(i), {i, 40}});
    many.counter("port") = {{"443", {10, 20}}};
    std::string block = detail::profile_block(many);
    // Searching backwards from position 0 can only match at the very start, so this checks a
    // prefix.
    EXPECT_EQ(block.rfind("протоколы:\n  p19 ", 0), 0u) << block;
    EXPECT_FALSE(has(block, "  p7 "));  // the 13th row and on are left out
    EXPECT_TRUE(has(block, "  p8 "));
    EXPECT_TRUE(has(block, "\nпорты:\n  443              10 / 20     50%")) << block;
    // A dimension with no counters gets no heading at all.
    EXPECT_FALSE(has(block, "шифрование"));
}

TEST(ReportSecrets, MaskedWhereverTheyStand) {
    const std::string text =
        "engine said {\"uuid\": \"b831381d-6324-4d53-ad4f-8cda48b30811\", \"password\": "
        "\"hunter2\"}\n"
        "link trojan://sim-secret@1.2.3.4:443#name and vmess://eyJ2IjoiMiJ9 done\n"
        "key AAAAprivatekeyAAAA in a line\n";
    // The key in the third line of the text has no field name or link around it, so only its
    // presence in the list of known values gets it hidden.
    std::string out = detail::masked(text, {"AAAAprivatekeyAAAA", ""});
    for (const char* secret : {"b831381d", "hunter2", "sim-secret", "eyJ2IjoiMiJ9", "privatekey"})
        EXPECT_FALSE(has(out, secret)) << secret << "\n" << out;
    // Only the value goes: the field name, the link's scheme and the name after # stay, so a
    // reader still sees what stood there.
    EXPECT_TRUE(has(out, "\"password\": \"***\"")) << out;
    EXPECT_TRUE(has(out, "trojan://***#name")) << out;

    // One very long line (a link, a field) is masked like a short one, without running out of
    // stack.
    std::string long_line = "x TROJAN://" + std::string(300000, 'a') + " \"token\": \"" +
                            std::string(300000, 'b') + "\" y";
    // The scheme is recognised in capitals and kept as written. The link ends at the first space,
    // so the field after it is masked on its own and the closing y survives.
    EXPECT_EQ(detail::masked(long_line, {}), "x TROJAN://*** \"token\": \"***\" y");
}

// Secrets in the other forms they are written in, and addresses: each case's secret is gone and
// what stays is exactly as shown.
TEST(ReportSecrets, KeyValueFormsAddressesAndTheHomeFolder) {
    const std::string home = files::path_text(paths::home_dir());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"password=hunter2&x=1", "password=***&x=1"},
        {"cmd --token=abc123 next", "cmd --token=*** next"},
        {"Password: hunter2", "Password: ***"},
        {"password: \"two words\"", "password: \"***\""},
        {R"(error: {\"password\":\"hunter2\",\"uuid\": \"x\"})",
         R"(error: {\"password\":\"***\",\"uuid\": \"***\"})"},
        {R"({"short_id": "0123abcd"})", R"({"short_id": "***"})"},
        {"reality sid=0123abcd pbk=public", "reality sid=*** pbk=public"},
        {"passwords=many and mypassword=x", "passwords=many and mypassword=x"},
        {"source https://user:pass@lists.example:8443/sub?token=t0k#frag ok",
         "source https://lists.example ok"},
        {"(http://raw.example/path/list.txt)", "(http://raw.example)"},
        {"at " + home + "/.local/share/larkway/run", "at ~/.local/share/larkway/run"},
        {"at " + home + "-old/x", "at " + home + "-old/x"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(detail::masked(text, {}), shown) << text;
}

TEST(Report, EveryBlockInOrderWithoutSecrets) {
    test::TempHome home;
    // A second hop and the extension's code on this computer, and a log line with a link.
    connection::second_hop::Profile hop;
    hop.kind = "import";
    hop.label = "x.conf";
    hop.private_key = "cHJpdmF0ZS1rZXktb2YtdGhpcy1jb21wdXRlcg==";
    hop.addresses = {"10.0.0.2/32"};
    hop.peer_public_key = "cHVi";
    hop.peer_host = "vpn.example";
    hop.peer_port = 51820;
    connection::second_hop::save(hop);
    paths::ensure_dirs();
    files::write_atomic(paths::extension_token_file(), "extension-code-123456\n");
    logs::get("test").info("узел trojan://node-password@5.6.7.8:443 и код extension-code-123456");
    // A private subscription: its token and account stay out of the report.
    files::write_atomic(paths::sources_file(),
                        "https://ann:secret-pass@lists.example/sub?token=SECRET-TOKEN\n");

    fs::path path = build();
    EXPECT_EQ(path, paths::report_file());
    std::string text = files::read(path).value();
    EXPECT_EQ(text.rfind(std::string(70, '=') + "\nlarkway ", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    const std::vector<std::string> in_order = {
        "   собран в .exe: нет\nдата отчёта: ",
        "\nWindows: ",
        "\nправа администратора: ",
        "\n\nдвижок: НЕ УСТАНОВЛЕН\nузлы: живых 0 из 0, проверено никогда\n",
        "подключение: нет   режим: -   порт: -\nзависший системный прокси: нет\nсертификаты: ",
        "\n\n--- настройки ---\n{\n  \"mode\": ",
        "\n\n--- источники ---\n",
        "\n\n--- что выживает на этой сети ---\n(статистики пока нет)",
        "\n\n--- лог larkway (конец) ---\n",
        "\n\n--- лог sing-box (конец) ---\n"};
    std::size_t at = 0;
    for (const auto& part : in_order) {
        std::size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << text;
        if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_FALSE(has(text, "--- падение трея ---"));
    for (const char* secret : {"cHJpdmF0ZS1rZXktb2YtdGhpcy1jb21wdXRlcg==", "extension-code-123456",
                               "node-password", "SECRET-TOKEN", "secret-pass"})
        EXPECT_FALSE(has(text, secret)) << secret;
    EXPECT_TRUE(has(text, "--- источники ---\nhttps://lists.example (№1)\n")) << text;

    std::ofstream(paths::tray_error_file()) << "Traceback: the tray fell\n";
    test::CliRun run = test::run_cli(LARKWAY_CLI_PATH, "report");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Отчёт собран: larkway-report.txt — открываю папку\nПапка: " +
                                    files::path_text(paths::app_dir())))
        << run.output;
    EXPECT_TRUE(
        has(files::read(path).value(), "\n\n--- падение трея ---\nTraceback: the tray fell"));
}

// What the engine printed when it last failed to start, and an engine that cannot run at all,
// are in the report: the user is sent there for the details.
TEST(Report, TheEnginesStartErrorsAreShown) {
    test::TempHome home;
    test::install_engine();
    paths::ensure_dirs();
    std::string text = files::read(build()).value();
    EXPECT_TRUE(has(text, "\nдвижок: sing-box version 1.13.19\n")) << text;
    EXPECT_FALSE(has(text, "--- sing-box при последнем запуске ---"));

    std::ofstream(paths::engine_error_file())
        << "FATAL[0000] start service: start inbound/mixed[in]: listen tcp 127.0.0.1:12080: bind: "
           "address already in use\n";
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    text = files::read(build()).value();
    EXPECT_TRUE(has(text,
                    "\nдвижок: НЕ ЗАПУСКАЕТСЯ: завершился с кодом 2: fatal error: "
                    "bcryptprimitives.dll not found\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "\n\n--- sing-box при последнем запуске ---\nFATAL[0000] start "
                    "service: start inbound/mixed[in]: listen tcp 127.0.0.1:12080: bind: "
                    "address already in use"))
        << text;
}

}  // namespace
}  // namespace larkway::app::report

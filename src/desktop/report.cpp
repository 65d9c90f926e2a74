/*
 * Gathers a plain-text diagnostic report and writes it to the report file. build collects lines
 * section by section: program and system, engine, cached results, connection, settings, sources,
 * statistics and the ends of the logs. The helpers each supply one line or block and put a
 * placeholder where there is nothing to show. The joined text then passes through detail::masked
 * as a whole, so a new section is masked too as long as it is added to lines before that step.
 */
#include "desktop/report.h"

#include <cmath>
#include <cstdio>
#include <regex>

#include "connection/connector.h"
#include "connection/second_hop.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "desktop/admin.h"
#include "engine/install.h"
#include "sources/fetchers.h"
#include "sources/net.h"
#include "testing/pipeline.h"

namespace larkway::desktop::report {
namespace {

namespace fs = std::filesystem;

// Limits on what the report takes from the ends of the logs; the tray's error file shares the
// engine's limit.
constexpr int APP_LOG_LINES = 300;
constexpr int ENGINE_LOG_LINES = 60;
constexpr std::size_t ROWS_PER_KIND = 12;

// The first of each pair is the key that testing::profile::summary is asked for, the second the
// heading printed. The order here is the order in the report.
const char* const KIND_TITLES[][2] = {
    {"protocol", "протоколы"}, {"security", "шифрование"}, {"transport", "транспорт"}, {"port", "порты"}};

std::string yes_no(bool value) {
    return value ? "True" : "False";
}

// A missing or refused engine must not stop the report, so the exception becomes a line of its
// own.
std::string engine_line() {
    try {
        return engine::engine_version(engine::engine_path());
    } catch (const std::exception&) {
        // Missing, or not the verified build.
        return "НЕ УСТАНОВЛЕН";
    }
}

std::string cache_line() {
    state::LoadedResults cache = state::load_results();
    std::size_t alive = 0;
    for (const Result& r : cache.results) alive += r.alive ? 1 : 0;
    std::string age = "никогда";
    // A time of zero or less counts as never saved. Otherwise the age is rounded to whole minutes:
    // 150 s is 2.5 min and is shown as 3.
    if (cache.saved_at > 0) {
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%.0f", std::round((unix_time() - cache.saved_at) / 60.0));
        age = std::string(minutes) + " мин назад";
    }
    return "узлы: живых " + std::to_string(alive) + " из " + std::to_string(cache.results.size()) +
           ", проверено " + age;
}

// A missing key and a null both read as "-"; a string is shown without its JSON quotes, other
// values as JSON.
std::string field_text(const Json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end() || it->is_null()) return "-";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// What must never be written out: the extension's code and the second hop's keys.
std::vector<std::string> secrets() {
    std::vector<std::string> out;
    // Trimmed, because a line break kept from the file would stop the code from matching where it
    // appears within a line.
    if (auto token = files::read(paths::extension_token_file()))
        out.emplace_back(text::trim(*token));
    if (auto profile = connection::second_hop::load()) {
        out.push_back(profile->private_key);
        out.push_back(profile->pre_shared_key);
    }
    return out;
}

}  // namespace

std::string detail::profile_row(const testing::profile::SummaryRow& row) {
    char line[160];
    // The rate is a fraction, shown as a percentage: 12 alive of 48 at rate 0.25 reads "12 / 48"
    // and "25%". The fixed widths line the rows up under each other.
    std::snprintf(line, sizeof line, "  %-14s %4lld / %-5lld %3.0f%%", row.key.c_str(),
                  static_cast<long long>(row.alive), static_cast<long long>(row.tested),
                  row.rate * 100.0);
    // A key longer than the column is not cut (snprintf only pads).
    return line;
}

std::string detail::profile_block(const testing::profile::Profile& profile) {
    // Without any protocol counts the whole block is replaced by the placeholder, whatever the
    // other kinds hold.
    if (profile.counter("protocol").empty()) return "(статистики пока нет)";
    std::string block;
    for (const auto& [kind, title] : KIND_TITLES) {
        std::vector<testing::profile::SummaryRow> rows = testing::profile::summary(profile, kind, 5);
        // A kind without rows gets no heading, and the line break below is added only between
        // blocks.
        if (rows.empty()) continue;
        if (!block.empty()) block += "\n";
        block += std::string(title) + ":";
        for (std::size_t i = 0; i < rows.size() && i < ROWS_PER_KIND; ++i)
            block += "\n" + profile_row(rows[i]);
    }
    return block;
}

// Works in two passes: first the known secrets by exact match, wherever they stand, then patterns
// for secrets not known by value, such as those in settings, source lines or logs.
std::string detail::masked(const std::string& text, const std::vector<std::string>& secrets) {
    std::string out = text;
    for (const std::string& secret : secrets) {
        // An empty secret would match at every position, and a very short one would blot out
        // ordinary text.
        if (secret.size() < 4) continue;
        // The search resumes after the three asterisks just written, so the replacement itself is
        // not searched again.
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    // The key and both quotes are captured and put back, so "uuid": "abc" becomes "uuid": "***"
    // and the JSON keeps its form.
    static const std::regex fields(
        R"re(("(?:password|uuid|private_key|pre_shared_key|token)"\s*:\s*")[^"]*("))re");
    static const std::regex links(R"re(\b(vmess|vless|trojan|ss|hysteria2|hy2|tuic)://[^\s#"]*)re",
                                  std::regex::icase);
    // Also catches identifiers that stand outside a named field or a link, for example in a log
    // line.
    static const std::regex uuids(
        R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
    out = std::regex_replace(out, fields, "$1***$2");
    out = std::regex_replace(out, links, "$1://***");
    out = std::regex_replace(out, uuids, "***");
    return out;
}

fs::path build() {
    // Comes first, since the report is written into one of the program's folders at the end.
    paths::ensure_dirs();
    std::vector<std::string> lines;
    lines.push_back(std::string(70, '='));
    lines.push_back(std::string("larkway ") + osinfo::VERSION + "   собран в .exe: " +
                    yes_no(osinfo::packaged()));
    std::tm now = local_time(static_cast<std::time_t>(unix_time()));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now);
    lines.push_back(std::string("дата отчёта: ") + stamp);
    lines.push_back("Windows: " + osinfo::description());
    lines.push_back("права администратора: " + yes_no(admin::is_admin()));
    lines.push_back("");
    lines.push_back("движок: " + engine_line());
    lines.push_back(cache_line());

    connection::Connector connector;
    Json status = connector.status();
    lines.push_back(std::string("подключение: ") + (status.value("running", false) == true ? "ДА" : "нет") +
                    "   режим: " + field_text(status, "mode") + "   порт: " + field_text(status, "port"));
    // If the system proxy cannot be read, this stays empty and the report says "нет", the same as
    // when no proxy was left behind; only the log tells the two apart.
    std::optional<int> orphan;
    try {
        orphan = connector.orphaned_proxy_port();
    } catch (const std::exception& e) {
        logs::get("report").warning("системный прокси не прочитан: " + error_text(e));
    }
    lines.push_back("зависший системный прокси: " + (orphan ? std::to_string(*orphan) : std::string("нет")));
    lines.push_back("сертификаты: " + files::path_text(net::ca_bundle_path()));
    lines.push_back("");
    lines.push_back("--- настройки ---");
    lines.push_back(json_text::indented(state::load_settings(), 2));
    lines.push_back("");
    lines.push_back("--- источники ---");
    for (const std::string& url : sources::load_sources(paths::sources_file(), testing::default_sources()))
        lines.push_back(url);
    lines.push_back("");
    lines.push_back("--- что выживает на этой сети ---");
    lines.push_back(detail::profile_block(testing::profile::load()));
    lines.push_back("");
    lines.push_back("--- лог larkway (конец) ---");
    lines.push_back(logs::tail(paths::log_file(), APP_LOG_LINES));
    lines.push_back("");
    lines.push_back("--- лог sing-box (конец) ---");
    lines.push_back(logs::tail(paths::engine_log_file(), ENGINE_LOG_LINES));
    // With an error code the check does not throw: a file that cannot be examined just leaves the
    // section out.
    std::error_code ec;
    if (fs::exists(paths::tray_error_file(), ec)) {
        lines.push_back("");
        lines.push_back("--- падение трея ---");
        lines.push_back(logs::tail(paths::tray_error_file(), ENGINE_LOG_LINES));
    }

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    // Masking is the last step before writing, on the complete text, so nothing reaches the disk
    // from here unmasked by it. The atomic write replaces an earlier report whole.
    files::write_atomic(paths::report_file(), detail::masked(text, secrets()));
    return paths::report_file();
}

}  // namespace larkway::desktop::report

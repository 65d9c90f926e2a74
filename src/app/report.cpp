#include "app/report.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "connection/connector.h"
#include "connection/second_hop.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/rights.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/install.h"
#include "sources/fetchers.h"
#include "sources/net.h"
#include "testing/pipeline.h"

namespace larkway::app::report {
namespace {

namespace fs = std::filesystem;

constexpr int APP_LOG_LINES = 300;
constexpr int ENGINE_LOG_LINES = 60;
constexpr std::size_t ROWS_PER_KIND = 12;

const char* const KIND_TITLES[][2] = {{"protocol", "протоколы"},
                                      {"security", "шифрование"},
                                      {"transport", "транспорт"},
                                      {"port", "порты"}};

std::string engine_line() {
    try {
        const fs::path exe = engine::engine_path();
        // A verified file the computer cannot run says so, in the engine's own words.
        if (std::optional<std::string> problem = engine::engine_start_problem(exe))
            return "НЕ ЗАПУСКАЕТСЯ: " + *problem;
        return engine::engine_version(exe);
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
    if (cache.saved_at > 0) {
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%.0f",
                      std::round((unix_time() - cache.saved_at) / 60.0));
        age = std::string(minutes) + " мин назад";
    }
    return "узлы: живых " + std::to_string(alive) + " из " + std::to_string(cache.results.size()) +
           ", проверено " + age;
}

std::string field_text(const Json& status, const char* key) {
    auto it = status.find(key);
    if (it == status.end() || it->is_null()) return "-";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// What must never be written out: the extension's code and the second hop's keys.
std::vector<std::string> secrets() {
    std::vector<std::string> out;
    if (auto token = files::read(paths::extension_token_file()))
        out.emplace_back(text::trim(*token));
    if (auto profile = connection::second_hop::load()) {
        out.push_back(profile->private_key);
        out.push_back(profile->pre_shared_key);
    }
    return out;
}

// The masks walk the text once each, by hand: a regular-expression engine that recurses per
// character would overflow the stack on one long line of a log.
bool is_space_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "password": "…", and the same for the other secret fields: the value becomes ***.
std::string mask_fields(const std::string& text) {
    static const char* const KEYS[] = {"password", "uuid", "private_key", "pre_shared_key",
                                       "token"};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool masked_here = false;
        if (text[i] == '"') {
            for (const char* key : KEYS) {
                const std::string quoted = std::string("\"") + key + "\"";
                if (text.compare(i, quoted.size(), quoted) != 0) continue;
                std::size_t j = i + quoted.size();
                while (j < text.size() && is_space_char(text[j])) ++j;
                if (j >= text.size() || text[j] != ':') break;
                ++j;
                while (j < text.size() && is_space_char(text[j])) ++j;
                if (j >= text.size() || text[j] != '"') break;
                std::size_t close = text.find('"', j + 1);
                if (close == std::string::npos) break;
                out.append(text, i, j + 1 - i);
                out += "***\"";
                i = close + 1;
                masked_here = true;
                break;
            }
        }
        if (!masked_here) out += text[i++];
    }
    return out;
}

// scheme://… of a share link up to white space, "#" or a quote becomes scheme://***.
std::string mask_links(const std::string& text) {
    static const char* const SCHEMES[] = {"vmess",     "vless", "trojan", "ss",
                                          "hysteria2", "hy2",   "tuic"};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool masked_here = false;
        if ((i == 0 || !is_word_char(text[i - 1])) &&
            std::isalpha(static_cast<unsigned char>(text[i]))) {
            for (const char* scheme : SCHEMES) {
                const std::size_t n = std::char_traits<char>::length(scheme);
                if (i + n + 3 > text.size() || text.compare(i + n, 3, "://") != 0) continue;
                if (text::lower(std::string_view(text).substr(i, n)) != scheme) continue;
                out.append(text, i, n + 3);
                out += "***";
                std::size_t j = i + n + 3;
                while (j < text.size() && !is_space_char(text[j]) && text[j] != '#' &&
                       text[j] != '"')
                    ++j;
                i = j;
                masked_here = true;
                break;
            }
        }
        if (!masked_here) out += text[i++];
    }
    return out;
}

// Every UUID (8-4-4-4-12 hexadecimal digits) becomes ***.
std::string mask_uuids(const std::string& text) {
    static const int GROUPS[] = {8, 4, 4, 4, 12};
    auto uuid_at = [&](std::size_t at) {
        std::size_t j = at;
        for (int g = 0; g < 5; ++g) {
            if (g > 0) {
                if (j >= text.size() || text[j] != '-') return false;
                ++j;
            }
            for (int k = 0; k < GROUPS[g]; ++k, ++j)
                if (j >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[j])))
                    return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) && uuid_at(i)) {
            out += "***";
            i += 36;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string detail::profile_row(const testing::profile::SummaryRow& row) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-14s %4lld / %-5lld %3.0f%%", row.key.c_str(),
                  static_cast<long long>(row.alive), static_cast<long long>(row.tested),
                  row.rate * 100.0);
    // A key longer than the column is not cut (snprintf only pads).
    return line;
}

std::string detail::profile_block(const testing::profile::Profile& profile) {
    if (profile.counter("protocol").empty()) return "(статистики пока нет)";
    std::string block;
    for (const auto& [kind, title] : KIND_TITLES) {
        std::vector<testing::profile::SummaryRow> rows =
            testing::profile::summary(profile, kind, 5);
        if (rows.empty()) continue;
        if (!block.empty()) block += "\n";
        block += std::string(title) + ":";
        for (std::size_t i = 0; i < rows.size() && i < ROWS_PER_KIND; ++i)
            block += "\n" + profile_row(rows[i]);
    }
    return block;
}

std::string detail::masked(const std::string& text, const std::vector<std::string>& secrets) {
    std::string out = text;
    for (const std::string& secret : secrets) {
        if (secret.size() < 4) continue;
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    out = mask_fields(out);
    out = mask_links(out);
    out = mask_uuids(out);
    return out;
}

fs::path build() {
    paths::ensure_dirs();
    std::vector<std::string> lines;
    lines.push_back(std::string(70, '='));
    lines.push_back(std::string("larkway ") + osinfo::VERSION +
                    "   собран в .exe: " + text::yes_no(osinfo::packaged()));
    std::tm now = local_time(static_cast<std::time_t>(unix_time()));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now);
    lines.push_back(std::string("дата отчёта: ") + stamp);
    lines.push_back("Windows: " + osinfo::description());
    lines.push_back("права администратора: " + text::yes_no(rights::is_admin()));
    lines.push_back("");
    lines.push_back("движок: " + engine_line());
    lines.push_back(cache_line());

    connection::Connector connector;
    Json status = connector.status().to_json();
    lines.push_back(
        std::string("подключение: ") + (status.value("running", false) == true ? "ДА" : "нет") +
        "   режим: " + field_text(status, "mode") + "   порт: " + field_text(status, "port"));
    std::optional<int> orphan;
    try {
        orphan = connector.orphaned_proxy_port();
    } catch (const std::exception& e) {
        logs::get("report").warning("системный прокси не прочитан: " + error_text(e));
    }
    lines.push_back("зависший системный прокси: " +
                    (orphan ? std::to_string(*orphan) : std::string("нет")));
    lines.push_back("сертификаты: " + files::path_text(net::ca_bundle_path()));
    lines.push_back("");
    lines.push_back("--- настройки ---");
    lines.push_back(json_text::indented(state::load_settings(), 2));
    lines.push_back("");
    lines.push_back("--- источники ---");
    for (const std::string& url :
         sources::load_sources(paths::sources_file(), testing::default_sources()))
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
    std::error_code ec;
    // What the engine printed before its own log opened (a refused document, a taken port).
    if (fs::file_size(paths::engine_error_file(), ec) > 0 && !ec) {
        lines.push_back("");
        lines.push_back("--- sing-box при последнем запуске ---");
        lines.push_back(logs::tail(paths::engine_error_file(), ENGINE_LOG_LINES));
    }
    if (fs::exists(paths::tray_error_file(), ec)) {
        lines.push_back("");
        lines.push_back("--- падение трея ---");
        lines.push_back(logs::tail(paths::tray_error_file(), ENGINE_LOG_LINES));
    }

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    files::write_atomic(paths::report_file(), detail::masked(text, secrets()));
    return paths::report_file();
}

}  // namespace larkway::app::report

#include "app/report.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "net/net.h"
#include "probing/pipeline.h"
#include "sources/fetchers.h"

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

// The names of secret fields, in any case: a node's password and UUID, WireGuard's keys,
// tokens, REALITY's short ID (sid in a link).
constexpr const char* SECRET_KEYS[] = {"password",       "passwd", "uuid",     "private_key",
                                       "pre_shared_key", "token",  "short_id", "sid",
                                       "secret",         "psk"};

// The secret key name that starts at `at` as a whole word, and its length; 0 for none.
std::size_t secret_key_at(const std::string& text, std::size_t at) {
    if (at > 0 && is_word_char(text[at - 1])) return 0;
    for (const char* key : SECRET_KEYS) {
        const std::size_t n = std::char_traits<char>::length(key);
        if (at + n > text.size()) continue;
        if (text::lower(std::string_view(text).substr(at, n)) != key) continue;
        if (at + n < text.size() && is_word_char(text[at + n])) continue;
        return n;
    }
    return 0;
}

std::size_t skip_spaces(const std::string& text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The value of a secret field becomes ***, in each of the forms it is written in:
//   "password": "…"        JSON
//   \"password\": \"…\"    JSON inside a JSON string (an engine's error, a log line)
//   password=…  sid=…      a query, a command line, a key file
//   password: …            YAML, a header, free text
// An unquoted value ends at white space or at & ; , " ' ) ] }.
std::string mask_fields(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The quotes around the name: none, " or \".
        std::string quote;
        std::size_t name = i;
        if (text.compare(i, 2, "\\\"") == 0) {
            quote = "\\\"";
            name = i + 2;
        } else if (text[i] == '"') {
            quote = "\"";
            name = i + 1;
        }
        const std::size_t n = name < text.size() ? secret_key_at(text, name) : 0;
        std::size_t j = name + n;
        bool masked_here = false;
        if (n > 0 && text.compare(j, quote.size(), quote) == 0) {
            j = skip_spaces(text, j + quote.size());
            const bool separator =
                j < text.size() && (text[j] == ':' || (quote.empty() && text[j] == '='));
            if (separator) {
                const std::size_t value = skip_spaces(text, j + 1);
                std::size_t end = std::string::npos;
                std::size_t start = value;
                std::string closing;
                if (!quote.empty() || text.compare(value, 1, "\"") == 0) {
                    closing = quote.empty() ? "\"" : quote;
                    if (text.compare(value, closing.size(), closing) == 0) {
                        start = value + closing.size();
                        end = text.find(closing, start);
                    }
                } else {
                    end = value;
                    while (end < text.size() && !is_space_char(text[end]) &&
                           std::string_view("&;,\"')]}").find(text[end]) == std::string_view::npos)
                        ++end;
                }
                if (end != std::string::npos && end > start) {
                    out.append(text, i, start - i);
                    out += "***";
                    i = end;
                    masked_here = true;
                }
            }
        }
        if (!masked_here) out += text[i++];
    }
    return out;
}

// A web address (a subscription's, with its token or user:password@) shows its scheme and
// host only.
std::string mask_web_urls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = 0;
        if ((i == 0 || !is_word_char(text[i - 1])) && (text[i] == 'h' || text[i] == 'H')) {
            for (const char* scheme : {"https://", "http://"})
                if (text::lower(std::string_view(text).substr(i, std::strlen(scheme))) == scheme)
                    n = std::strlen(scheme);
        }
        if (n == 0) {
            out += text[i++];
            continue;
        }
        std::size_t end = i + n;
        while (end < text.size() && !is_space_char(text[end]) &&
               std::string_view("\"'<>").find(text[end]) == std::string_view::npos)
            ++end;
        // An address in brackets: the closing one is the text's, not the address's.
        const std::string_view url = std::string_view(text).substr(i, end - i);
        if (url.ends_with(')') && url.find('(') == std::string_view::npos) --end;
        out += text::url_origin(std::string_view(text).substr(i, end - i));
        i = end;
    }
    return out;
}

// The user's home folder (in a path, a log line) becomes ~.
std::string mask_home(const std::string& text) {
    const std::string home = files::path_text(paths::home_dir());
    if (home.size() < 2) return text;
    std::string out;
    std::size_t i = 0;
    for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, i)) {
        const std::size_t after = at + home.size();
        // Not a longer name that starts alike (/home/ann-old, /home/anna).
        const bool whole = after == text.size() ||
                           (!is_word_char(text[after]) && text[after] != '-' && text[after] != '.');
        out.append(text, i, at - i);
        out += whole ? std::string("~") : home;
        i = after;
    }
    out.append(text, i);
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

std::string detail::profile_row(const probing::profile::SummaryRow& row) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-14s %4lld / %-5lld %3.0f%%", row.key.c_str(),
                  static_cast<long long>(row.alive), static_cast<long long>(row.tested),
                  row.rate * 100.0);
    // A key longer than the column is not cut (snprintf only pads).
    return line;
}

std::string detail::profile_block(const probing::profile::Profile& profile) {
    if (profile.counter("protocol").empty()) return "(статистики пока нет)";
    std::string block;
    for (const auto& [kind, title] : KIND_TITLES) {
        std::vector<probing::profile::SummaryRow> rows =
            probing::profile::summary(profile, kind, 5);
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
    out = mask_web_urls(out);
    out = mask_uuids(out);
    out = mask_home(out);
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
    const std::vector<std::string> urls =
        sources::load_sources(paths::sources_file(), probing::default_sources());
    for (std::size_t i = 0; i < urls.size(); ++i)
        lines.push_back(probing::source_label(urls[i], i + 1));
    lines.push_back("");
    lines.push_back("--- что выживает на этой сети ---");
    lines.push_back(detail::profile_block(probing::profile::load()));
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

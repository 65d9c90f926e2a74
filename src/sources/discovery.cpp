#include "sources/discovery.h"
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "net/endpoints.h"
#include "net/net.h"

namespace larkway::sources {

const std::vector<std::string> SEARCH_QUERIES = {
    "v2ray config",
    "vless subscription",
    "topic:v2ray-config",
    "free proxy configs vless",
    "shadowsocks subscription",
    "vpn configs russia",
};

// The position is the score: with 14 entries, "all" gives 14 and "base64" gives 1. Inserting or
// moving an entry changes which files win.
const std::vector<std::string> NAME_HINTS = {
    "all", "mix",      "sub",     "config", "vless", "vmess", "trojan",
    "ss",  "hysteria", "reality", "node",   "proxy", "v2ray", "base64",
};

const std::vector<std::string> TEXT_SUFFIXES = {"", ".sub", ".txt", ".conf", ".list"};

// Matches whole folder names with an optional plural "s": "Tests/a.txt" is skipped, but
// "contest/a.txt" and a file called "archive.txt" are not, because the name must start the path or
// follow a slash and must end with one.
const std::regex SKIP_DIRS(R"((^|/)(archive|history|old|backup|\.github|docs?|assets|test)s?/)",
                           std::regex::ECMAScript | std::regex::icase);

namespace {

using detail::Repo;

std::string ascii_lower(std::string s) {
    // Touches A to Z only, whatever the locale, so the bytes of UTF-8 text pass through unchanged.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_alnum(unsigned char c) {
    // Spelled out because std::isalnum depends on the locale and could let bytes above 127 into a
    // URL unencoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void put_hex(std::string& out, unsigned char c) {
    static const char HEX[] = "0123456789ABCDEF";
    // High four bits first: 0xE9 gives "%E9". The unsigned parameter matters, as a negative char
    // would index outside HEX.
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

// application/x-www-form-urlencoded: a space becomes "+", everything but letters, digits
// and "-._~" is percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        // Going over pointers lets name and value share one encoder, and comparing the pointer
        // tells when the "=" is due: {"q", "a b"} and {"sort", "x"} give "q=a+b&sort=x".
        for (const std::string* part : {&name, &value}) {
            for (unsigned char c : *part) {
                if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
                    out += static_cast<char>(c);
                else if (c == ' ')
                    out += '+';
                else
                    put_hex(out, c);
            }
            if (part == &name) out += '=';
        }
    }
    return out;
}

// Repository names, branches and file paths come from outside: anything that could end the
// path early ("?", "#"), break the URL (spaces, controls) or read as an escape ("%") is
// percent-encoded, so a file named "sub #1.txt" still gives a URL that fetches that file.
std::string path_encode(const std::string& text) {
    // "/" is kept so that folders stay folders. "%" is absent, so a name that already holds "%20"
    // becomes "%2520" and still means the literal text.
    static const std::string KEEP = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (unsigned char c : text) {
        if (is_alnum(c) || KEEP.find(static_cast<char>(c)) != std::string::npos)
            out += static_cast<char>(c);
        else
            put_hex(out, c);
    }
    return out;
}

std::string without_final_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Callers append paths that start with "/", so a base configured with a final slash would
    // otherwise give "//".
    return base;
}

net::Request get_request(std::string url, double timeout) {
    net::Request request;
    request.url = std::move(url);
    request.headers.emplace_back("User-Agent", DISCOVERY_UA);
    request.timeout = timeout;
    return request;
}

std::string text_field(const Json& object, const char* key) {
    // A non-object, a missing key and a value that is not text all give the empty string, so
    // callers cannot tell them from an empty text.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The repositories of one search; a failed search is logged and gives none.
std::vector<Repo> search(net::Client& client, const std::string& base, const std::string& query,
                         const std::string& since, double timeout) {
    const auto& log = logs::get("discovery");
    // The date filter is part of the search text and is encoded with it: "vless subscription"
    // since 2024-05-03 is sent as "q=vless+subscription+pushed%3A%3E2024-05-03".
    std::string url = base + "/search/repositories?" +
                      form_encode({{"q", query + " pushed:>" + since},
                                   {"sort", "updated"},
                                   {"per_page", std::to_string(REPOS_PER_QUERY)}});
    net::Response response = client.perform(get_request(url, timeout));
    if (!response.ok()) {
        log.warning("поиск «" + query + "» не удался: " + response.failure_text());
        return {};
    }
    if (response.status != 200) {
        log.warning("поиск «" + query + "»: HTTP " + std::to_string(response.status));
        return {};
    }
    std::string content_type = response.header("Content-Type");
    // Checked before parsing because search_answer throws on bad JSON: an HTML page sent with
    // status 200 should cost one query, not the whole run.
    if (ascii_lower(content_type).find("json") == std::string::npos) {
        log.warning("поиск «" + query + "» не удался: http: the answer is not JSON (" +
                    (content_type.empty() ? std::string("no Content-Type") : content_type) + ")");
        return {};
    }
    return detail::search_answer(response.body, query);
}

// The chosen files of one repository as raw-file URLs; a failed listing gives none.
std::vector<std::string> list_repo(net::Client& client, const Endpoints& ep, const Repo& repo,
                                   double timeout) {
    std::string where = path_encode(repo.full_name) + "@" + path_encode(repo.branch);
    net::Response response = client.perform(get_request(
        without_final_slash(ep.jsdelivr) + "/v1/packages/gh/" + where + "?structure=flat",
        timeout));
    // Skipped without a log line, unlike a failed search.
    if (!response.ok() || response.status != 200) return {};
    std::vector<std::string> urls;
    std::string raw = without_final_slash(ep.raw_files) + "/" + path_encode(repo.full_name) + "/" +
                      path_encode(repo.branch);
    // An entry without a name makes listing_answer throw, which goes through the worker to
    // discover. A slash is added only where the path lacks one, so exactly one follows the branch.
    for (const auto& path : detail::listing_answer(response.body)) {
        urls.push_back(raw + (path.starts_with('/') ? "" : "/") + path_encode(path));
    }
    return urls;
}

void write_cache(const std::vector<std::string>& urls, double found_at) {
    Json cache = Json::object();
    cache["found_at"] = found_at;
    cache["urls"] = urls;
    // The folder must exist before the file can be written. The two keys above are the ones
    // load_cached requires.
    paths::ensure_dirs();
    files::write_atomic(paths::discovered_file(), json_text::indented(cache, 1));
}

}  // namespace

std::vector<Repo> detail::search_answer(const std::string& body_text, const std::string& query) {
    Json body = json_text::parse_or_discarded(body_text);
    // Unreadable JSON throws, while readable JSON of another shape, without an "items" array, just
    // gives no repositories.
    if (body.is_discarded())
        throw IoError("the search «" + query + "» answered JSON that cannot be read");
    std::vector<Repo> repos;
    if (!body.is_object()) return repos;
    auto items = body.find("items");
    if (items == body.end() || !items->is_array()) return repos;
    for (const auto& item : *items) {
        std::string name = text_field(item, "full_name");
        if (name.empty())
            throw IoError("the search «" + query + "» gave a repository without \"full_name\"");
        std::string branch = text_field(item, "default_branch");
        repos.push_back({std::move(name), branch.empty() ? "main" : std::move(branch)});
    }
    return repos;
}

std::vector<std::string> detail::listing_answer(const std::string& body_text) {
    Json body = json_text::parse_or_discarded(body_text);
    // Milder than search_answer: an unreadable listing gives no files, and the other repositories
    // still count. Only a bad entry inside "files" throws, from pick_files.
    if (body.is_discarded() || !body.is_object()) return {};
    auto files = body.find("files");
    if (files == body.end() || !files->is_array()) return {};
    return pick_files(*files);
}

std::string detail::pushed_since(double now) {
    std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm day = local_time(t);
    // Calendar days, not 7 × 86400 s: noon keeps a change of daylight saving time from
    // moving the result to a neighbouring day.
    day.tm_mday -= FRESH_DAYS;
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    // mktime brings the day back into range and corrects month and year: 3 March 2023 minus 7 is
    // day -4, which becomes 24 February. The -1 above lets it work out daylight saving time for
    // the new date itself.
    std::mktime(&day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    return text;
}

double file_score(const std::string& path, double size) {
    // Both limits are included. Written as a negated range so that a NaN size, for which each
    // comparison is false, is rejected too.
    if (!(size >= static_cast<double>(MIN_FILE_BYTES) &&
          size <= static_cast<double>(MAX_FILE_BYTES)))
        return 0.0;
    if (std::regex_search(path, SKIP_DIRS)) return 0.0;
    std::string lowered = ascii_lower(path);
    auto slash = lowered.rfind('/');
    std::string segment = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
    std::string suffix;
    auto dot = segment.rfind('.');
    // A dot at the start or end of the name begins no suffix: ".sub" and "sub." both count as
    // names without one, and the dot stays in the stem.
    if (dot != std::string::npos && dot != 0 && dot + 1 != segment.size())
        suffix = segment.substr(dot);
    if (std::find(TEXT_SUFFIXES.begin(), TEXT_SUFFIXES.end(), suffix) == TEXT_SUFFIXES.end())
        return 0.0;
    std::string stem = segment.substr(0, segment.size() - suffix.size());
    // The order of the hints decides, not their place in the name: "configs/Vless_mix.txt" has the
    // stem "vless_mix", where "mix" at index 1 is found before "vless", so the score is 14 - 1 =
    // 13. Folder names add nothing, and a stem without a hint scores 0.
    for (std::size_t i = 0; i < NAME_HINTS.size(); ++i) {
        if (stem.find(NAME_HINTS[i]) != std::string::npos)
            return static_cast<double>(NAME_HINTS.size() - i);
    }
    return 0.0;
}

std::vector<std::string> pick_files(const Json& files, std::size_t limit) {
    struct Scored {
        double score;
        std::string name;
    };
    std::vector<Scored> scored;
    if (!files.is_array()) return {};
    for (const auto& entry : files) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            throw IoError("a file listing holds an entry without \"name\"");
        std::string name = entry["name"].get<std::string>();
        // An entry without a numeric size keeps 0, which is below MIN_FILE_BYTES, so file_score
        // drops it.
        double size = 0.0;
        if (auto it = entry.find("size"); it != entry.end() && it->is_number())
            size = it->get<double>();
        double score = file_score(name, size);
        if (score > 0.0) scored.push_back({score, std::move(name)});
    }
    // The sort must be stable: many files share a score, and listing order decides which of them
    // fit within the limit.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i)
        chosen.push_back(std::move(scored[i].name));
    return chosen;
}

std::pair<std::vector<std::string>, double> load_cached() {
    auto text = files::read(paths::discovered_file());
    // The 0.0 returned with each empty result is a time far in the past, but callers go by the
    // empty list.
    if (!text) return {{}, 0.0};
    Json cache = json_text::parse_or_discarded(files::strip_bom(*text));
    if (cache.is_discarded() || !cache.is_object()) return {{}, 0.0};
    auto found_at = cache.find("found_at");
    auto urls = cache.find("urls");
    if (found_at == cache.end() || urls == cache.end()) return {{}, 0.0};
    if (!found_at->is_number() || !urls->is_array()) return {{}, 0.0};
    std::vector<std::string> result;
    for (const auto& url : *urls) {
        // One entry that is not text rejects the whole cache, not just that entry.
        if (!url.is_string()) return {{}, 0.0};
        result.push_back(url.get<std::string>());
    }
    double when = found_at->get<double>();
    if (!std::isfinite(when)) return {{}, 0.0};
    return {std::move(result), when};
}

std::vector<std::string> discover(const DiscoverOptions& options) {
    const auto& log = logs::get("discovery");
    // A copy, so the whole run uses one set of addresses even if they are reloaded meanwhile.
    const Endpoints ep = endpoints();
    const std::string since = detail::pushed_since(options.now ? *options.now : unix_time());
    // The searches run one at a time, so the client's limit only bounds the listings.
    net::Client client(LISTING_CONCURRENCY);

    std::vector<Repo> repos;
    std::unordered_set<std::string> seen;
    const std::string api = without_final_slash(ep.github_api);
    for (const auto& query : SEARCH_QUERIES) {
        for (auto& repo : search(client, api, query, since, options.timeout)) {
            // Several queries can find the same repository; the first one keeps its place. insert
            // copies the name before the repository is moved away.
            if (seen.insert(repo.full_name).second) repos.push_back(std::move(repo));
        }
    }
    // Six queries of 50 ask for up to 300 repositories, so the cut to 120 favours the earlier
    // queries. With 3 files from each, a run gives at most 360 URLs.
    if (repos.size() > MAX_REPOS) repos.resize(MAX_REPOS);
    log.info("поиск: свежих репозиториев " + std::to_string(repos.size()));

    // One slot per repository: each index goes to a single worker, so the slots need no lock, and
    // the result does not depend on which listing arrives first. The vector must not be resized
    // while workers run.
    std::vector<std::vector<std::string>> chosen(repos.size());
    {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        TaskGroup workers;
        // No more workers than repositories; with none found, nothing is spawned and the result is
        // empty.
        std::size_t count = std::min<std::size_t>(repos.size(), LISTING_CONCURRENCY);
        for (std::size_t w = 0; w < count; ++w) {
            workers.spawn([&] {
                try {
                    // next++ is atomic, so no two workers get the same index. A worker looks at
                    // failed before each new listing; one already being fetched runs to its end.
                    for (std::size_t i = next++; i < repos.size() && !failed; i = next++)
                        chosen[i] = list_repo(client, ep, repos[i], options.timeout);
                } catch (...) {
                    failed = true;  // the others stop too: the whole search is an error now
                    throw;
                }
            });
        }
        // The workers hold references to next, failed, chosen and the client, so they must finish
        // before this scope ends.
        workers.wait();
    }

    std::vector<std::string> urls;
    for (auto& list : chosen)
        for (auto& url : list) urls.push_back(std::move(url));
    log.info("поиск: кандидатов в подписки " + std::to_string(urls.size()));
    return urls;
}

std::vector<std::string> discovered_sources(bool force, const DiscoverOptions& options) {
    auto [cached, found_at] = load_cached();
    double now = options.now ? *options.now : unix_time();
    double age = now - found_at;
    // A time ahead of the clock says nothing about the cache's age (the clock was set back):
    // it is searched afresh rather than trusted for however long the clock was off.
    if (!cached.empty() && !force && age >= 0.0 && age < CACHE_TTL_S) return cached;
    std::vector<std::string> fresh = discover(options);
    // Applies to a forced search as well: an empty answer, for example when offline, does not wipe
    // out known sources.
    if (fresh.empty()) return cached;
    // The clock is read again because the search may take long: the cache's age counts from the
    // end of the search, not from its start.
    write_cache(fresh, options.now ? *options.now : unix_time());
    return fresh;
}

}  // namespace larkway::sources

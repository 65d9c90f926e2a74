// Finds fresh subscription lists on GitHub by itself: repositories on the subject pushed to in
// the last days (GitHub's search), their file lists (jsDelivr, which has no hourly limit) and
// the files whose names and sizes look like subscriptions. The result is cached for a day in
// discovered.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace larkway::sources {

// Searches run one after another, in this order.
extern const std::vector<std::string> SEARCH_QUERIES;

inline constexpr int FRESH_DAYS = 7;                     // only repositories pushed to since then
inline constexpr int REPOS_PER_QUERY = 50;               // results asked for per search
inline constexpr std::size_t MAX_REPOS = 120;            // repositories whose files are listed
inline constexpr std::size_t FILES_PER_REPO = 3;         // files taken per repository
inline constexpr double CACHE_TTL_S = 86400.0;           // seconds a cached result stays fresh
inline constexpr double REQUEST_TIMEOUT_S = 20.0;        // total limit of each request
inline constexpr int LISTING_CONCURRENCY = 16;           // listings fetched at the same time
inline constexpr std::int64_t MIN_FILE_BYTES = 2000;     // smallest file size considered
inline constexpr std::int64_t MAX_FILE_BYTES = 8000000;  // largest file size considered

// File-name hints, best first: the first one found in a file's stem decides its score.
extern const std::vector<std::string> NAME_HINTS;

// Accepted endings of a file name; "" stands for a name without one.
extern const std::vector<std::string> TEXT_SUFFIXES;

// Folders whose files are never subscriptions (archives, docs, tests, ...), searched
// case-insensitively anywhere in a path.
extern const std::regex SKIP_DIRS;

inline constexpr const char* DISCOVERY_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) larkway/0.2";

struct DiscoverOptions {
    double timeout = REQUEST_TIMEOUT_S;  // total seconds of each request
    // Seconds since the Unix epoch to take as the present (the search's date, the cache's
    // age and its new "found_at"); the system clock when empty.
    std::optional<double> now;
};

// The discovered raw-file URLs: the cache while it is less than a day old (and not empty,
// and `force` is false), else a new search. A search that finds nothing returns the old
// cache, however old, and leaves the file as it was. Blocks for the whole search. Throws on a
// malformed search answer (see `discover`) or when the cache cannot be written.
std::vector<std::string> discovered_sources(bool force = false,
                                            const DiscoverOptions& options = {});

// One complete search without the cache. Failed searches are logged as warnings and failed
// listings are skipped; a search answer marked as JSON whose body is not JSON, an item
// without "full_name" or a listing entry without "name" throws IoError.
std::vector<std::string> discover(const DiscoverOptions& options = {});

// (URLs, time of the search) of discovered.json; ({}, 0.0) when the file is missing,
// unreadable, not JSON, or lacks either key or has the wrong types.
std::pair<std::vector<std::string>, double> load_cached();

// How much a file looks like a subscription, by its path in the repository and its size in
// bytes; 0 means it is not taken.
double file_score(const std::string& path, double size);

// Up to `limit` paths of a listing's "files" array ({"name", "size"} objects), best first,
// listing order among equal scores. Throws IoError for an entry without a text "name".
std::vector<std::string> pick_files(const Json& files, std::size_t limit = FILES_PER_REPO);

namespace detail {

// "YYYY-MM-DD" of the local calendar day FRESH_DAYS before the day of `now`.
std::string pushed_since(double now);

struct Repo {
    std::string full_name;
    std::string branch;  // "main" when the answer names none
};

// The repositories of a GitHub search answer's "items". IoError for JSON that cannot be read
// or an item without "full_name" (`query` names the search in the message).
std::vector<Repo> search_answer(const std::string& body, const std::string& query);

// The chosen file paths of a jsDelivr listing answer; none for an answer of another shape.
// IoError as pick_files.
std::vector<std::string> listing_answer(const std::string& body);

}  // namespace detail
}  // namespace larkway::sources

// The user's list of subscription URLs (sources.txt), kept in line with the built-in lists,
// and the download of every list at once into one set of unique nodes with a report per URL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"
#include "sources/parsers.h"

namespace larkway::net {
class Client;
}

namespace larkway::sources {

inline constexpr const char* UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) larkway/0.1";

// The first line of a new sources.txt.
inline constexpr const char* SOURCES_HEADER =
    "# По одному URL подписки в строке. '#' — комментарий.";

// Lists fetched at once by one fetch_all, each by a worker thread of its own.
inline constexpr int FETCH_CONNECTIONS = 64;
// However many lists there are, the whole fetch ends within this many seconds: a list that
// could not even start by then fails with kind "timeout", and a late one gets only the time
// left (each list still has its own limit of at most `timeout`).
inline constexpr double FETCH_DEADLINE_S = 25.0;

// The largest subscription text read, downloaded or from a file: far above any real list
// (the largest public ones hold a few megabytes), far below what would exhaust memory.
inline constexpr std::size_t LIST_MAX_BYTES = 64u << 20;
// Bodies held in memory at once by one fetch_all: every list may grow to SMALL_LIST_BYTES;
// beyond that it needs one of LARGE_LIST_SLOTS places (waiting for one within its own time
// limit), so all lists in flight together hold at most
// FETCH_CONNECTIONS x SMALL_LIST_BYTES + LARGE_LIST_SLOTS x LIST_MAX_BYTES.
inline constexpr std::size_t SMALL_LIST_BYTES = 2u << 20;
inline constexpr int LARGE_LIST_SLOTS = 2;

extern const std::vector<std::string> DEFAULT_SOURCES;
extern const std::vector<std::string> RETIRED_SOURCES;

// The URLs of `path`, in file order: trimmed lines, without blank lines and "#" comments.
// A missing file is created first (with its folder), holding the header line and `defaults`.
// A leading byte-order mark is ignored. Throws IoError when the file cannot be read or
// written, or is not UTF-8.
std::vector<std::string> load_sources(const std::filesystem::path& path,
                                      const std::vector<std::string>& defaults = DEFAULT_SOURCES);

// Appends the defaults missing from the file and removes the retired URLs (matched on the
// trimmed line); returns (added, removed). The file is left untouched when both are empty.
std::pair<std::vector<std::string>, std::vector<std::string>> sync_defaults(
    const std::filesystem::path& path, const std::vector<std::string>& defaults = DEFAULT_SOURCES,
    const std::vector<std::string>& retired = RETIRED_SOURCES);

// One report entry: the nodes a list gave (before de-duplication across lists), or why it
// failed ("{kind}: {message}"; empty on success).
struct FetchEntry {
    std::string url;
    int count = 0;
    std::string error;
    SkippedLinks skipped;  // the list's links that gave no node, by reason

    Json to_dict() const;  // {"url", "count", "error"}
};

struct FetchResult {
    std::vector<Node> nodes;         // unique by key, first seen kept
    std::vector<FetchEntry> report;  // one per requested URL, in request order
};

// One downloaded list: its nodes in list order, or the error.
struct FetchedList {
    std::string url;
    std::vector<Node> nodes;
    std::string error;
    SkippedLinks skipped;
};

// Downloads the lists, FETCH_CONNECTIONS at a time (each within `timeout` seconds, all
// within `deadline` seconds), and merges their nodes. Never throws for a list that fails:
// its entry carries the error; a list longer than LIST_MAX_BYTES fails with kind "size".
// A stop request ends every download under way (the lists then carry the "aborted" error).
FetchResult fetch_all(const std::vector<std::string>& urls, double timeout = 20.0,
                      double deadline = FETCH_DEADLINE_S, const std::stop_token& stop = {});

// One list through `client`: GET with the user agent, redirects followed, a status of 400 or
// more is an error, the body decoded and parsed. Never throws.
FetchedList fetch_list(net::Client& client, const std::string& url, double timeout = 20.0);

// The text of one list (GET, user agent, redirects, decoding as above); throws IoError with
// "{kind}: {message}" when the download fails. For commands that read a single list.
std::string fetch_text(const std::string& url, double timeout = 20.0);

// Body bytes as UTF-8 text, decoded with the charset named in a Content-Type value (UTF-8
// when none is named or the name is unknown); invalid bytes become U+FFFD.
std::string decode_body(const std::string& body, const std::string& content_type);

}  // namespace larkway::sources

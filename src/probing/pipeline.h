// The scan and the choice of the best nodes that every front end shares: collecting nodes from
// all lists, drawing a balanced sample, weeding out unreachable servers, testing, saving the
// results cache and learning from the outcome; and picking the best nodes from the cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.h"
#include "probing/batch.h"
#include "probing/locations.h"
#include "probing/tester.h"
#include "sources/fetchers.h"

namespace larkway::probing {

// Nodes sampled per scan unless the caller asks otherwise (the background rescan).
inline constexpr int SCAN_LIMIT = 600;
// The desktop's foreground scan samples twice as many.
inline constexpr int FOREGROUND_SCAN_LIMIT = 1200;

inline constexpr const char* NO_CACHED_NODES = "в кеше нет живых узлов — нужен обычный scan";
inline constexpr const char* FILTERS_LEFT_NOTHING =
    "фильтры не оставили ни одного узла — ослабь их";
inline constexpr const char* NO_NODES_RECEIVED =
    "ни одного узла не получено — проверь сеть и sources.txt";

// The one process-wide lock around every read-modify-write of the results cache and every
// update of the network profile and the source statistics: a background rescan and a
// foreground scan or re-check may finish at the same time. Held only around file work, never
// while tests run or callbacks are called.
std::mutex& scan_lock();

using StageCb = std::function<void(const std::string&)>;
using ReadyCb = std::function<void(std::size_t)>;
using SourceReport = std::vector<sources::FetchEntry>;

// The built-in lists and the retired ones, on the raw-file host of the endpoints record (the
// same URLs unless the host is overridden).
std::vector<std::string> default_sources();
std::vector<std::string> retired_sources();

// The user's source list (created from the defaults when missing), followed, when `discover`
// is on, by the discovered lists that are neither in it nor written off as dead.
std::vector<std::string> source_urls(bool discover = false, const StageCb& stage = {});

struct Collected {
    std::vector<Node> nodes;
    SourceReport report;
    // The nodes the filters left before the sample was drawn (at least nodes.size()).
    std::size_t available = 0;
};

// Fetches every list, drops the keys to skip and unprotected nodes, applies the filters and
// draws the balanced sample of `limit` nodes (0: no sampling).
Collected collect_nodes(int limit = SCAN_LIMIT, const std::vector<std::string>& protocols = {},
                        const std::vector<int>& ports = {}, bool discover = false,
                        const std::set<std::string>& skip_keys = {}, const StageCb& stage = {},
                        const std::stop_token& stop = {});

// The nodes of the alive cached results, in cache order; results without a usable node are
// passed over.
std::vector<Node> cached_alive_nodes();

// Tests every node to completion.
std::vector<Result> run_tests(const std::filesystem::path& exe, const std::vector<Node>& nodes,
                              const TestOptions& options = {}, const ProgressCb& progress = {});

struct ScanParams {
    int limit = SCAN_LIMIT;
    bool quick = false;  // re-test only the alive cached nodes
    ProgressCb progress;
    ReadyCb ready;
    std::vector<std::string> protocols;
    std::vector<int> ports;
    bool discover = false;
    StageCb stage;
};

struct ScanOutcome {
    std::vector<Result> results;
    SourceReport report;
    // New nodes drawn into the sample, of the `available` ones the filters left (a full scan).
    std::size_t sampled = 0, available = 0;
};

// "в проверку взято {sampled} из {available} новых узлов; остальные — в следующий раз" when
// the sample left nodes out, else empty.
std::string sample_note(std::size_t sampled, std::size_t available);

// A full or quick scan; the results replace the results cache and its summary is kept as the
// "last_scan" setting (a quick scan changes only its "tested" and "alive"). LookupError when there
// is nothing to test (NO_CACHED_NODES, FILTERS_LEFT_NOTHING, NO_NODES_RECEIVED), in which case no
// file is touched. Stopped through the test options' stop token: Cancelled, within about a second,
// and no file is touched either.
ScanOutcome scan(const std::filesystem::path& exe, const TestOptions& options = {},
                 const ScanParams& params = {});

// A list as the log and the report name it: its scheme and host only (a private list's token
// and account stay out) with its place among the lists when known (`place` from 1), so that
// lists on one host stay apart: "https://raw.githubusercontent.com (№3)".
std::string source_label(std::string_view url, std::size_t place = 0);

// The summary of a full scan kept as the "last_scan" setting: lists fetched ("sources"), lists
// that gave nodes without an error ("working_sources"), the nodes of those lists ("nodes"),
// results ("tested") and live results ("alive").
Json scan_summary(const ScanOutcome& outcome);

struct ForegroundOutcome {
    ScanOutcome scan;
    Json summary;  // as stored in "last_scan"
    std::size_t alive = 0;
    // What bringing the source list in line with the built-in lists changed first.
    std::vector<std::string> added, removed;
};

// The scan the user starts (the desktop's foreground scan, `larkway scan`): the source list
// brought in line with the built-in lists and a full scan with `params`, whose summary is
// returned too. Throws as `scan` does; the settings are then untouched.
ForegroundOutcome foreground_scan(const std::filesystem::path& exe, const TestOptions& options,
                                  ScanParams params);

// Re-tests the candidates that lack the port or UDP mark (without the hold phase) and writes
// the new marks into the cache; returns how many were re-tested (0 without starting an
// engine). `base` supplies the other knobs, the hold being forced off.
std::size_t recheck_unmarked(const std::filesystem::path& exe,
                             const std::vector<Result>& candidates, TestOptions base = {});

// `probe_exit(port, timeout)`, the exit address and country through a running local proxy,
// is the tester's own (testing/tester.h, included above).

// At most `count` results of the ranking of `results` (the cache when absent).
std::vector<Result> best(std::size_t count, const std::vector<std::string>& preferred = {},
                         const std::vector<std::string>& excluded = {},
                         const std::optional<std::vector<Result>>& results = std::nullopt,
                         const std::string& country = AUTO);

}  // namespace larkway::probing

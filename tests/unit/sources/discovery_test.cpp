/*
 * Runs the discovery of subscription files against a local HTTP server, and tests its scoring,
 * picking, date and cache helpers on their own. The fixture points the search, listing and
 * raw-file endpoints at that one server, so a run goes from repository searches through file
 * listings to finished raw addresses, and the server's record shows what was asked and how often.
 * The current time is passed in as a fixed number, which keeps cache ages repeatable. Log and
 * cache are files in a temporary home, so logging has to be reset around each test and before the
 * log is read back.
 */
#include "sources/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/paths.h"
#include "https_env.h"
#include "https_server.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway::sources {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

constexpr double NOW = 1710000000.0;  // 2024-03-09, mid-afternoon UTC
constexpr double HOUR = 3600.0;

// A form field's value, decoded ("+" is a space, "%XX" a byte).
std::string form_value(const std::string& query, const std::string& name) {
    std::size_t pos = 0;
    // The "<=" gives an empty last field its turn; after the last field pos is size + 1, which
    // ends the loop.
    while (pos <= query.size()) {
        auto end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string field = query.substr(pos, end - pos);
        auto eq = field.find('=');
        if (eq != std::string::npos && field.substr(0, eq) == name) {
            std::string out;
            // A "%" is decoded when two more characters follow it in the field, otherwise it is
            // kept as it stands. For "%3A" the byte 0x3A, a colon, is added and i moves on by two;
            // the loop's own step passes the last digit.
            for (std::size_t i = eq + 1; i < field.size(); ++i) {
                if (field[i] == '+') {
                    out += ' ';
                } else if (field[i] == '%' && i + 2 < field.size()) {
                    out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += field[i];
                }
            }
            return out;
        }
        pos = end + 1;
    }
    // Differs from a field that is present but empty, which gives an empty string.
    return "<absent>";
}

// The query without its " pushed:>DATE" tail.
std::string bare_query(const HttpRequest& request) {
    // Lets a test key its answers by the search text alone, whatever the date: "v2ray config
    // pushed:>2024-03-01" becomes "v2ray config".
    std::string q = form_value(request.query, "q");
    auto tail = q.find(" pushed:>");
    return tail == std::string::npos ? q : q.substr(0, tail);
}

Json repo(const std::string& full_name, const std::string& branch = "main") {
    return Json{{"full_name", full_name}, {"default_branch", branch}};
}

// The default size lies inside the accepted range of 2000 to 8000000, so unless a test gives
// another size, the name alone decides.
Json file(const std::string& name, int size = 5000) {
    return Json{{"name", name}, {"size", size}};
}

std::string listing_path(const std::string& full_name, const std::string& branch = "main") {
    return "/v1/packages/gh/" + full_name + "@" + branch;
}

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        logs::reset_for_tests();  // the log follows this test's app folder
        point_at(server);
    }
    void TearDown() override { logs::reset_for_tests(); }

    // One server plays all three services; the "/raw" prefix is what the expected addresses in the
    // results start with.
    void point_at(const HttpServer& s) {
        test::set_endpoints(Json{{"github_api", s.base_url()},
                                 {"jsdelivr", s.base_url()},
                                 {"raw_files", s.url("/raw")}});
    }

    // Each search answers with the repositories listed for its query, others with none.
    void answer_searches(std::map<std::string, Json> items) {
        // The map is captured by value, because the handler is called long after this method's
        // parameter is gone.
        server.route("/search/repositories", [items](const HttpRequest& r) {
            auto it = items.find(bare_query(r));
            Json body{{"total_count", 0},
                      {"items", it == items.end() ? Json::array() : it->second}};
            return HttpReply::json(body.dump());
        });
    }

    void answer_listing(const std::string& full_name, Json files,
                        const std::string& branch = "main") {
        server.route(listing_path(full_name, branch),
                     HttpReply::json(Json{{"type", "gh"}, {"files", std::move(files)}}.dump()));
    }

    std::string raw(const std::string& rest) const { return server.url("/raw/" + rest); }

    std::size_t searches() const { return server.count("/search/repositories"); }

    // Writes the two keys that load_cached reads, with a chosen time stamp, so a test can make a
    // cache of any age relative to NOW.
    void write_cache(double found_at, const std::vector<std::string>& urls) {
        paths::ensure_dirs();
        files::write_atomic(paths::discovered_file(),
                            json_text::indented(Json{{"found_at", found_at}, {"urls", urls}}, 1));
    }

    // A missing file has a text of its own, so comparing the text before and after a call also
    // notices a cache that appeared or vanished.
    std::string cache_text() const {
        return files::read(paths::discovered_file()).value_or("<missing>");
    }

    // A log that was never written reads as empty text, which suits the checks that some line is
    // absent.
    std::string log_text() {
        logs::reset_for_tests();
        return files::read(paths::log_file()).value_or("");
    }

    static DiscoverOptions at(double now, double timeout = 5.0) {
        return DiscoverOptions{.timeout = timeout, .now = now};
    }

    // Declared before the server, so the temporary home is in place when the server is built and
    // outlasts it.
    test::TempHome home;
    HttpServer server;
};

// ---- choosing files by name and size ---------------------------------------------------

struct ScoreCase {
    const char* path;
    double size;
    double score;
};

// A score of 0 means the file is not wanted. Both size limits are inclusive: 2000 and 8000000
// score 12 for "/sub.txt", while 1999 and 8000001 score 0. The suffix is looked for in the last
// part of the path alone, so "/a.b/node" passes as a file without one, whereas "/sub.json" fails
// on its suffix although its stem is a hint.
TEST(FileScore, NamesSizesAndFolders) {
    const ScoreCase cases[] = {
        {"/sub.txt", 5000, 12},
        {"/docs/sub.txt", 5000, 0},
        {"/Tests/all.txt", 5000, 0},  // folders match in any letter case
        {"/sub.json", 5000, 0},
        {"/sub", 5000, 12},
        {"/.sub", 5000, 12},           // a leading dot is no suffix: the stem ".sub" holds "sub"
        {"/sub.", 5000, 12},           // nor is a final one
        {"/v2ray_all.txt", 5000, 14},  // first hint in table order, not in the name
        {"/sub.txt", 1999, 0},
        {"/sub.txt", 8000001, 0},
        {"/sub.txt", 2000, 12},
        {"/sub.txt", 8000000, 12},
        {"/sub.txt", 0, 0},
        {"/Mix.TXT", 5000, 13},
        {"/out/ss.conf", 5000, 7},
        {"/lists/proxy.list", 5000, 3},
        {"/base64.sub", 5000, 1},
        {"/a.b/node", 5000, 4},
        {"/configs/readme.txt", 5000, 0},  // only the file's own stem counts
        {"/notes.txt", 5000, 0},
        {"/v2ray.yaml", 5000, 0},
        {"/nested/Backups/all.txt", 5000, 0},
        {"/.github/workflows/sub.txt", 5000, 0},
        {"/olds/all.txt", 5000, 0},
        {"/gold/all.txt", 5000, 14},     // "old" only as a whole folder name
        {"/my-docs/all.txt", 5000, 14},  // "docs" only after a "/"
        {"/docsite/all.txt", 5000, 14},
        {"docs/all.txt", 5000, 0},  // a path without its leading "/"
        {"/assets", 5000, 7},  // a file named like a skipped folder is no folder; "ss" is a hint
        {"/history/x/y/z.txt", 5000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_score(c.path, c.size), c.score) << c.path << " " << c.size;
}

// Every name hint makes a file of a good size worth taking, and an earlier hint counts more.
TEST(FileScore, EveryHintScores) {
    // Starts above any real score so that the first hint passes. Equal scores are allowed, since a
    // hint whose text contains an earlier hint would be scored as that earlier one.
    double previous = 1e9;
    for (const auto& hint : NAME_HINTS) {
        double score = file_score("/" + std::string(hint) + ".txt", 5000);
        EXPECT_GT(score, 0.0) << hint;
        EXPECT_LE(score, previous) << hint;
        previous = score;
    }
}

TEST(PickFiles, BestThreeInScoreOrderThenListingOrder) {
    Json files =
        Json::array({file("/vless.txt"), file("/readme.md"), file("/sub.txt"), file("/mix.txt"),
                     file("/small_all.txt", 100), file("/x/sub"), file("/trojan.txt")});
    // "/mix.txt" scores 13 and the two "sub" files 12 each, so their tie is settled by their place
    // in the listing.
    EXPECT_EQ(pick_files(files), (std::vector<std::string>{"/mix.txt", "/sub.txt", "/x/sub"}));
    // Five are asked for and exactly five qualify: "/readme.md" and the too small "/small_all.txt"
    // score 0 and would stay out of a longer list as well.
    EXPECT_EQ(pick_files(files, 5), (std::vector<std::string>{"/mix.txt", "/sub.txt", "/x/sub",
                                                              "/vless.txt", "/trojan.txt"}));
    EXPECT_EQ(pick_files(files, 0), std::vector<std::string>{});
}

TEST(PickFiles, SizeAbsentOrNullCountsAsZero) {
    Json files =
        Json::array({Json{{"name", "/all.txt"}}, Json{{"name", "/mix.txt"}, {"size", nullptr}},
                     Json{{"name", "/sub.txt"}, {"size", 4000.0}}});
    // By name "/all.txt" (14) and "/mix.txt" (13) would beat "/sub.txt" (12), but a size of 0 is
    // below the minimum. A size written as 4000.0 is accepted like a whole number.
    EXPECT_EQ(pick_files(files), std::vector<std::string>{"/sub.txt"});
}

TEST(PickFiles, EntryWithoutNameIsAnError) {
    // One bad entry fails the whole call, even after a good one, and a name that is not a string
    // is treated no better than a missing one.
    EXPECT_THROW(pick_files(Json::array({file("/sub.txt"), Json{{"size", 5000}}})), IoError);
    EXPECT_THROW(pick_files(Json::array({Json{{"name", 7}, {"size", 5000}}})), IoError);
}

// ---- the search's date ---------------------------------------------------------------

class ScopedTz {
  public:
    // The zone belongs to the whole process, and tzset makes the C library read TZ again after the
    // change. The destructor does the same after restoring the variable, so later tests get their
    // old zone back.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Stays empty when TZ was not set, in which case the destructor removes the variable.
    std::optional<std::string> old_;
};

// In these zone strings the sign runs against common usage: "XYZ-3" is three hours ahead of UTC
// and "XYZ+5" five hours behind. So 22:00 UTC on 7 March is already 01:00 on the 8th in the first
// zone, and seven days back is 1 March.
TEST(PushedSince, SevenCalendarDaysBackInTheLocalCalendar) {
    struct Case {
        const char* tz;
        double now;
        const char* date;
    } cases[] = {
        {"UTC0", 1709857800.0, "2024-03-01"},   // 2024-03-08 00:30 UTC
        {"UTC0", 1709596800.0, "2024-02-27"},   // 2024-03-05 00:00: across a leap February
        {"XYZ-3", 1709848800.0, "2024-03-01"},  // 2024-03-07 22:00 UTC is the 8th at UTC+3
        {"XYZ+5", 1709857800.0, "2024-02-29"},  // the 8th at 00:30 UTC is still the 7th at UTC-5
        {"UTC0", 1704153600.0, "2023-12-26"},   // 2024-01-02: across a year
    };
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(detail::pushed_since(c.now), c.date) << c.tz << " " << c.now;
    }
}

// ---- the search ----------------------------------------------------------------------

TEST_F(Discovery, SixFormEncodedSearchesInOrderWithTheDiscoveryAgent) {
    answer_searches({});
    EXPECT_TRUE(discover(at(NOW)).empty());
    auto requests = server.requests();
    // With no repository found there is nothing to list, so the six searches are the only
    // requests.
    ASSERT_EQ(requests.size(), 6u);
    // Taken from the same helper the search is expected to use, so the test does not depend on the
    // machine's time zone.
    const std::string since = detail::pushed_since(NOW);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.path, "/search/repositories");
        EXPECT_EQ(form_value(r.query, "q"), SEARCH_QUERIES[i] + " pushed:>" + since);
        EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) larkway/0.2");
    }
    // One query is compared undecoded, because form_value would hide how it was encoded: spaces as
    // "+", the colon as %3A and ">" as %3E.
    EXPECT_EQ(requests[2].query,
              "q=topic%3Av2ray-config+pushed%3A%3E" + since + "&sort=updated&per_page=50");
}

TEST_F(Discovery, RepositoryFoundThreeTimesIsListedOnceWithTheFirstBranch) {
    // The order of this map has no influence; what counts is the order of SEARCH_QUERIES. The
    // first search to find a/b names "dev", so the later "main" and "master" are ignored, and the
    // empty branch of c/d falls back to "main".
    answer_searches({{"vless subscription", Json::array({repo("a/b", "dev")})},
                     {"topic:v2ray-config", Json::array({repo("a/b", "main"), repo("c/d", "")})},
                     {"vpn configs russia", Json::array({repo("a/b", "master")})}});
    answer_listing("a/b", Json::array({file("/sub.txt")}), "dev");
    answer_listing("c/d", Json::array({file("/out/all.txt")}));
    auto urls = discover(at(NOW));
    EXPECT_EQ(urls,
              (std::vector<std::string>{raw("a/b/dev/sub.txt"), raw("c/d/main/out/all.txt")}));
    EXPECT_EQ(server.count(listing_path("a/b", "dev")), 1u);
    EXPECT_EQ(server.count(listing_path("a/b", "main")), 0u);
    EXPECT_EQ(server.count(listing_path("a/b", "master")), 0u);
    for (const auto& r : server.requests()) {
        if (r.path.starts_with("/v1/")) {
            EXPECT_EQ(r.query, "structure=flat");
            EXPECT_EQ(r.header("User-Agent"), DISCOVERY_UA);
        }
    }
    std::string log = log_text();
    // The count is taken after merging: four hits give two repositories.
    EXPECT_NE(log.find("INFO    larkway.discovery поиск: свежих репозиториев 2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("larkway.discovery поиск: кандидатов в подписки 2\n"), std::string::npos);
}

TEST_F(Discovery, OnlyTheFirst120RepositoriesAreListedAtMost16AtATime) {
    std::map<std::string, Json> items;
    // Keeps the names in the order the searches are made, since the map sorts its entries by query
    // text.
    std::vector<std::string> order;
    for (std::size_t q = 0; q < SEARCH_QUERIES.size(); ++q) {
        Json list = Json::array();
        for (int j = 0; j < 50; ++j) {
            std::string name = "o" + std::to_string(q) + "/r" + std::to_string(j);
            list.push_back(repo(name));
            order.push_back(name);
        }
        items[SEARCH_QUERIES[q]] = list;
    }
    answer_searches(items);
    // Handlers run at the same time on behalf of parallel listings, so the counters have to be
    // atomic.
    std::atomic<int> in_flight{0}, most{0};
    std::atomic<int> listed{0};
    server.fallback([&](const HttpRequest& r) {
        if (!r.path.starts_with("/v1/packages/gh/")) return HttpReply::status_only(404);
        ++listed;
        int now = ++in_flight;
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seen, and the loop ends when the swap succeeds or another thread has already stored a
        // value at least as large.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Uneven delays so the listings finish out of order.
        char digit = r.path[r.path.find('@') - 1];
        // The digit before "@" is the last one of the repository's number: for r19 it is 9, 9 % 4
        // is 1, and the delay is 10 ms. The delays range from 5 to 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (digit - '0') % 4 * 5));
        --in_flight;
        return HttpReply::json(R"({"files": [{"name": "/sub.txt", "size": 5000}]})");
    });
    auto urls = discover(at(NOW));
    // The addresses must follow the order of the searches, although the listings finish in
    // another.
    ASSERT_EQ(urls.size(), 120u);
    for (std::size_t i = 0; i < urls.size(); ++i)
        EXPECT_EQ(urls[i], raw(order[i] + "/main/sub.txt"));
    EXPECT_EQ(listed.load(), 120);
    std::set<std::string> paths;
    for (const auto& r : server.requests())
        if (r.path.starts_with("/v1/")) paths.insert(r.path);
    // Together with the 120 calls counted above, 120 different paths mean that no repository was
    // listed twice.
    EXPECT_EQ(paths.size(), 120u);
    // Searches 0 and 1 supply 100 names, so the third supplies the remaining 20, r0 to r19; r20 is
    // the first one left out.
    EXPECT_TRUE(paths.count(listing_path("o2/r19")));
    EXPECT_FALSE(paths.count(listing_path("o2/r20")));
    EXPECT_LE(most.load(), LISTING_CONCURRENCY);
    // A run that listed one repository after another would also respect the upper limit, so some
    // overlap is demanded too.
    EXPECT_GT(most.load(), 1);
    EXPECT_NE(log_text().find("поиск: свежих репозиториев 120\n"), std::string::npos);
}

TEST_F(Discovery, FailedSearchesAreLoggedAndOnlyShrinkTheResult) {
    // Each query meets a different fate: a refusal status, a page that is not JSON, a dropped
    // connection, an answer that comes too late, and JSON without "items". One search succeeds,
    // and its repository must still come through.
    server.route("/search/repositories", [](const HttpRequest& r) {
        std::string q = bare_query(r);
        if (q == "v2ray config") return HttpReply::status_only(403);
        if (q == "vless subscription")
            return HttpReply::text("<html>rate limited</html>", "text/html");
        if (q == "topic:v2ray-config") {
            HttpReply reply;
            reply.drop = true;
            return reply;
        }
        if (q == "free proxy configs vless") {
            HttpReply reply = HttpReply::json(R"({"items": []})");
            reply.delay = 3.0;
            return reply;
        }
        if (q == "shadowsocks subscription") return HttpReply::json(R"({"message": "no items"})");
        return HttpReply::json(Json{{"items", Json::array({repo("a/good")})}}.dump());
    });
    answer_listing("a/good", Json::array({file("/sub")}));
    // The limit of one second turns the three-second delay above into a timeout.
    auto urls = discover(at(NOW, 1.0));
    EXPECT_EQ(urls, std::vector<std::string>{raw("a/good/main/sub")});
    std::string log = log_text();
    EXPECT_NE(log.find("WARNING larkway.discovery поиск «v2ray config»: HTTP 403\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING larkway.discovery поиск «vless subscription» не удался: "),
              std::string::npos);
    EXPECT_NE(log.find("WARNING larkway.discovery поиск «topic:v2ray-config» не удался: "),
              std::string::npos);
    EXPECT_NE(
        log.find("WARNING larkway.discovery поиск «free proxy configs vless» не удался: timeout: "),
        std::string::npos);
    // JSON without "items" counts as a search that found nothing, not as a failure, so it leaves
    // no line in the log.
    EXPECT_EQ(log.find("«shadowsocks subscription»"), std::string::npos);
    EXPECT_EQ(log.find("«vpn configs russia»"), std::string::npos);
}

TEST_F(Discovery, FailedListingsGiveNoFilesSilently) {
    answer_searches(
        {{"v2ray config", Json::array({repo("a/missing"), repo("a/html"), repo("a/drop"),
                                       repo("a/nofiles"), repo("a/ok")})}});
    // A missing listing, a page that is not JSON, a dropped connection and a null file list each
    // cost just their own repository.
    server.route(listing_path("a/missing"), HttpReply::status_only(404));
    server.route(listing_path("a/html"), HttpReply::text("<html>busy</html>", "text/html"));
    HttpReply drop;
    drop.drop = true;
    server.route(listing_path("a/drop"), drop);
    server.route(listing_path("a/nofiles"), HttpReply::json(R"({"files": null})"));
    answer_listing("a/ok", Json::array({file("/all.txt"), file("/.github/sub.txt")}));
    EXPECT_EQ(discover(at(NOW)), std::vector<std::string>{raw("a/ok/main/all.txt")});
    // Unlike a failed search, a failed listing must not produce a warning.
    EXPECT_EQ(log_text().find("WARNING"), std::string::npos);
}

TEST_F(Discovery, MissingBranchMeansMainAndOddNamesStayFetchable) {
    answer_searches(
        {{"v2ray config", Json::array({Json{{"full_name", "a/plain"}},
                                       Json{{"full_name", "a/null"}, {"default_branch", nullptr}},
                                       repo("a/odd", "feat/x")})}});
    // The listings are registered under "main" for both an absent and a null branch; asking for
    // any other branch would find no files.
    answer_listing("a/plain", Json::array({file("/sub.txt")}));
    answer_listing("a/null", Json::array({file("/Мои подписки/sub #1.txt")}));
    answer_listing("a/odd", Json::array({file("/50%/mix?.txt")}), "feat/x");
    auto urls = discover(at(NOW));
    // Spaces, "#", "%", "?" and the UTF-8 bytes of non-ASCII letters are escaped, so "М" becomes
    // %D0%9C. Slashes stay as they are, in folders and in the branch "feat/x" alike.
    EXPECT_EQ(urls, (std::vector<std::string>{
                        raw("a/plain/main/sub.txt"),
                        raw("a/null/main/%D0%9C%D0%BE%D0%B8%20%D0%BF%D0%BE%D0%B4%D0%BF%D0%B8%D1%"
                            "81%D0%BA%D0%B8/sub%20%231.txt"),
                        raw("a/odd/feat/x/50%25/mix%3F.txt"),
                    }));
}

TEST_F(Discovery, MalformedAnswersAreErrors) {
    struct Case {
        const char* what;
        HttpReply search;
        HttpReply listing;
    } cases[] = {
        {"search marked as JSON but not JSON", HttpReply::json("{\"items\": ["),
         HttpReply::json(R"({"files": []})")},
        {"item without full_name", HttpReply::json(R"({"items": [{"name": "a/b"}]})"),
         HttpReply::json(R"({"files": []})")},
        {"listing entry without name", HttpReply::json(R"({"items": [{"full_name": "a/b"}]})"),
         HttpReply::json(R"({"files": [{"path": "/sub.txt", "size": 5000}]})")},
    };
    // At 30 hours the cache is too old to be used, so discovered_sources has to search as well and
    // meets the same malformed answers.
    write_cache(NOW - 30 * HOUR, {"https://old/sub.txt"});
    const std::string before = cache_text();
    for (auto& c : cases) {
        server.route("/search/repositories", c.search);
        server.route(listing_path("a/b"), c.listing);
        // Malformed JSON content is raised to the caller, whereas the HTML pages and dropped
        // connections of the tests above merely shrink the result. The old cache must survive the
        // error unchanged.
        EXPECT_THROW(discover(at(NOW)), IoError) << c.what;
        EXPECT_THROW(discovered_sources(false, at(NOW)), IoError) << c.what;
        EXPECT_EQ(cache_text(), before) << c.what;
    }
}

TEST_F(Discovery, WorksOverHttpsWithTheTestCa) {
    // The authority comes first because the server's certificate is issued by it, and it has to be
    // trusted before discover makes its first connection.
    test::TestCa ca;
    HttpServer tls({.tls = true, .cert = ca.issue()});
    test::trust_test_ca(ca);
    // SetUp pointed the endpoints at the plain server; this moves them to the encrypted one.
    point_at(tls);
    tls.route("/search/repositories", HttpReply::json(R"({"items": [{"full_name": "s/t"}]})"));
    tls.route(listing_path("s/t"),
              HttpReply::json(R"({"files": [{"name": "/all.txt", "size": 9000}]})"));
    EXPECT_EQ(discover(at(NOW)), std::vector<std::string>{tls.url("/raw/s/t/main/all.txt")});
    EXPECT_EQ(tls.count(listing_path("s/t")), 1u);
    for (const auto& r : tls.requests()) EXPECT_TRUE(r.tls);
}

// ---- the day-long cache --------------------------------------------------------------

TEST_F(Discovery, LoadCachedReadsOnlyAWellFormedFile) {
    // Without a file the result is an empty list and time 0, the same as for a file that is not
    // accepted.
    EXPECT_EQ(load_cached(), (std::pair<std::vector<std::string>, double>{{}, 0.0}));
    // The file is taken whole or not at all: a single number among the urls also discards the good
    // address and the time. A leading byte order mark, an unknown key and a whole number as the
    // time are tolerated; a time given as a string is not.
    struct Case {
        const char* text;
        std::vector<std::string> urls;
        double found_at;
    } cases[] = {
        {R"({"found_at": 12.5, "urls": ["u1", "u2"]})", {"u1", "u2"}, 12.5},
        {"\xEF\xBB\xBF{\"found_at\": 7, \"urls\": []}", {}, 7.0},
        {R"({"found_at": 12.5, "urls": ["u1"], "extra": 1})", {"u1"}, 12.5},
        {R"({"found_at": 12.5})", {}, 0.0},
        {R"({"urls": ["u1"]})", {}, 0.0},
        {R"({"found_at": "12.5", "urls": ["u1"]})", {}, 0.0},
        {R"({"found_at": 12.5, "urls": "u1"})", {}, 0.0},
        {R"({"found_at": 12.5, "urls": ["u1", 2]})", {}, 0.0},
        {R"(["u1"])", {}, 0.0},
        {R"({"found_at": 12.5, "urls": ["u1")", {}, 0.0},
        {"", {}, 0.0},
    };
    paths::ensure_dirs();
    for (const auto& c : cases) {
        files::write_atomic(paths::discovered_file(), c.text);
        auto [urls, found_at] = load_cached();
        EXPECT_EQ(urls, c.urls) << c.text;
        EXPECT_EQ(found_at, c.found_at) << c.text;
    }
}

TEST_F(Discovery, CacheIsFreshForADay) {
    answer_searches({{"v2ray config", Json::array({repo("n/new")})}});
    answer_listing("n/new", Json::array({file("/sub.txt")}));
    const std::vector<std::string> old_urls = {"https://old/a.txt", "https://old/b.txt"};
    const std::vector<std::string> new_urls = {raw("n/new/main/sub.txt")};

    write_cache(NOW - 23 * HOUR, old_urls);
    EXPECT_EQ(discovered_sources(false, at(NOW)), old_urls);
    // A cache 23 hours old is answered from the file, without a single request.
    EXPECT_EQ(server.requests().size(), 0u);

    write_cache(NOW - 25 * HOUR, old_urls);
    EXPECT_EQ(discovered_sources(false, at(NOW)), new_urls);
    EXPECT_EQ(searches(), 6u);
    // The new list is stored with the time that was passed in, not with the time of the old cache.
    EXPECT_EQ(load_cached(), (std::pair{new_urls, NOW}));
    // The text itself is checked, since reading the value back would not show the one-space indent
    // or the kept ".0".
    EXPECT_NE(cache_text().find("\n \"found_at\": 1710000000.0,\n"), std::string::npos)
        << cache_text();

    // An hour-old cache would be fresh, but the true argument forces a new search; the count of 12
    // includes the six made before.
    write_cache(NOW - 1 * HOUR, old_urls);
    EXPECT_EQ(discovered_sources(true, at(NOW)), new_urls);
    EXPECT_EQ(searches(), 12u);
}

TEST_F(Discovery, EmptyOrFutureCacheIsNeverFresh) {
    answer_searches({{"v2ray config", Json::array({repo("n/new")})}});
    answer_listing("n/new", Json::array({file("/sub.txt")}));
    const std::vector<std::string> new_urls = {raw("n/new/main/sub.txt")};
    // By its age of one hour this cache would be fresh; its empty list is what rules it out.
    write_cache(NOW - 1 * HOUR, {});
    EXPECT_EQ(discovered_sources(false, at(NOW)), new_urls);
    EXPECT_EQ(searches(), 6u);
    // A cache stamped ahead of the clock (the clock was set back) tells nothing of its age.
    write_cache(NOW + 48 * HOUR, {"https://old/a.txt"});
    EXPECT_EQ(discovered_sources(false, at(NOW)), new_urls);
    EXPECT_EQ(searches(), 12u);
}

TEST_F(Discovery, SearchFindingNothingKeepsTheOldCache) {
    answer_searches({});
    const std::vector<std::string> old_urls = {"https://old/a.txt"};
    // Three days is past the limit, so the searches run; as they find nothing, the old addresses
    // are returned in place of an empty list.
    write_cache(NOW - 72 * HOUR, old_urls);
    const std::string before = cache_text();
    EXPECT_EQ(discovered_sources(false, at(NOW)), old_urls);
    EXPECT_EQ(searches(), 6u);
    EXPECT_EQ(cache_text(), before);
    // The old time stamp is kept as well, so the cache stays stale and the next call searches
    // again.
    EXPECT_EQ(load_cached().second, NOW - 72 * HOUR);

    // With no cache to fall back on the result is empty, and no file is written to record that.
    fs::remove(paths::discovered_file());
    EXPECT_EQ(discovered_sources(false, at(NOW)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(paths::discovered_file()));
}

TEST_F(Discovery, RepositoriesWithoutChosenFilesLeaveTheCacheAlone) {
    // Repositories were found, but no file looks like a subscription: nothing to cache.
    answer_searches({{"v2ray config", Json::array({repo("a/b")})}});
    answer_listing("a/b", Json::array({file("/README.md")}));
    write_cache(NOW - 72 * HOUR, {"https://old/a.txt"});
    const std::string before = cache_text();
    EXPECT_EQ(discovered_sources(false, at(NOW)), std::vector<std::string>{"https://old/a.txt"});
    // Shows that the run got as far as the listing, so the old list was returned because no file
    // qualified, not because the searches came back empty.
    EXPECT_EQ(server.count(listing_path("a/b")), 1u);
    EXPECT_EQ(cache_text(), before);
}

}  // namespace
}  // namespace larkway::sources

#include "sources/fetchers.h"
#include "names.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "https_env.h"
#include "https_server.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway::sources {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpServer;

std::string slurp(const fs::path& path) {
    return files::read(path).value_or("<missing>");
}

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ---- sources.txt ------------------------------------------------------------------------

class SourcesFileTest : public ::testing::Test {
  protected:
    test::TempHome home;
    fs::path file = home.path() / "sub" / "sources.txt";
};

TEST_F(SourcesFileTest, BuiltInListsHoldTheirUrls) {
    ASSERT_EQ(DEFAULT_SOURCES.size(), 14u);
    ASSERT_EQ(RETIRED_SOURCES.size(), 7u);
    for (const auto& url : DEFAULT_SOURCES) {
        EXPECT_TRUE(url.starts_with("https://raw.githubusercontent.com/")) << url;
        EXPECT_NE(url.find("/main/"), std::string::npos) << url;
        for (const auto& retired : RETIRED_SOURCES) EXPECT_NE(url, retired);
    }
}

TEST_F(SourcesFileTest, MissingFileIsCreatedFromTheDefaults) {
    auto urls = load_sources(file);
    EXPECT_EQ(urls, DEFAULT_SOURCES);
    std::string expected = "# По одному URL подписки в строке. '#' — комментарий.\n";
    for (const auto& url : DEFAULT_SOURCES) expected += url + "\n";
    EXPECT_EQ(slurp(file), expected);
    EXPECT_EQ(load_sources(file), DEFAULT_SOURCES);  // read back the same
}

TEST_F(SourcesFileTest, LinesAreTrimmedCommentsAndBlanksSkipped) {
    fs::create_directories(file.parent_path());
    put(file,
        "\xEF\xBB\xBF# comment after a byte-order mark\r\n"
        "  https://a.example/1  \r\n"
        "\n"
        "\t\n"
        "   # indented comment\n"
        "https://a.example/1\n"
        "not even a url\n"
        "https://b.example/2");
    EXPECT_EQ(load_sources(file),
              (std::vector<std::string>{"https://a.example/1", "https://a.example/1",
                                        "not even a url", "https://b.example/2"}));
}

TEST_F(SourcesFileTest, FileThatIsNotUtf8IsAnError) {
    fs::create_directories(file.parent_path());
    put(file, "https://a.example/\xFF\xFE\n");
    EXPECT_THROW(load_sources(file), IoError);
}

TEST_F(SourcesFileTest, SyncAppendsNewDefaultsAndKeepsTheRest) {
    const std::vector<std::string> defaults = {"https://d.example/1", "https://d.example/2"};
    fs::create_directories(file.parent_path());
    put(file, "# mine\nhttps://d.example/1\n\nhttps://user.example/own\n");
    auto [added, removed] = sync_defaults(file, defaults, {});
    EXPECT_EQ(added, (std::vector<std::string>{"https://d.example/2"}));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(slurp(file),
              "# mine\nhttps://d.example/1\n\nhttps://user.example/own\nhttps://d.example/2\n");
}

TEST_F(SourcesFileTest, SyncOfTheRealListsAddsADefaultOfANewBuild) {
    load_sources(file);
    std::vector<std::string> next = DEFAULT_SOURCES;
    next.push_back("https://raw.githubusercontent.com/new/list/main/sub.txt");
    auto [added, removed] = sync_defaults(file, next);
    EXPECT_EQ(added, std::vector<std::string>{next.back()});
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(load_sources(file), next);
    EXPECT_EQ(lines_of(slurp(file)).back(), next.back());
}

TEST_F(SourcesFileTest, SyncRemovesRetiredUrlsAlsoWithSpaces) {
    const std::vector<std::string> defaults = {"https://d.example/1"};
    const std::vector<std::string> retired = {"https://old.example/a", "https://old.example/b"};
    fs::create_directories(file.parent_path());
    put(file,
        "# list\n"
        "https://old.example/a\n"
        "https://d.example/1\n"
        "   https://old.example/b \t\n"
        "# https://old.example/a\n"
        "https://old.example/c\n");
    auto [added, removed] = sync_defaults(file, defaults, retired);
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(removed, retired);
    EXPECT_EQ(slurp(file),
              "# list\nhttps://d.example/1\n# https://old.example/a\nhttps://old.example/c\n");
}

TEST_F(SourcesFileTest, CommentedOutDefaultComesBackAtTheEnd) {
    const std::vector<std::string> defaults = {"https://d.example/1", "https://d.example/2"};
    fs::create_directories(file.parent_path());
    put(file, "#https://d.example/1\nhttps://d.example/2\n");
    auto [added, removed] = sync_defaults(file, defaults, {});
    EXPECT_EQ(added, (std::vector<std::string>{"https://d.example/1"}));
    EXPECT_EQ(slurp(file), "#https://d.example/1\nhttps://d.example/2\nhttps://d.example/1\n");
}

TEST_F(SourcesFileTest, NothingToChangeLeavesTheFileUntouched) {
    load_sources(file);
    put(file, slurp(file) + "  https://user.example/own\n\n# note");  // no final line feed
    const std::string before = slurp(file);
    // An old modification time shows any rewrite, even within the same second.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(file, old_time);
    struct stat st_before {};
    ASSERT_EQ(::stat(file.c_str(), &st_before), 0);

    auto [added, removed] = sync_defaults(file);
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(removed.empty());
    struct stat st_after {};
    ASSERT_EQ(::stat(file.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(fs::last_write_time(file), old_time);
    EXPECT_EQ(slurp(file), before);
}

TEST_F(SourcesFileTest, SyncCreatesAMissingFile) {
    auto [added, removed] = sync_defaults(file);
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(load_sources(file), DEFAULT_SOURCES);
}

// ---- decoding ---------------------------------------------------------------------------

TEST(DecodeBodyTest, CharsetFromContentType) {
    struct Case {
        std::string body, content_type, expected;
    };
    const std::vector<Case> cases = {
        {"\xD0\x9C\xD0\xB8\xD1\x80", "", "Мир"},
        {"\xD0\x9C\xD0\xB8\xD1\x80", "text/plain", "Мир"},
        {"\xCC\xE8\xF0", "text/plain; charset=windows-1251", "Мир"},
        {"\xCC\xE8\xF0", "text/plain;Charset=\"CP1251\"", "Мир"},
        {"\xED\xC9\xD2", "text/plain; format=flowed; charset=koi8-r", "Мир"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
        {"ok\xFF!", "text/plain; charset=utf-8", "ok\xEF\xBF\xBD!"},
        // An unknown or suspicious name falls back to UTF-8 rather than losing the list.
        {"\xD0\x9C", "text/plain; charset=no-such-charset", "М"},
        {"\xD0\x9C", "text/plain; charset=utf-8//IGNORE", "М"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_body(c.body, c.content_type), c.expected) << c.content_type;
}

TEST(DecodeBodyTest, InvalidUtf8BecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a\x80z", "a" + R + "z"},
        {"\xC3", R},      // cut at the end
        {"\xE2\x82", R},  // one maximal subpart, one replacement
        {"\xE2\x82x", R + "x"},
        {"\xC0\xAF", R + R},                  // overlong lead byte
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.in, ""), c.out);
    // A cp1251 body with an unmapped byte (0x98) keeps the rest.
    EXPECT_EQ(decode_body("\xCC\x98\xF0", "text/plain; charset=windows-1251"), "М" + R + "р");
}

// ---- fetching ---------------------------------------------------------------------------

const std::string NODE_A = "trojan://pa@198.51.100.1:443?security=tls&sni=a.example#Alpha";
const std::string NODE_B = "trojan://pb@198.51.100.2:443?security=tls&sni=b.example#Bravo";
const std::string NODE_C = "trojan://pc@198.51.100.3:443?security=tls&sni=c.example#Charlie";
const std::string NODE_A_RENAMED = "trojan://pa@198.51.100.1:443?security=tls&sni=a.example#Other";

class FetchTest : public ::testing::Test {
  protected:
    test::TempHome home;
    test::TestCa ca;
    HttpServer server{{.tls = true, .cert = ca.issue()}};
    HttpServer plain{};

    void SetUp() override { test::trust_test_ca(ca); }
    void TearDown() override {
        reload_endpoints();
        net::reset_trust_for_tests();
    }
};

TEST_F(FetchTest, EmptyUrlListGivesNothing) {
    FetchResult r = fetch_all({});
    EXPECT_TRUE(r.nodes.empty());
    EXPECT_TRUE(r.report.empty());
}

TEST_F(FetchTest, MergesListsInUrlOrderWithReportEntries) {
    HttpReply slow = HttpReply::text(NODE_A_RENAMED + "\n" + NODE_C + "\n");
    slow.delay = 0.3;  // finishes last, but its place in the URL order decides
    server.route("/first", slow);
    server.route("/second", HttpReply::text(NODE_A + "\n" + NODE_B + "\nnot a link\n"));
    server.route("/empty", HttpReply::text("nothing to parse here\n"));

    const std::vector<std::string> urls = {server.url("/first"), server.url("/second"),
                                           server.url("/missing"), server.url("/empty"),
                                           server.url("/first")};
    FetchResult r = fetch_all(urls, 5.0);

    EXPECT_EQ(test::names(r.nodes), (std::vector<std::string>{"Other", "Charlie", "Bravo"}));
    EXPECT_EQ(r.nodes[0].source, server.url("/first"));
    EXPECT_EQ(r.nodes[2].source, server.url("/second"));
    ASSERT_EQ(r.report.size(), urls.size());
    const std::vector<int> counts = {2, 2, 0, 0, 2};
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(r.report[i].url, urls[i]);
        EXPECT_EQ(r.report[i].count, counts[i]) << urls[i];
    }
    EXPECT_EQ(r.report[0].error, "");
    EXPECT_EQ(r.report[2].error, "http: HTTP 404");
    EXPECT_EQ(r.report[3].error, "");
    EXPECT_EQ(r.report[4].error, "");
    EXPECT_EQ(server.count("/first"), 2u);  // fetched twice, its nodes kept once
    EXPECT_EQ(r.report[2].to_dict().dump(),
              R"({"url":")" + urls[2] + R"(","count":0,"error":"http: HTTP 404"})");
}

TEST_F(FetchTest, SendsTheUserAgentAndFollowsRedirects) {
    plain.route("/old", HttpReply::redirect(server.url("/new"), 301));
    server.route("/new", HttpReply::text(NODE_B + "\n"));
    FetchResult r = fetch_all({plain.url("/old")}, 5.0);
    EXPECT_EQ(test::names(r.nodes), std::vector<std::string>{"Bravo"});
    EXPECT_EQ(r.nodes[0].source, plain.url("/old"));
    EXPECT_EQ(r.report[0].count, 1);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), UA);
}

TEST_F(FetchTest, SlowListTimesOutAndOthersAreUnaffected) {
    HttpReply slow = HttpReply::text(NODE_A + "\n");
    slow.delay = 10;
    server.route("/slow", slow);
    server.route("/fast", HttpReply::text(NODE_B + "\n"));
    const auto start = std::chrono::steady_clock::now();
    FetchResult r = fetch_all({server.url("/slow"), server.url("/fast")}, 0.5);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);
    ASSERT_EQ(r.report.size(), 2u);
    EXPECT_EQ(r.report[0].count, 0);
    EXPECT_TRUE(r.report[0].error.starts_with("timeout: ")) << r.report[0].error;
    EXPECT_EQ(r.report[1].count, 1);
    EXPECT_EQ(test::names(r.nodes), std::vector<std::string>{"Bravo"});
}

TEST_F(FetchTest, BodyDecodedWithItsCharset) {
    // "Москва" in windows-1251 inside the link's name.
    const std::string body =
        "trojan://pw@198.51.100.9:443?security=tls&sni=m.example#\xCC\xEE\xF1\xEA\xE2\xE0\n";
    server.route("/cp1251", HttpReply::text(body, "text/plain; charset=windows-1251"));
    server.route("/utf8", HttpReply::text("trojan://pw@198.51.100.8:443?sni=x#\xD0\x9C\xFF\n", ""));
    FetchResult r = fetch_all({server.url("/cp1251"), server.url("/utf8")}, 5.0);
    EXPECT_EQ(test::names(r.nodes), (std::vector<std::string>{"Москва", "М\xEF\xBF\xBD"}));
}

TEST_F(FetchTest, ListAnsweringInBase64) {
    server.route("/b64", HttpReply::text(base64(NODE_A + "\n" + NODE_C + "\n")));
    FetchResult r = fetch_all({server.url("/b64")}, 5.0);
    EXPECT_EQ(test::names(r.nodes), (std::vector<std::string>{"Alpha", "Charlie"}));
    EXPECT_EQ(r.report[0].count, 2);
}

TEST_F(FetchTest, UntrustedServerFailsWithTlsError) {
    test::TestCa stranger("stranger CA");
    HttpServer foreign({.tls = true, .cert = stranger.issue()});
    foreign.route("/list", HttpReply::text(NODE_A + "\n"));
    FetchResult r = fetch_all({foreign.url("/list")}, 5.0);
    EXPECT_TRUE(r.nodes.empty());
    EXPECT_TRUE(r.report[0].error.starts_with("tls: ")) << r.report[0].error;

    test::trust_test_ca(stranger);
    r = fetch_all({foreign.url("/list")}, 5.0);
    EXPECT_EQ(r.report[0].error, "");
    EXPECT_EQ(test::names(r.nodes), std::vector<std::string>{"Alpha"});
}

TEST_F(FetchTest, UnreachableAndMalformedUrlsOnlyFailTheirEntry) {
    server.route("/ok", HttpReply::text(NODE_C + "\n"));
    std::string closed;
    {
        HttpServer gone;
        closed = gone.url("/x");
    }
    FetchResult r = fetch_all({"not a url", closed, server.url("/ok")}, 2.0);
    ASSERT_EQ(r.report.size(), 3u);
    EXPECT_NE(r.report[0].error, "");
    EXPECT_TRUE(r.report[1].error.starts_with("refused: ")) << r.report[1].error;
    EXPECT_EQ(r.report[2].error, "");
    EXPECT_EQ(test::names(r.nodes), std::vector<std::string>{"Charlie"});
}

// Live threads of this process, from the kernel's own count.
int live_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// A sources.txt of thousands of lines costs time, never a thread per list: the lists are
// taken in turn by a fixed set of workers.
TEST_F(FetchTest, ManyListsAreFetchedByABoundedSetOfThreads) {
    const int lists = 4 * FETCH_CONNECTIONS;
    std::vector<std::string> urls;
    for (int i = 0; i < lists; ++i) {
        std::string path = "/many/" + std::to_string(i);
        HttpReply reply = HttpReply::text("trojan://p@198.51.100." + std::to_string(i) + ":443#n" +
                                          std::to_string(i) + "\n");
        reply.delay = 0.2;
        plain.route(path, reply);
        urls.push_back(plain.url(path));
    }
    const int before = live_threads();
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), live_threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    FetchResult r = fetch_all(urls, 10.0);
    done = true;
    sampler.join();
    EXPECT_EQ(r.nodes.size(), static_cast<std::size_t>(lists));
    for (const auto& entry : r.report) EXPECT_EQ(entry.error, "") << entry.url;
    // The workers, the test server's thread per connection, the sampler and a few more. On a
    // loaded machine the server's threads of connections already closed may not have ended
    // yet when new ones start, so the server gets room for another round of them; a thread
    // per list (and a server thread for each) would still be far beyond it.
    EXPECT_LE(peak.load(), before + 3 * FETCH_CONNECTIONS + 8);
    static_assert(lists + lists > 3 * FETCH_CONNECTIONS + 8);
}

// However many lists there are, the fetch ends by its deadline: lists that hang are cut off
// there and lists that could not even start fail with a time-out, the rest arrive.
TEST_F(FetchTest, ManySlowListsEndWithinTheWholeFetchsDeadline) {
    std::vector<std::string> urls;
    for (int i = 0; i < 300; ++i) {
        std::string path = "/slow/" + std::to_string(i);
        HttpReply reply = HttpReply::text("trojan://p@198.51.100." + std::to_string(i % 250) + ":" +
                                          std::to_string(1000 + i) + "#s\n");
        reply.delay = 0.2;
        plain.route(path, reply);
        urls.push_back(plain.url(path));
    }
    HttpReply hanging = HttpReply::text("trojan://p@198.51.100.1:1#h\n");
    hanging.delay = 60;
    plain.route("/hanging", hanging);
    for (int i = 0; i < FETCH_CONNECTIONS; ++i) urls.push_back(plain.url("/hanging"));
    urls.push_back(plain.url("/slow/0"));  // waits behind the hanging ones for a place

    const auto start = std::chrono::steady_clock::now();
    FetchResult r = fetch_all(urls, 20.0, 3.0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 10.0);  // the deadline, not the lists' own 20 s and 60 s
    ASSERT_EQ(r.report.size(), urls.size());
    for (int i = 0; i < 300; ++i) EXPECT_EQ(r.report[i].error, "") << urls[i];
    for (size_t i = 300; i < urls.size(); ++i)
        EXPECT_TRUE(r.report[i].error.starts_with("timeout: ")) << i << " " << r.report[i].error;
    EXPECT_EQ(r.nodes.size(), 300u);
}

// Lists past the small size wait for one of the few places for long lists; one longer than
// any list may be fails with its own error and costs the others nothing.
TEST_F(FetchTest, LongListsWaitTheirTurnAndATooLongOneFails) {
    const std::string padding = "# " + std::string(1000, '-') + "\n";
    std::string long_body;
    while (long_body.size() <= SMALL_LIST_BYTES) long_body += padding;
    std::vector<std::string> urls;
    for (int i = 0; i < LARGE_LIST_SLOTS + 2; ++i) {
        std::string path = "/long/" + std::to_string(i);
        plain.route(path, HttpReply::text(long_body + "trojan://p@203.0.113." + std::to_string(i) +
                                          ":443#long" + std::to_string(i) + "\n"));
        urls.push_back(plain.url(path));
    }
    plain.route("/endless", HttpReply::text(std::string(LIST_MAX_BYTES + 1, '#')));
    urls.push_back(plain.url("/endless"));
    FetchResult r = fetch_all(urls, 30.0);
    ASSERT_EQ(r.report.size(), urls.size());
    for (int i = 0; i < LARGE_LIST_SLOTS + 2; ++i) {
        EXPECT_EQ(r.report[i].error, "") << urls[i];
        EXPECT_EQ(r.report[i].count, 1) << urls[i];
    }
    EXPECT_EQ(r.report.back().error, "size: список больше 64 МБ");
    EXPECT_EQ(r.report.back().count, 0);
}

TEST_F(FetchTest, FetchTextReturnsTheTextOrThrows) {
    server.route("/t", HttpReply::text("\xCC\xE8\xF0", "text/plain; charset=cp1251"));
    EXPECT_EQ(fetch_text(server.url("/t"), 5.0), "Мир");
    try {
        fetch_text(server.url("/gone"), 5.0);
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "http: HTTP 404");
    }
}

}  // namespace
}  // namespace larkway::sources

// The application controller driven in-process, as the window, tray and local API drive it,
// against the engine stand-in and the simulated internet: the job runner, notifications, the
// snapshot, the foreground scan's progress, start-up repairs and the user actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/event_text.h"
#include "app_core_access.h"
#include "app_setup.h"
#include "connection/connector.h"
#include "connection/second_hop.h"
#include "connection/sysproxy.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/state.h"
#include "engine/install.h"
#include "engine/process.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "probing/pipeline.h"
#include "probing/ranker.h"
#include "proxy_settings.h"
#include "scan_options.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "temp_home.h"
#include "wait_until.h"

namespace larkway::app {
namespace {

namespace fs = std::filesystem;
using test::NodeBehaviour;
using test::SimInternet;
using test::SimNodeSpec;

// Reads the steady clock, whose starting point is unspecified, so a single value means nothing and
// just the difference of two readings counts. Changes to the wall clock cannot disturb the spacing
// checks made with it.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every link gets the same password and the same name after the #, so two links differ by server
// and port alone.
std::string link_of(const Node& node) {
    return "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "#n";
}

// What the front ends would see: every note, every busy text with the time it was seen, and
// the number of change events.
struct Seen {
    // Guards the fields below, because listeners can run on another thread while the test reads.
    // AppTest also borrows it for relaunches and opened.
    std::mutex mutex;
    std::vector<std::string> notes;
    // make_app adds an entry when the text differs from the last one, so neighbours differ and an
    // empty text marks a return to idle.
    std::vector<std::pair<std::string, double>> busy;
    // Counts each published state, including those where the busy text stayed the same.
    int changes = 0;

    // Returns a copy, so the caller can walk it while listeners keep appending. It takes the
    // mutex, which is not recursive, so it must not be called with the mutex held.
    std::vector<std::string> all_notes() {
        std::lock_guard lock(mutex);
        return notes;
    }
    // Compares whole texts, not parts of them: a note with a variable ending has to be checked
    // through all_notes with starts_with instead. The search runs on the copy, outside the lock.
    bool noted(const std::string& text) {
        auto n = all_notes();
        return std::find(n.begin(), n.end(), text) != n.end();
    }
    int change_count() {
        std::lock_guard lock(mutex);
        return changes;
    }
};

class AppTest : public ::testing::Test {
  protected:
    // Several tests leave a proxy behind or set one as the user's own, so each test begins from
    // reset settings.
    void SetUp() override { test::reset_proxy_settings(); }

    // Can be called again within a test: the assignment replaces the earlier network, and specs
    // with it.
    void make_net(std::vector<SimNodeSpec> nodes) {
        // The copy has to come before the move below, which leaves nodes in an unspecified state.
        // cache() later looks up countries in specs by the same index that net->record() takes.
        specs = nodes;
        net = std::make_unique<SimInternet>(test::SimInternetOptions{.nodes = std::move(nodes)});
    }

    // The nodes `indexes` of the simulated internet as checked, working results in the cache.
    void cache(const std::vector<std::size_t>& indexes) {
        std::vector<Result> results;
        // The latency is raised before each use, so cache({0, 1, 2}) stores 110, 120 and 130.
        // Cached nodes of one country therefore do not tie on latency.
        double latency = 100;
        for (std::size_t i : indexes) {
            results.push_back(
                test::working_result(net->record(i), latency += 10, specs.at(i).country));
        }
        state::save_results(results);
    }

    // One list on the raw-file host holding the nodes `indexes`, as the user's only source.
    void publish(const std::vector<std::size_t>& indexes) {
        std::string list;
        // One link per line. An empty index list gives an empty document rather than a missing
        // one.
        for (std::size_t i : indexes) list += link_of(net->record(i)) + "\n";
        // The route is set before the sources file names its address, so the source can be
        // answered as soon as a controller reads the file. Each call uses the same path.
        net->web().route("/list.txt", test::HttpReply::text(list));
        files::write_atomic(paths::sources_file(), net->web().url("/list.txt") + "\n");
    }

    // Returned by value, so a test can change single fields, such as the TUN support or the
    // stray-engine hook, before handing it to make_app.
    AppSystem system() {
        AppSystem s;
        // The defaults for these tests: no TUN and no administrator rights. The TUN test turns the
        // first one on and leaves the second, which is what makes the controller ask for
        // elevation.
        s.connector = {.tun_supported = false,
                       .is_admin = [] { return false; },
                       .engine_ends_with_process = true};
        // Records the arguments instead of starting a process. relaunch_succeeds is read at the
        // moment of the call, so a test can change the answer after the system has been built.
        s.relaunch_as_admin = [this](const std::vector<std::string>& args) {
            std::lock_guard lock(seen.mutex);
            relaunches.push_back(args);
            return relaunch_succeeds;
        };
        // Records the folder instead of opening a window. The lock is needed because the call
        // comes from outside the controller thread while the test polls the list.
        s.open_folder = [this](const fs::path& folder) {
            std::lock_guard lock(seen.mutex);
            opened.push_back(folder);
        };
        // Tests run side by side: each connects on a port of its own.
        s.proxy_port = engine::free_ports(1)[0];
        s.scan_options = test::quick_scan_options(5.0);
        s.stable_probe = {2, 0.5, 5.0};
        // The health watch stays out of the way of these tests.
        s.watch_interval_s = 600;
        return s;
    }

    // Attaches the recording listeners before the test gets the controller, so whatever the test
    // then asks for is seen. The exit callback just counts, since a real exit would end the test
    // process.
    std::unique_ptr<VpnApp> make_app(AppSystem s) {
        auto app = std::make_unique<VpnApp>([this] { ++exit_requests; }, std::move(s));
        VpnApp* raw = app.get();
        app->on_notify([this](const std::string& text) {
            std::lock_guard lock(seen.mutex);
            seen.notes.push_back(text);
        });
        // Each state counts as a change, but its busy text is stored only when it differs from the
        // last stored one. The time therefore says when a text first appeared, not when it was
        // last repeated.
        app->on_state([this](const std::shared_ptr<const AppState>& state) {
            std::lock_guard lock(seen.mutex);
            ++seen.changes;
            if (seen.busy.empty() || seen.busy.back().first != state->busy)
                seen.busy.emplace_back(state->busy, now_s());
        });
        (void)raw;
        return app;
    }
    std::unique_ptr<VpnApp> make_app() { return make_app(system()); }

    // Waits for the running job to end.
    static bool idle(VpnApp& app, double seconds = 90) {
        app.settle();
        return test::wait_until(
            [&] {
                app.settle();
                return !test::core(app).job_running() && test::core(app).busy().empty();
            },
            seconds);
    }
    // The notes once the controller has handled every request made so far.
    std::vector<std::string> notes_after(VpnApp& app) {
        app.settle();
        return seen.all_notes();
    }

    // Merges key by key, so settings not named in values stay as they are. It writes through the
    // state layer and not through a controller, so the tests call it before building the
    // controller that should see the values.
    static void set_settings(const Json& values) {
        state::update_settings([&](Json& s) {
            for (auto it = values.begin(); it != values.end(); ++it) s[it.key()] = it.value();
        });
    }

    // Declared first, so it is built before the other members and destroyed after them, while the
    // simulated network is already gone.
    test::TempHome home;
    // Parallel to the network's records: specs[i] describes the node that net->record(i) returns.
    std::vector<SimNodeSpec> specs;
    std::unique_ptr<SimInternet> net;
    Seen seen;
    std::vector<std::vector<std::string>> relaunches;
    std::vector<fs::path> opened;
    // The answer to a request for elevation. False stands for a user who declines it.
    bool relaunch_succeeds = false;
    int exit_requests = 0;
};

// ---- state, notifications and jobs ----

TEST_F(AppTest, OneJobAtATimeAndAFailingJobClearsBusy) {
    auto app = make_app();
    Event release;
    test::core(*app).run_bg("первая", [&](std::stop_token) { release.wait(); });
    ASSERT_TRUE(test::wait_until([&] { return test::core(*app).busy() == "первая"; }, 10));
    bool second_ran = false;
    test::core(*app).run_bg("вторая", [&](std::stop_token) { second_ran = true; });
    EXPECT_EQ(notes_after(*app), std::vector<std::string>{"Уже выполняется: первая"});
    EXPECT_FALSE(app->run_now("третья", [&](std::stop_token) { second_ran = true; }));
    release.set();
    ASSERT_TRUE(idle(*app));
    EXPECT_FALSE(second_ran);

    test::core(*app).run_bg("падает", [](std::stop_token) { throw IoError("диск полон"); });
    ASSERT_TRUE(test::wait_until([&] { return seen.noted("Ошибка: диск полон"); }, 10));
    ASSERT_TRUE(idle(*app));
    // The next job starts at once.
    Event ran;
    test::core(*app).run_bg("следующая", [&](std::stop_token) { ran.set(); });
    EXPECT_TRUE(ran.wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(idle(*app));
    EXPECT_NE(files::read(paths::log_file()).value_or("").find("задача «падает» упала"),
              std::string::npos);
    // Run on the caller's thread, a failure is reported the same way and returned.
    EXPECT_FALSE(app->run_now("сразу", [](std::stop_token) { throw ArgumentError("плохо"); }));
    EXPECT_TRUE(test::wait_until([&] { return seen.noted("Ошибка: плохо"); }, 10));
    EXPECT_TRUE(app->run_now("сразу", [](std::stop_token) {}));
}

// Quitting is a step of the controller: requests made before it are handled first, in their
// order, so a job asked for just before quitting starts and is then told to stop, and nothing
// starts after it (a quit thread that closed the controller behind its back let such a job
// either vanish or run on with a stop source it never stopped).
TEST_F(AppTest, QuittingIsHandledAfterTheRequestsBeforeItAndStopsTheJobTheyStarted) {
    auto app = make_app();
    // A listener that holds the controller thread, so that the job's request and the quit are
    // both waiting when it goes on.
    Event hold, held;
    app->on_notify([&](const std::string& text) {
        if (text != "hold") return;
        held.set();
        hold.wait();
    });
    app->notify("hold");
    ASSERT_TRUE(held.wait_for(std::chrono::seconds(30)));
    std::atomic<bool> started{false}, stopped{false}, late{false};
    test::core(*app).run_bg("до выхода", [&](std::stop_token stop) {
        started = true;
        stopped = stopped_within(stop, std::chrono::seconds(60));
    });
    bool ended = false;
    Thread quitting = start_thread("quit", [&] { ended = app->shutdown(); });
    // A quit that did not wait for the controller would have closed it by now.
    test::wait_until([&] { return test::core(*app).closing(); }, 1.0);
    hold.set();
    quitting.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(started);
    EXPECT_TRUE(test::wait_until([&] { return stopped.load(); }, 30));
    EXPECT_TRUE(test::core(*app).closing());
    test::core(*app).run_bg("после выхода", [&](std::stop_token) { late = true; });
    app->settle();
    EXPECT_FALSE(late);
    EXPECT_EQ(app->state()->busy, "завершаю работу");
}

TEST_F(AppTest, EachNotificationIsNumberedAndFollowedByOneChangeAfterItsListeners) {
    VpnApp app([] {}, system());
    std::vector<std::string> order;
    app.on_notify([&](const std::string&) {
        order.push_back("first");
        throw std::runtime_error("listener broke");
    });
    app.on_notify([&](const std::string& text) {
        order.push_back("second:" + text + ":" +
                        std::to_string(test::core(app).last_note().second));
    });
    app.on_state([&](const std::shared_ptr<const AppState>& state) {
        order.push_back("change:" + std::to_string(state->note_id));
    });
    app.on_state([&](const std::shared_ptr<const AppState>&) {
        throw std::runtime_error("change listener broke");
    });
    app.on_state([&](const std::shared_ptr<const AppState>&) { order.push_back("change 2"); });
    app.settle();
    order.clear();  // the first state, published as the controller starts
    EXPECT_EQ(test::core(app).last_note(), (std::pair<std::string, long long>{"", 0}));

    app.notify("привет");
    app.settle();
    EXPECT_EQ(order,
              (std::vector<std::string>{"first", "second:привет:1", "change:1", "change 2"}));
    app.notify("ещё");
    app.settle();
    EXPECT_EQ(test::core(app).last_note(), (std::pair<std::string, long long>{"ещё", 2}));
    EXPECT_EQ(app.state()->note, "ещё");
    EXPECT_EQ(std::count(order.begin(), order.end(), "change 2"), 2);
    const std::string log = files::read(paths::log_file()).value_or("");
    EXPECT_NE(log.find("обработчик уведомления упал"), std::string::npos);
    EXPECT_NE(log.find("обработчик изменения упал"), std::string::npos);
}

TEST_F(AppTest, TheSnapshotFollowsTheCacheFileAndTheCountryLists) {
    make_net({{.country = "JP"}, {.country = "DE"}, {.country = "US"}, {.country = "GB"}});
    set_settings({{"prefer", "de, nl,,fr"}, {"exclude", " us ,, gb"}});
    auto app = make_app();

    Json before = test::core(*app).snapshot();
    std::vector<std::string> keys;
    for (auto it = before.begin(); it != before.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"busy",
                                              "note",
                                              "note_id",
                                              "connected",
                                              "blocked",
                                              "mode",
                                              "tun_supported",
                                              "tun_unavailable",
                                              "location",
                                              "current",
                                              "endpoint",
                                              "alive",
                                              "locations",
                                              "scanned_at",
                                              "auto_rescan",
                                              "interval",
                                              "autostart",
                                              "connect_on_start",
                                              "discover",
                                              "kill_switch",
                                              "double_hop",
                                              "second_hop",
                                              "second_hop_skipped",
                                              "second_hop_active",
                                              "last_scan",
                                              "engine_missing",
                                              "engine_error"}));
    EXPECT_EQ(before["alive"], 0);
    EXPECT_EQ(before["locations"], Json::array());
    EXPECT_EQ(before["scanned_at"], 0.0);
    EXPECT_TRUE(before["last_scan"].is_null());
    EXPECT_TRUE(before["current"].is_null());
    EXPECT_TRUE(before["second_hop"].is_null());
    EXPECT_EQ(before["connected"], false);
    EXPECT_EQ(before["mode"], "proxy");  // TUN is missing here, whatever the file says
    EXPECT_EQ(before["interval"], "30m");
    EXPECT_EQ(test::core(*app).refresh()->title(), "larkway — не подключено");

    // Same latency for Japan and Germany: the preferred country wins by its bonus, and the
    // excluded ones are gone.
    std::vector<Result> results;
    for (std::size_t i = 0; i < 4; ++i)
        results.push_back(test::working_result(net->record(i), 200, specs[i].country));
    state::save_results(results);
    std::vector<Result> ranked = test::core(*app).ranked();
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].country, "DE");
    EXPECT_EQ(ranked[1].country, "JP");
    EXPECT_DOUBLE_EQ(ranked[0].score - ranked[1].score, probing::COUNTRY_BONUS);

    // The next snapshot reads the new file without a restart.
    Json after = test::core(*app).snapshot();
    EXPECT_EQ(after["alive"], 2);
    EXPECT_EQ(after["locations"].size(), 2u);
    EXPECT_EQ(after["locations"][0]["code"], "DE");
    EXPECT_GT(after["scanned_at"].get<double>(), 0.0);
}

// The periodic look, case by case: while nothing happens it reads no file and starts no
// process (counted through the files layer and the process layer, where the system proxy's
// tools on macOS and every engine start also pass), yet what it is there for is still seen:
// the engine of the session dying, and a session another process starts or ends.
TEST_F(AppTest, TheIdleLookReadsNoFileAndStartsNoProcessYetSeesTheConnectionChange) {
    make_net({{.country = "DE"}});
    test::install_engine();
    cache({0});
    struct Case {
        const char* name;
        bool connected;  // a session runs while the looks are counted
    };
    for (const Case& c : {Case{"without a session", false}, Case{"with a running session", true}}) {
        SCOPED_TRACE(c.name);
        const int port = engine::free_ports(1)[0];
        if (c.connected) connection::Connector().start({net->record(0)}, {.port = port});
        std::atomic<int> looks{0};
        AppSystem s = system();
        s.refresh_s = 0.02;
        s.after_look = [&looks] { ++looks; };
        auto app = make_app(std::move(s));
        app->settle();
        ASSERT_EQ(app->state()->connected(), c.connected);
        // Past the first look, then ten more with nothing happening.
        ASSERT_TRUE(test::wait_until([&] { return looks >= 2; }, 30));
        const std::uint64_t reads = files::reads_started();
        const std::uint64_t processes = engine::processes_started();
        const int from = looks;
        ASSERT_TRUE(test::wait_until([&] { return looks >= from + 10; }, 60));
        EXPECT_EQ(files::reads_started() - reads, 0u);
        EXPECT_EQ(engine::processes_started() - processes, 0u);
        EXPECT_EQ(app->state()->connected(), c.connected);

        if (c.connected) {
            // The engine dies: the look sees it without being told.
            const int pid = state::load_session()["pid"].get<int>();
            ASSERT_TRUE(engine::process_guard::terminate(pid));
            EXPECT_TRUE(test::wait_until([&] { return !app->state()->connected(); }, 30));
            EXPECT_TRUE(app->state()->status.session.has_value());
            connection::Connector().stop();
            EXPECT_TRUE(test::wait_until([&] { return !app->state()->status.session; }, 30));
        } else {
            // Another process connects, then disconnects.
            connection::Connector().start({net->record(0)}, {.port = port});
            EXPECT_TRUE(test::wait_until([&] { return app->state()->connected(); }, 30));
            connection::Connector().stop();
            EXPECT_TRUE(test::wait_until([&] { return !app->state()->status.session; }, 30));
        }
        EXPECT_TRUE(app->shutdown());
    }
}

TEST_F(AppTest, TheCurrentCountryIsOneCountryOrAuto) {
    make_net({{.country = "DE"}, {.country = "DE"}, {.country = "NL"}});
    cache({0, 1, 2});
    auto app = make_app();
    auto status = [&](const std::vector<std::size_t>& indexes, bool blocking = false) {
        connection::Status s;
        s.running = true;
        s.session.emplace();
        for (std::size_t i : indexes)
            s.session->nodes.push_back({"n", net->record(i).endpoint(), "trojan"});
        s.session->blocking = blocking;
        return s;
    };
    EXPECT_EQ(test::core(*app).current_location(status({0, 1})), (Country{"DE", "Германия"}));
    EXPECT_EQ(test::core(*app).current_location(status({0, 2})), (Country{"", "Авто"}));
    EXPECT_EQ(test::core(*app).current_location(status({}, true)), (Country{"", "Авто"}));
    EXPECT_EQ(test::core(*app).current_location(connection::Status{}), std::nullopt);
    // An endpoint the cache does not know counts as a country of its own (the empty one).
    connection::Status unknown = status({0});
    unknown.session->nodes.push_back({"n", "203.0.113.1:443", "trojan"});
    EXPECT_EQ(test::core(*app).current_location(unknown).value_or(Country{"?", ""}).code, "");
}

// ---- the foreground scan and the first run ----

#ifdef LARKWAY_TEST_ENGINE_BUILD
// The test engine build's archive, served where the installer looks for releases.
void serve_engine_archive(SimInternet& net) {
    fs::path digests = LARKWAY_TEST_ENGINE_DIGESTS;
    auto build = engine::engine_build();
    auto archive = files::read(digests.parent_path() / build.archive);
    ASSERT_TRUE(archive) << "the test build's archive lies beside " << digests;
    net.web().route("/SagerNet/sing-box/releases/download/v1.13.19/" + build.archive,
                    test::HttpReply::text(*archive, "application/octet-stream"));
}
#endif

TEST_F(AppTest, TheFirstRunInstallsTheEngineScansWithPacedProgressAndNeverConnects) {
#ifndef LARKWAY_TEST_ENGINE_BUILD
    GTEST_SKIP() << "not a test engine build";
#else
    // Results about a tenth of a second apart: each node slower than the one before.
    std::vector<SimNodeSpec> nodes;
    for (int i = 0; i < 24; ++i)
        nodes.push_back({.latency = std::chrono::milliseconds(40 * i), .country = "DE"});
    nodes.push_back({.behaviour = NodeBehaviour::refusing});
    make_net(nodes);
    serve_engine_archive(*net);
    std::vector<std::size_t> all(nodes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    publish(all);
    set_settings({{"connect_on_start", true}, {"discover", false}});
    auto app = make_app();
    EXPECT_FALSE(app->engine_ready());
    EXPECT_TRUE(test::core(*app).snapshot()["last_scan"].is_null());

    app->start(/*connect_now=*/true);
    ASSERT_TRUE(test::wait_until(
        [&] { return seen.noted("Готово: 24 рабочих узлов. Можно подключаться."); }, 120))
        << ::testing::PrintToString(seen.all_notes());
    ASSERT_TRUE(idle(*app));
    EXPECT_EQ(seen.all_notes(),
              (std::vector<std::string>{"Первый запуск: скачиваю движок sing-box, ~45 МБ...",
                                        "Движок установлен",
                                        "Ищу рабочие узлы — это займёт несколько минут...",
                                        "Готово: 24 рабочих узлов. Можно подключаться."}));
    EXPECT_TRUE(app->engine_ready());
    // The first run never connects, whatever the flag and the setting say.
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_FALSE(test::core(*app).job_running());

    Json last_scan = test::core(*app).snapshot()["last_scan"];
    // The user's list and the built-in ones (which the raw-file host does not have).
    const std::size_t sources = probing::default_sources().size() + 1;
    EXPECT_EQ(last_scan, (Json{{"sources", sources},
                               {"working_sources", 1},
                               {"nodes", 25},
                               {"tested", 25},
                               {"alive", 24}}))
        << last_scan;
    EXPECT_EQ(state::load_settings(true)["last_scan"], last_scan);

    // Progress: the first result at once, then at most one text a second.
    std::vector<std::pair<std::string, double>> progress;
    {
        std::lock_guard lock(seen.mutex);
        for (const auto& entry : seen.busy)
            if (entry.first.starts_with("проверено ")) progress.push_back(entry);
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(progress[0].first.starts_with("проверено 1 из 25, живых ")) << progress[0].first;
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].second - progress[i - 1].second, 0.9) << progress[i].first;
    // The first thing shown busy (after the idle state published at construction).
    auto first_busy = std::find_if(seen.busy.begin(), seen.busy.end(),
                                   [](const auto& b) { return !b.first.empty(); });
    ASSERT_NE(first_busy, seen.busy.end());
    EXPECT_EQ(first_busy->first, "первичная настройка");
    EXPECT_EQ(test::core(*app).busy(), "");
#endif
}

// Where the release host cannot be reached: the state keeps saying why while the engine is
// missing (not only a note), a wrong archive is refused, and the published one installs.
TEST_F(AppTest, AnEngineThatCannotBeDownloadedStaysInTheStateUntilAnArchiveInstallsIt) {
#ifndef LARKWAY_TEST_ENGINE_BUILD
    GTEST_SKIP() << "not a test engine build";
#else
    make_net({{.country = "DE"}});  // the release host answers 404 for every archive
    set_settings({{"discover", false}});
    auto app = make_app();
    app->start(false);
    ASSERT_TRUE(idle(*app));
    Json state = test::core(*app).snapshot();
    EXPECT_TRUE(state["engine_missing"].get<bool>());
    const std::string why = state["engine_error"].get<std::string>();
    EXPECT_TRUE(why.starts_with("Не удалось скачать движок: ")) << why;

    const fs::path wrong = home.path() / "Загрузки" / "не тот.tar.gz";
    fs::create_directories(wrong.parent_path());
    files::write_atomic(wrong, "not the published archive");
    app->install_engine_from(wrong);
    ASSERT_TRUE(idle(*app));
    state = test::core(*app).snapshot();
    EXPECT_TRUE(state["engine_missing"].get<bool>());
    EXPECT_TRUE(state["engine_error"].get<std::string>().starts_with("Архив не подошёл: "))
        << state["engine_error"];
    EXPECT_FALSE(app->engine_ready());

    const fs::path digests = LARKWAY_TEST_ENGINE_DIGESTS;
    const fs::path published = digests.parent_path() / engine::engine_build().archive;
    const fs::path copy = wrong.parent_path() / "sing-box от друга.tar.gz";
    fs::copy_file(published, copy);
    app->install_engine_from(copy);
    ASSERT_TRUE(idle(*app));
    EXPECT_TRUE(app->engine_ready());
    state = test::core(*app).snapshot();
    EXPECT_FALSE(state["engine_missing"].get<bool>());
    EXPECT_EQ(state["engine_error"], "");
    EXPECT_TRUE(seen.noted("Движок установлен"));
#endif
}

// A verified engine that this computer cannot start is shown as the engine's failure with
// its own words, not as an installed engine that then blames the nodes.
TEST_F(AppTest, AVerifiedEngineThatCannotStartIsShownAsTheEnginesFailure) {
    make_net({{.country = "DE"}});
    test::install_engine();
    set_settings({{"discover", false}});
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    auto app = make_app();
    app->start(false);
    ASSERT_TRUE(idle(*app));
    Json state = test::core(*app).snapshot();
    EXPECT_TRUE(state["engine_missing"].get<bool>());
    EXPECT_EQ(state["engine_error"],
              "движок не запускается: завершился с кодом 2: fatal error: bcryptprimitives.dll "
              "not found");
}

// ---- start-up ----

TEST_F(AppTest, ConnectOnStartLeavesARunningSessionAloneWhileConnectNowReconnects) {
    make_net({{.country = "DE"}, {.country = "DE"}});
    test::install_engine();
    cache({0, 1});
    set_settings({{"connect_on_start", true}});
    const int port = engine::free_ports(1)[0];
    connection::Connector().start({net->record(0)}, {.port = port});
    const int first_pid = state::load_session()["pid"].get<int>();

    auto quiet = make_app();
    quiet->start(/*connect_now=*/false);
    quiet->settle();
    EXPECT_FALSE(test::core(*quiet).job_running());
    EXPECT_EQ(state::load_session()["pid"], first_pid);
    EXPECT_EQ(seen.all_notes(), std::vector<std::string>{});
    quiet.reset();

    auto eager = make_app();
    eager->start(/*connect_now=*/true);
    ASSERT_TRUE(test::wait_until([&] { return seen.noted("Подключено: Германия"); }, 60))
        << ::testing::PrintToString(seen.all_notes());
    ASSERT_TRUE(idle(*eager));
    EXPECT_NE(state::load_session()["pid"], first_pid);
    EXPECT_EQ(test::core(*eager).refresh()->title(), "larkway — прокси: Германия");
    EXPECT_TRUE(eager->shutdown());
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

TEST_F(AppTest, AStrayEngineThatMayNotBeStoppedGivesTheManualHintAndStartGoesOn) {
    make_net({});
    test::install_engine();
    set_settings({{"auto_rescan", true}});
    // The system proxy this program set still points at a port where nothing listens.
    const int dead_port = engine::free_ports(1)[0];
    test::leave_proxy_behind(dead_port);
    AppSystem s = system();
    s.stop_stray_engines = [] { return connection::StrayStop{1, {4242}}; };
    auto app = make_app(s);
    app->start(false);
    ASSERT_TRUE(idle(*app));  // the first run: no cached results
    const std::vector<std::string> notes = seen.all_notes();
    ASSERT_GE(notes.size(), 4u) << ::testing::PrintToString(notes);
    EXPECT_EQ(std::vector<std::string>(notes.begin(), notes.begin() + 4),
              (std::vector<std::string>{
                  "Остановил VPN, оставшийся от прошлого запуска, — интернет восстановлен",
                  "От прошлого запуска остался VPN с правами администратора — перезапускаюсь с "
                  "правами, чтобы его отключить",
                  std::string("Права не выданы. Отключите вручную: ") + osinfo::KILL_ENGINE_HINT,
                  "Снял зависший прокси 127.0.0.1:" + std::to_string(dead_port) +
                      " — интернет восстановлен"}));
    EXPECT_EQ(relaunches, (std::vector<std::vector<std::string>>{{"tray", "--restarted"}}));
    EXPECT_EQ(exit_requests, 0);
    EXPECT_TRUE(test::core(*app).snapshot()["auto_rescan"].get<bool>());
    EXPECT_EQ(connection::Connector().orphaned_proxy_port(), std::nullopt);

    // With the elevation granted, this instance quits and start stops right there.
    seen.notes.clear();
    relaunch_succeeds = true;
    test::leave_proxy_behind(dead_port);
    auto elevated = make_app(s);
    elevated->start(false);
    elevated->settle();
    EXPECT_EQ(exit_requests, 1);
    EXPECT_FALSE(test::core(*elevated).job_running());
    EXPECT_FALSE(seen.noted("Снял зависший прокси 127.0.0.1:" + std::to_string(dead_port) +
                            " — интернет восстановлен"));
}

TEST_F(AppTest, TheAutomaticRescanShowsItsWorkAsBusyAndItsDoneSilently) {
    make_net({{.country = "DE"}, {.country = "NL"}});
    test::install_engine();
    publish({0, 1});
    set_settings({{"discover", false}});
    auto app = make_app();
    app->toggle_auto();
    EXPECT_EQ(notes_after(*app), std::vector<std::string>{"Автообновление узлов каждые 30m"});
    EXPECT_TRUE(test::core(*app).snapshot()["auto_rescan"].get<bool>());
    EXPECT_EQ(state::load_settings(true)["auto_rescan"], true);

    test::core(*app).auto_rescan().trigger_now();
    // The rescan's events reach the controller after its run is counted: wait for its end there.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lock(seen.mutex);
            return test::core(*app).auto_rescan().run_count() == 1 && seen.busy.size() >= 2 &&
                   seen.busy.back().first.empty();
        },
        90));
    app->settle();
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_GE(seen.busy.size(), 2u);
        EXPECT_EQ(seen.busy[seen.busy.size() - 2].first, "быстрая перепроверка");
        EXPECT_EQ(seen.busy.back().first, "");
    }
    EXPECT_EQ(seen.all_notes().size(), 1u);  // "done" shows nothing
    EXPECT_EQ(test::core(*app).ranked().size(), 2u);

    app->toggle_auto();
    EXPECT_EQ(notes_after(*app).back(), "Автообновление узлов выключено");
    EXPECT_FALSE(test::core(*app).snapshot()["auto_rescan"].get<bool>());
    EXPECT_EQ(state::load_settings(true)["auto_rescan"], false);
}

// ---- user actions ----

// Waits for the note `text` and for the job that sent it to end.
#define EXPECT_NOTE(app, text)                                              \
    do {                                                                    \
        EXPECT_TRUE(test::wait_until([&] { return seen.noted(text); }, 90)) \
            << ::testing::PrintToString(seen.all_notes());                  \
        EXPECT_TRUE(idle(*(app)));                                          \
    } while (0)

TEST_F(AppTest, ConnectWithAnEmptyCacheScansFirstThenDisconnectRestoresTheProxy) {
    make_net({{.country = "DE"}, {.country = "DE"}});
    test::install_engine();
    publish({0, 1});
    set_settings({{"discover", false}});
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();
    auto app = make_app();

    app->connect();
    EXPECT_NOTE(app, "Подключено: Германия");
    std::vector<std::string> notes = seen.all_notes();
    EXPECT_EQ(notes.front(), "Узлов пока нет — сканирую, это несколько минут...");
    Json snap = test::core(*app).snapshot();
    EXPECT_EQ(snap["connected"], true);
    EXPECT_EQ(snap["blocked"], false);
    EXPECT_EQ(snap["current"], (Json{{"code", "DE"}, {"name", "Германия"}}));
    EXPECT_FALSE(snap["endpoint"].get<std::string>().empty());
    EXPECT_EQ(snap["second_hop_active"], false);
    EXPECT_FALSE(test::core(*app).refresh()->browser_only());
    EXPECT_NE(test::proxy_settings_seen_by_others(), users);

    app->disconnect();
    EXPECT_NOTE(app, "Отключено");
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    app->disconnect();
    EXPECT_NOTE(app, "Подключения не было");

    // Without a session, a proxy this program left on a dead port gives the user's back.
    test::leave_proxy_behind(engine::free_ports(1)[0]);
    seen.notes.clear();
    app->disconnect();
    EXPECT_NOTE(app, "Отключено");
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
}

TEST_F(AppTest, ACacheThatNoLongerWorksIsRescannedOnceAndAnEmptyScanSaysSo) {
    make_net({{.behaviour = NodeBehaviour::dead, .country = "NL"},
              {.country = "DE"},
              {.country = "DE"}});
    test::install_engine();
    cache({0});
    publish({1, 2});
    set_settings({{"discover", false}});
    auto app = make_app();
    app->connect(true);
    EXPECT_NOTE(app, "Подключено: Германия");
    EXPECT_TRUE(seen.noted("Узлы из кеша больше не работают — ищу свежие..."));
    EXPECT_TRUE(test::core(*app).refresh()->browser_only());
    app->disconnect();
    EXPECT_NOTE(app, "Отключено");

    // Lists whose nodes are all dead: the scan finds none.
    fs::remove(paths::results_file());
    publish({0});
    seen.notes.clear();
    app->connect();
    EXPECT_NOTE(app, "Живых узлов не нашлось. Попробуй позже.");
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

TEST_F(AppTest, AReconnectThatFindsNoWorkingNodeKeepsAProtectedConnectionBlocked) {
    // Connected; then every node dies and the lists offer nothing alive. A reconnect (another
    // country, the mode, the second hop) must not leave the user going direct with the kill
    // switch on; with it off, the connection is removed as before.
    for (bool kill_switch : {true, false}) {
        SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
        test::TempHome home;
        test::reset_proxy_settings();
        make_net({{.country = "DE"}, {.country = "DE"}});
        test::install_engine();
        cache({0, 1});
        publish({0, 1});
        set_settings({{"discover", false}, {"kill_switch", kill_switch}});
        test::set_users_own_proxy();
        const std::string users = test::proxy_settings_seen_by_others();
        auto app = make_app();
        app->connect();
        EXPECT_NOTE(app, "Подключено: Германия");
        // Probes that reach the health endpoint from this computer's own address went around
        // the nodes (the scan's own requests go to other hosts or through the nodes).
        auto direct_probes = [&] {
            std::size_t n = 0;
            for (const auto& request : net->health().requests())
                if (request.peer_address == "127.0.0.1") ++n;
            return n;
        };
        const std::size_t direct = direct_probes();

        for (std::size_t i : {0u, 1u}) net->node(i).set_behaviour(NodeBehaviour::dead);
        seen.notes.clear();
        app->connect();
        if (kill_switch) {
            EXPECT_NOTE(app, BLOCKED_MESSAGE);
            const connection::Status status = app->session();
            EXPECT_TRUE(status.blocked());
            EXPECT_TRUE(test::core(*app).snapshot()["blocked"].get<bool>());
            EXPECT_EQ(connection::sysproxy::local_target(), app->proxy_port());
            EXPECT_FALSE(connection::proxy_alive(app->proxy_port(), 2.0));
            EXPECT_FALSE(seen.noted(
                "Рабочих узлов сейчас нет. Интернет работает напрямую, попробуй позже."));
            EXPECT_EQ(direct_probes(), direct);
        } else {
            EXPECT_NOTE(app,
                        "Рабочих узлов сейчас нет. Интернет работает напрямую, попробуй позже.");
            EXPECT_FALSE(app->session().session);
            EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
        }
        app->disconnect();
        EXPECT_TRUE(idle(*app));
        EXPECT_FALSE(app->session().session);
        EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    }
}

TEST_F(AppTest, TunWithoutRightsAndElevationDeclinedStaysInProxyModeWithoutConnecting) {
    make_net({{.country = "DE"}});
    test::install_engine();
    cache({0});
    set_settings({{"mode", "tun"}, {TUN_CHOSEN_KEY, true}});
    AppSystem s = system();
    s.connector.tun_supported = true;
    auto app = make_app(s);
    EXPECT_EQ(test::core(*app).snapshot()["mode"], "tun");
    app->connect();
    EXPECT_NOTE(app, "Права администратора не выданы — остаюсь в режиме прокси");
    EXPECT_EQ(notes_after(*app), (std::vector<std::string>{
                                     "Режим TUN требует прав администратора — перезапускаю",
                                     "Права администратора не выданы — остаюсь в режиме прокси"}));
    EXPECT_EQ(relaunches,
              (std::vector<std::vector<std::string>>{{"tray", "--restarted", "--connect"}}));
    EXPECT_EQ(state::load_settings(true)["mode"], "proxy");
    EXPECT_EQ(test::core(*app).snapshot()["mode"], "proxy");
    EXPECT_FALSE(fs::exists(paths::session_file()));
}

// Linux: whole-traffic mode starts its engine through polkit. A refusal there leaves the
// mode at proxy and says why; no engine runs. (The stand-in pkexec refuses as pkexec does
// when the user dismisses the dialog; the real engine's elevated start is in the real-engine
// tier.)
TEST_F(AppTest, TunRefusedThroughPolkitStaysInProxyModeAndSaysWhy) {
    make_net({{.country = "DE"}});
    test::install_engine();
    cache({0});
    const fs::path refusing = home.path() / "pkexec";
    files::write_atomic(refusing, "#!/bin/sh\nexit 126\n", 0755);
    test::ScopedEnv pkexec("LARKWAY_TEST_PKEXEC", refusing.string());
    test::ScopedEnv helper("LARKWAY_TEST_TUN_HELPER", "/bin/true");
    set_settings({{"mode", "tun"}, {TUN_CHOSEN_KEY, true}});
    AppSystem s = system();
    s.connector = {true, [] { return true; }, true, true};
    auto app = make_app(s);
    ASSERT_EQ(test::core(*app).snapshot()["mode"], "tun");
    app->connect();
    EXPECT_NOTE(app,
                "права на запуск sing-box не выданы (запрос отклонён) — режим «весь трафик» "
                "не включён, остаюсь в режиме прокси");
    EXPECT_EQ(state::load_settings(true)["mode"], "proxy");
    EXPECT_EQ(test::core(*app).snapshot()["mode"], "proxy");
    EXPECT_TRUE(relaunches.empty());
    EXPECT_FALSE(connection::Connector().status().running);
}

// `larkway connect --mode tun`: the mode asked for this connection, whatever the setting; where
// the system has none, the reason and no connection.
TEST_F(AppTest, AModeAskedForOneConnectionFollowsWhatTheSystemOffers) {
    make_net({{.country = "DE"}});
    test::install_engine();
    cache({0});
    set_settings({{"mode", "proxy"}});
    {
        AppSystem s = system();
        s.connector.tun_unavailable = "нет polkit (pkexec)";
        auto app = make_app(s);
        bool connected = true;
        app->run_now("подключаюсь", [&](std::stop_token stop) {
            connected = app->connect_job(stop, false, {.mode = Mode::tun});
        });
        EXPECT_FALSE(connected);
        EXPECT_NOTE(app,
                    "Режим «весь трафик» недоступен: нет polkit (pkexec) — подключись в "
                    "режиме прокси");
        EXPECT_FALSE(fs::exists(paths::session_file()));
    }
    // Offered through polkit, it is asked for although the setting says proxy (the stand-in
    // pkexec refuses, as the user may).
    const fs::path refusing = home.path() / "pkexec";
    files::write_atomic(refusing, "#!/bin/sh\nexit 126\n", 0755);
    test::ScopedEnv pkexec("LARKWAY_TEST_PKEXEC", refusing.string());
    test::ScopedEnv helper("LARKWAY_TEST_TUN_HELPER", "/bin/true");
    AppSystem s = system();
    s.connector = {true, [] { return true; }, true, true};
    auto app = make_app(s);
    bool connected = true;
    app->run_now("подключаюсь", [&](std::stop_token stop) {
        connected = app->connect_job(stop, false, {.mode = Mode::tun});
    });
    EXPECT_FALSE(connected);
    EXPECT_NOTE(app,
                "права на запуск sing-box не выданы (запрос отклонён) — режим «весь трафик» "
                "не включён, остаюсь в режиме прокси");
    EXPECT_FALSE(connection::Connector().status().running);
}

// On Linux "tun" in the file counts only once the user chose it there: builds before it was
// offered saved "tun" as a default they never applied, and the mode asks for a password.
TEST_F(AppTest, OnLinuxTheModeIsTunOnlyWhenTheUserChoseIt) {
    struct Case {
        Json settings;
        bool supported;
        const char* mode;
    };
    const Case cases[] = {
        {{{"mode", "tun"}}, true, osinfo::IS_WINDOWS || osinfo::IS_MAC ? "tun" : "proxy"},
        {{{"mode", "tun"}, {TUN_CHOSEN_KEY, true}}, true, "tun"},
        {{{"mode", "tun"}, {TUN_CHOSEN_KEY, "yes"}},
         true,
         osinfo::IS_WINDOWS || osinfo::IS_MAC ? "tun" : "proxy"},
        {{{"mode", "tun"}, {TUN_CHOSEN_KEY, true}}, false, "proxy"},
        {{{"mode", "proxy"}, {TUN_CHOSEN_KEY, true}}, true, "proxy"},
        {Json::object(), true, "proxy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(mode_text(effective_mode(c.settings, c.supported))), c.mode)
            << c.settings.dump();

    // Chosen in the window, it is recorded as chosen and holds from then on.
    set_settings({{"mode", "tun"}});
    AppSystem s = system();
    s.connector.tun_supported = true;
    s.connector.is_admin = [] { return true; };
    auto app = make_app(s);
    app->settle();
    if constexpr (!osinfo::IS_WINDOWS && !osinfo::IS_MAC)
        EXPECT_EQ(test::core(*app).snapshot()["mode"], "proxy");
    app->set_mode(Mode::tun);
    app->settle();
    EXPECT_EQ(test::core(*app).snapshot()["mode"], "tun");
    EXPECT_EQ(state::load_settings(true)[TUN_CHOSEN_KEY], true);
}

TEST_F(AppTest, ModeChangesWhereTunIsMissing) {
    auto app = make_app();
    app->settle();
    const int changes = seen.change_count();
    app->set_mode(Mode::proxy);  // the mode it has already
    app->settle();
    EXPECT_EQ(seen.change_count(), changes);
    app->set_mode(Mode::tun);
    EXPECT_EQ(notes_after(*app),
              std::vector<std::string>{
                  "Режим «весь трафик» на этой системе появится позже — работает прокси"});
    EXPECT_EQ(test::core(*app).snapshot()["mode"], "proxy");
}

TEST_F(AppTest, ChoosingALocationSavesItAndConnectsKeepingABrowserOnlySession) {
    make_net({{.country = "DE"}, {.country = "NL"}, {.country = "RU"}});
    test::install_engine();
    cache({0, 1, 2});
    connection::second_hop::Profile hop;
    hop.kind = connection::second_hop::KIND_IMPORT;
    hop.label = "home.conf";
    hop.private_key = "cHJpdmF0ZQ==";
    hop.addresses = {"10.2.0.2/32"};
    hop.peer_public_key = "cHVibGlj";
    hop.peer_host = "127.0.0.1";
    hop.peer_port = 51820;
    connection::second_hop::save(hop);
    auto app = make_app();

    app->set_location("fr");
    EXPECT_EQ(notes_after(*app),
              std::vector<std::string>{"Франция: живых узлов нет — обнови узлы"});
    EXPECT_EQ(app->settings().location, "");

    app->connect(true);
    EXPECT_NOTE(app, "Подключено: Авто");
    seen.notes.clear();
    app->set_location("nl");  // left open: stays browser-only
    EXPECT_NOTE(app, "Подключено: Нидерланды");
    EXPECT_EQ(app->settings().location, "NL");
    EXPECT_EQ(state::load_settings(true)["location"], "NL");
    EXPECT_TRUE(test::core(*app).refresh()->browser_only());

    // Busy: refused, nothing saved.
    Event release;
    test::core(*app).run_bg("занят", [&](std::stop_token) { release.wait(); });
    ASSERT_TRUE(test::wait_until([&] { return test::core(*app).busy() == "занят"; }, 10));
    app->set_location("de");
    EXPECT_EQ(notes_after(*app).back(), "Подожди, сейчас идёт: занят");
    release.set();
    ASSERT_TRUE(idle(*app));
    EXPECT_EQ(app->settings().location, "NL");

    // Russia with double hop on: the second hop is left out, and the user is told why.
    set_settings({{"double_hop", true}});
    auto again = make_app();
    seen.notes.clear();
    again->set_location("ru", false);
    EXPECT_NOTE(again, "Подключено: Россия");
    EXPECT_EQ(
        seen.all_notes().front(),
        "Россия: двойная защита для этой страны отключается — второй туннель не даёт местного IP");
    Json snap = test::core(*again).snapshot();
    EXPECT_EQ(snap["second_hop_skipped"], true);
    EXPECT_EQ(snap["second_hop_active"], false);
    EXPECT_EQ(snap["second_hop"], (Json{{"label", "home.conf"}, {"kind", "import"}}));
    EXPECT_FALSE(test::core(*again).refresh()->browser_only());
    EXPECT_TRUE(again->shutdown());
}

TEST_F(AppTest, TheSecondHopActions) {
    make_net({{.country = "DE"}, {.country = "DE"}, {.country = "DE"}});
    test::install_engine();
    cache({1, 2});
    auto app = make_app();

    app->toggle_double_hop();
    EXPECT_EQ(notes_after(*app),
              std::vector<std::string>{"Сначала выберите WireGuard-конфиг или получите WARP"});
    EXPECT_EQ(test::core(*app).snapshot()["double_hop"], false);

    // A file that is not a WireGuard configuration changes nothing.
    const fs::path bad = home.path() / "bad.conf";
    std::ofstream(bad) << "[Interface]\nPrivateKey = x\n";
    app->import_second_hop(bad.string());
    EXPECT_TRUE(notes_after(*app).back().starts_with("Конфиг не подошёл: "))
        << seen.all_notes().back();
    EXPECT_FALSE(connection::second_hop::load());
    app->import_second_hop((home.path() / "missing.conf").string());
    EXPECT_TRUE(notes_after(*app).back().starts_with("Конфиг не подошёл: "))
        << seen.all_notes().back();

    // The server of the second hop is simulated node 0.
    const Node& server = net->record(0);
    const fs::path good = home.path() / "home.conf";
    std::ofstream(good)
        << "[Interface]\nPrivateKey = aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tIT0=\n"
           "Address = 10.2.0.2/32\n\n[Peer]\n"
           "PublicKey = cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXIhIT0=\nEndpoint = "
        << server.server << ":" << server.port << "\n";
    app->import_second_hop(good.string());
    EXPECT_EQ(notes_after(*app).back(), "Второй туннель: home.conf (" + server.server + ")");

    app->toggle_double_hop();
    app->settle();
    EXPECT_EQ(state::load_settings(true)["double_hop"], true);
    app->connect();
    EXPECT_NOTE(app, "Подключено: Германия");
    EXPECT_EQ(test::core(*app).snapshot()["second_hop_active"], true);

    // Forgetting it while connected through it reconnects without it.
    seen.notes.clear();
    app->forget_second_hop();
    EXPECT_EQ(notes_after(*app).front(), "Профиль второго туннеля удалён");
    EXPECT_NOTE(app, "Подключено: Германия");
    Json snap = test::core(*app).snapshot();
    EXPECT_EQ(snap["second_hop_active"], false);
    EXPECT_EQ(snap["double_hop"], false);
    EXPECT_TRUE(snap["second_hop"].is_null());
    EXPECT_TRUE(app->shutdown());
}

TEST_F(AppTest, TheSwitchesTheReportAndTheFolder) {
    auto app = make_app();
    app->toggle_kill_switch();
    app->toggle_discover();
    app->toggle_connect_on_start();
    app->settle();
    Json stored = state::load_settings(true);
    EXPECT_EQ(stored["kill_switch"], false);
    EXPECT_EQ(stored["discover"], false);
    EXPECT_EQ(stored["connect_on_start"], true);
    Json snap = test::core(*app).snapshot();
    EXPECT_EQ(snap["kill_switch"], false);
    EXPECT_EQ(snap["discover"], false);
    EXPECT_EQ(snap["connect_on_start"], true);
    EXPECT_EQ(seen.all_notes(), std::vector<std::string>{});  // the switches say nothing

    app->toggle_autostart();
    EXPECT_EQ(notes_after(*app).back(), osinfo::AUTOSTART_ON_NOTE);
    // The notes name the system the program runs on, never another one.
    for (const std::string note : {osinfo::AUTOSTART_ON_NOTE, osinfo::TRAY_HINT_NOTE})
        EXPECT_EQ(note.find("Windows") != std::string::npos, osinfo::IS_WINDOWS) << note;
    EXPECT_EQ(test::core(*app).snapshot()["autostart"], true);
    app->toggle_autostart();
    EXPECT_EQ(notes_after(*app).back(), "Автозапуск выключен");
    EXPECT_EQ(test::core(*app).snapshot()["autostart"], false);

    app->build_report();
    EXPECT_NOTE(app, "Отчёт собран: larkway-report.txt — открываю папку");
    app->open_folder();
    // The file manager is asked off the controller thread.
    EXPECT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lock(seen.mutex);
            return opened.size() == 2;
        },
        10));
    EXPECT_EQ(opened, (std::vector<fs::path>{paths::app_dir(), paths::app_dir()}));
    EXPECT_TRUE(fs::exists(paths::report_file()));
}

}  // namespace
}  // namespace larkway::app

// The desktop application for real under a virtual display: the window with its page on the
// controller (engine stand-in, simulated nodes), connected through the page's state, a
// screenshot that shows the page; quitting while connected; a second launch of the program
// that shows the first one's window; SIGTERM.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app_core_access.h"
#include "app_setup.h"
#include "cli_runner.h"
#include "connection/sysproxy.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/state.h"
#include "desktop/desktop.h"
#include "desktop/gui_thread.h"
#include "desktop/page_bridge.h"
#include "desktop/window.h"
#include "desktop/window_shell.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "proxy_settings.h"
#include "scan_options.h"
#include "scoped_env.h"
#include "sim_internet.h"
#include "sim_process.h"
#include "temp_home.h"
#include "virtual_display.h"
#include "wait_until.h"

namespace larkway::desktop {
namespace {

namespace fs = std::filesystem;

// Pixels of a PNG with the colour (r, g, b), and how many colours it has at all.
std::pair<int, std::size_t> look_at(const std::string& png, int r, int g, int b) {
    struct Reader {
        const std::string* data;
        std::size_t at = 0;
    } reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* out, unsigned int length) {
            auto* rd = static_cast<Reader*>(closure);
            if (rd->at + length > rd->data->size()) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(out, rd->data->data() + rd->at, length);
            rd->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    int matching = 0;
    std::set<std::uint32_t> colours;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(surface),
                  h = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t p;
                std::memcpy(&p, data + y * stride + x * 4, 4);
                colours.insert(p & 0xffffff);
                if (int((p >> 16) & 255) == r && int((p >> 8) & 255) == g && int(p & 255) == b)
                    ++matching;
            }
        }
    }
    cairo_surface_destroy(surface);
    return {matching, colours.size()};
}

TEST(DesktopWindow, ConnectedPageOnScreenThenQuitRestoresTheProxyOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "WebKit's web process is not built for the sanitizers; the optimised build runs this";
#else
    test::VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    test::TempHome home;
    // GIO's keyfile store (the tests' stand-in for dconf) reloads its file from the GUI loop and
    // may lose a value another thread wrote just before, so this test asks the connector what
    // it set and whether the proxy still points here; the user's own proxy given back byte for
    // byte is tested where no GUI loop runs (the connection and controller tests).
    test::reset_proxy_settings();
    test::SimInternet net({.nodes = {{.country = "DE"}, {.country = "DE"}}});
    test::install_engine();
    // The nodes come from a scan: one list on the raw-file host.
    std::string list;
    for (const Node& node : net.records())
        list += "trojan://sim-secret@" + node.server + ":" + std::to_string(node.port) + "#n\n";
    net.web().route("/list.txt", test::HttpReply::text(list));
    files::write_atomic(paths::sources_file(), net.web().url("/list.txt") + "\n");
    state::update_settings([](Json& s) { s["discover"] = false; });

    DesktopOptions options;
    options.api_port = engine::free_ports(1)[0];
    options.system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    options.system.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
    options.system.open_folder = [](const fs::path&) {};
    options.system.stable_probe = {2, 0.5, 5.0};
    options.system.scan_options = test::quick_scan_options(5.0);
    options.system.watch_interval_s = 600;
    options.system.proxy_port = engine::free_ports(1)[0];
    Desktop desktop(options);

    std::string png;
    bool scanned = false, connected = false;
    Json session_while_connected;
    std::vector<std::string> notes;
    std::mutex notes_mutex;
    desktop.app().on_notify([&](const std::string& text) {
        std::lock_guard lock(notes_mutex);
        notes.push_back(text);
    });
    Thread driver = start_thread("driver", [&] {
        if (test::wait_until([&] { return desktop.window().loaded(); }, 60)) {
            // The start's first run scans (no cached nodes yet); then hide twice: one hint.
            scanned = test::wait_until(
                [&] {
                    return test::core(desktop.app()).ranked().size() == 2 &&
                           !test::core(desktop.app()).job_running();
                },
                90);
            desktop.window().hide_to_tray();
            desktop.window().hide_to_tray();
            test::wait_until([&] { return state::load_settings(true)["hint_shown"] == true; }, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            desktop.window().show();
            desktop.app().connect();
            connected = test::wait_until(
                [&] {
                    return test::core(desktop.app()).snapshot()["connected"] == true &&
                           !test::core(desktop.app()).job_running();
                },
                60);
            session_while_connected = state::load_session();
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the pushed state drawn
            png = desktop.window().snapshot_png();
        }
        // «Выход» in the tray menu: quit on the GUI thread; then a second quit (a relaunch at
        // the same time) does nothing more.
        on_gui([&] { desktop.quit(); });
        test::wait_until([&] { return desktop.shutdowns() == 1; }, 30);
        desktop.quit();
    });
    desktop.run();
    driver.join();

    ASSERT_TRUE(scanned);
    ASSERT_TRUE(connected);
    EXPECT_EQ(session_while_connected["system_proxy"], true);
    EXPECT_EQ(session_while_connected["port"], options.system.proxy_port);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), std::string(osinfo::TRAY_HINT_NOTE)), 1);
    // The page with the connected state: its green dot (#2ecc71), and a real page, not a
    // blank or error view.
    auto [green, colours] = look_at(png, 0x2e, 0xcc, 0x71);
    EXPECT_GT(green, 20) << "the screenshot shows no connected state";
    EXPECT_GT(colours, 20u);
    files::write_atomic(fs::path(LARKWAY_BUILD_DIR) / "window-connected.png", png);
    // Quit ran once and gave the user's proxy back.
    EXPECT_EQ(desktop.shutdowns(), 1);
    EXPECT_EQ(connection::sysproxy::local_target(), std::nullopt);
    EXPECT_FALSE(fs::exists(paths::session_file()));
#endif
}

// Engines of this test's app folder still running.
std::vector<int> engines_left() {
    std::vector<int> left;
    const std::string engine = files::path_text(fs::weakly_canonical(paths::engine_file()));
    for (const auto& entry : engine::process_guard::processes())
        if (engine::process_guard::image_path(entry.pid).value_or("") == engine)
            left.push_back(entry.pid);
    return left;
}

// Quitting while a background scan, a connect and a recovery all run: each of them would
// take a minute more (every node they try answers only after 60 s), yet the window, the
// tray and the controller are gone within seconds, the user's proxy setting is back and no
// engine is left.
TEST(DesktopProcess, QuitEndsEverythingThatRunsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "WebKit's web process is not built for the sanitizers; the optimised build runs this";
#else
    test::VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    test::TempHome home;
    test::reset_proxy_settings();
    std::vector<test::SimNodeSpec> specs = {{.country = "DE"}, {.country = "DE"}};
    for (int i = 0; i < 8; ++i)
        specs.push_back({.behaviour = test::NodeBehaviour::slow,
                         .country = "DE",
                         .slow_delay = std::chrono::seconds(60)});
    test::SimInternet net({.nodes = specs});
    test::install_engine();
    std::vector<Result> cached;
    for (std::size_t i = 0; i < specs.size(); ++i)
        cached.push_back(test::working_result(net.record(i), 100.0 + i, "DE"));
    state::save_results(cached);
    std::string list;
    for (std::size_t i = 2; i < specs.size(); ++i)
        list += "trojan://sim-secret@" + net.record(i).server + ":" +
                std::to_string(net.record(i).port) + "#n\n";
    net.web().route("/list.txt", test::HttpReply::text(list));
    files::write_atomic(paths::sources_file(), net.web().url("/list.txt") + "\n");
    state::update_settings([](Json& s) { s["discover"] = false; });
    test::set_users_own_proxy();
    const std::string users = test::proxy_settings_seen_by_others();

    DesktopOptions options;
    options.api_port = engine::free_ports(1)[0];
    options.system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    options.system.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
    options.system.open_folder = [](const fs::path&) {};
    options.system.stable_probe = {2, 0.5, 90.0};
    options.system.scan_options = test::quick_scan_options(90.0);
    options.system.scan_options.hold_s = 90;
    options.system.watch_interval_s = 0.5;
    options.system.watch_retry_after_s = 0.5;
    options.system.watch_probe_timeout_s = 2.0;
    options.system.watch_second_probe_after_s = 0.1;
    options.system.proxy_port = engine::free_ports(1)[0];
    std::chrono::steady_clock::time_point asked;
    bool all_running = false;
    {
        Desktop desktop(options);
        auto& app = desktop.app();
        Thread driver = start_thread("driver", [&] {
            test::wait_until([&] { return desktop.window().loaded(); }, 60);
            app.connect();
            if (test::wait_until(
                    [&] {
                        return test::core(app).refresh()->connected() &&
                               !test::core(app).job_running();
                    },
                    60)) {
                // The pool dies: the watch recovers through nodes that hang; the user connects
                // meanwhile; a background scan re-tests the cache through the same.
                net.node(0).set_behaviour(test::NodeBehaviour::dead);
                net.node(1).set_behaviour(test::NodeBehaviour::dead);
                test::wait_until(
                    [] {
                        return files::read(paths::log_file())
                                   .value_or("")
                                   .find("восстановление: было") != std::string::npos;
                    },
                    30);
                app.connect();
                app.toggle_auto();
                test::core(app).auto_rescan().trigger_now();
                all_running = test::wait_until(
                    [&] {
                        return test::core(app).job_running() &&
                               test::core(app).auto_rescan().run_count() > 0;
                    },
                    30);
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
            asked = std::chrono::steady_clock::now();
            desktop.quit();
        });
        desktop.run();
        driver.join();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(all_running);
    // Well before any of the work would have ended by itself.
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(fs::exists(paths::session_file()));
    EXPECT_EQ(test::proxy_settings_seen_by_others(), users);
    EXPECT_EQ(engines_left(), std::vector<int>{});
    std::cout << "quit took " << took << " s\n";
#endif
}

// No page call waits for the controller: with the controller thread held up, the window still
// answers the page (the state it last published, and a request taken for later).
TEST(PageBridge, ThePageIsAnsweredWhileTheControllerIsBusy) {
    test::TempHome home;
    test::SimInternet net;
    app::AppSystem system;
    system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    app::VpnApp app([] {}, system);
    app.settle();
    Event release, held;
    test::core(app).run_bg(
        "занят", [&](std::stop_token) {});  // a job of its own is no hold on the controller
    // Hold the controller thread itself.
    app.on_notify([&](const std::string& text) {
        if (text != "держу") return;
        held.set();
        release.wait();
    });
    app.notify("держу");
    ASSERT_TRUE(held.wait_for(std::chrono::seconds(10)));
    WindowActions window;
    std::optional<std::string> state, action;
    Thread page = start_thread("page", [&] {
        state = detail::handle_page_message(app, R"({"id": 1, "method": "get_state"})", window);
        action = detail::handle_page_message(app, R"({"id": 2, "method": "toggle_kill_switch"})",
                                             window);
    });
    Event answered;
    Thread waiter = start_thread("waiter", [&] {
        page.join();
        answered.set();
    });
    const bool in_time = answered.wait_for(std::chrono::seconds(10));
    release.set();
    waiter.join();
    ASSERT_TRUE(in_time) << "a page call waited for the controller";
    ASSERT_TRUE(state && action);
    EXPECT_NE(state->find("window.vpn.reply(1, {\"busy\""), std::string::npos) << *state;
    EXPECT_EQ(*action, detail::reply_script(2, nullptr));
    app.settle();
    EXPECT_FALSE(app.settings().kill_switch);  // the request was taken, and done later
}

TEST(PageBridge, MethodsByNameReachTheControllerOrTheWindow) {
    test::TempHome home;
    test::SimInternet net;
    app::AppSystem system;
    system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    app::VpnApp app([] {}, system);
    std::vector<std::string> window_calls;
    WindowActions window;
    window.minimize = [&] { window_calls.push_back("minimize"); };
    window.hide = [&] { window_calls.push_back("hide_window"); };
    window.choose_wireguard_conf = [&] { window_calls.push_back("choose_wireguard_conf"); };
    window.begin_drag = [&] { window_calls.push_back("start_drag"); };
    auto call = [&](const std::string& method, const Json& args = Json::array()) {
        return detail::bridge_call(app, method, args, window);
    };
    app.settle();
    EXPECT_EQ(call("get_state")["note_id"], 0);
    const Json code = call("extension_code");
    EXPECT_EQ(code.get<std::string>().size(), 32u);
    EXPECT_EQ(call("extension_code"), code);
    const Json fresh = call("reset_extension_code");
    EXPECT_NE(fresh, code);
    EXPECT_EQ(call("extension_code"), fresh);
    // Switches reach the controller; a number for a text argument is turned to text.
    EXPECT_TRUE(call("toggle_kill_switch").is_null());
    app.settle();
    EXPECT_FALSE(app.settings().kill_switch);
    call("set_location", Json::array({42}));
    app.settle();
    EXPECT_EQ(test::core(app).last_note().first, "42: живых узлов нет — обнови узлы");
    for (const char* own : {"minimize", "hide_window", "choose_wireguard_conf", "start_drag"})
        call(own);
    EXPECT_EQ(window_calls, (std::vector<std::string>{"minimize", "hide_window",
                                                      "choose_wireguard_conf", "start_drag"}));
    // Only what the page may call: not a name of the table's the page does not offer, nor
    // anything else.
    EXPECT_THROW(call("delete_everything"), ArgumentError);
    // A whole message: answered with its id, or refused without an answer.
    EXPECT_EQ(detail::handle_page_message(app, R"({"id": 3, "method": "extension_code"})", window),
              detail::reply_script(3, fresh));
    EXPECT_EQ(detail::handle_page_message(app, R"({"id": 4, "method": ["connect"]})", window),
              std::nullopt);
    // An unknown method is answered (null) so the page's call settles, and nothing happens.
    EXPECT_EQ(
        detail::handle_page_message(app, R"({"id": 5, "method": "shutdown_everything"})", window),
        detail::reply_script(5, nullptr));
}

TEST(PageBridge, MessagesOfTheWrongShapeAreRefused) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"id": 1, "method": "get_state", "args": []})", true},
        {R"({"id": "a", "method": "connect"})", true},  // no arguments: none
        {R"({"id": 1, "method": 5, "args": []})", false},
        {R"({"id": 1, "method": null})", false},
        {R"({"id": 1, "args": []})", false},
        {R"({"id": 1, "method": "set_mode", "args": "tun"})", false},
        {R"({"id": {}, "method": "connect"})", false},
        {R"({"method": "connect"})", false},
        {R"([1, "connect"])", false},
        {R"("connect")", false},
        {"42", false},
        {"", false},
        {"{\"id\": 1, \"method\": \"conn", false},
        {"\xff\xfe{}", false},
    };
    for (const Case& c : cases) {
        auto call = detail::parse_page_message(c.text);
        EXPECT_EQ(call.has_value(), c.accepted) << c.text;
    }
    auto call =
        detail::parse_page_message(R"({"id": 7, "method": "set_location", "args": ["de"]})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->method, "set_location");
    EXPECT_EQ(call->args, Json::array({"de"}));
    EXPECT_EQ(detail::reply_script(7, Json{{"a", "b"}}),
              R"(window.vpn && window.vpn.reply(7, {"a":"b"}))");
}

TEST(PageBridge, TheWindowGoesOnlyToItsOwnPage) {
    EXPECT_EQ(detail::file_uri("/opt/lark way/web #1/100%/страница.html"),
              "file:///opt/lark%20way/web%20%231/100%25/"
              "%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0.html");
    const std::string page = detail::file_uri("/opt/larkway/web/index.html");
    EXPECT_TRUE(detail::navigation_allowed(page, page));
    EXPECT_TRUE(detail::navigation_allowed(page + "#top", page));
    for (const std::string& other :
         std::vector<std::string>{"file:///opt/larkway/web/index.html.evil", "file:///etc/passwd",
                                  "https://example.org/", "file:///opt/larkway/web/other.html",
                                  page + "?x=1", "about:blank", ""})
        EXPECT_FALSE(detail::navigation_allowed(other, page)) << other;
}

// The GTK shell on a display: it refuses every page but its own (a link, a script, a dropped
// file all arrive as navigations) and hands over only text messages with the sending document.
TEST(WindowShell, RefusesOtherPagesAndPassesTextMessages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "WebKit's web process is not built for the sanitizers; the optimised build runs this";
#else
    test::VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    test::TempHome home;
    const fs::path web = home.path() / "web";
    fs::create_directories(web);
    files::write_atomic(web / "index.html", "<!doctype html><title>own</title><p>own page</p>");
    files::write_atomic(web / "other.html", "<!doctype html><title>other</title>");
    init_gui();

    std::vector<std::string> asked, messages, sources;
    int loads = 0;
    WindowSpec spec;
    spec.page_uri = detail::file_uri(web / "index.html");
    WindowEvents events;
    events.loaded = [&] { ++loads; };
    events.message = [&](const std::string& text, const std::string& source) {
        messages.push_back(text);
        sources.push_back(source);
    };
    events.allow_navigation = [&](const std::string& uri) {
        asked.push_back(uri);
        return detail::navigation_allowed(uri, spec.page_uri);
    };
    std::unique_ptr<WindowShell> shell = make_window_shell(spec, events);
    auto spin_until = [](const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < end) gtk_main_iteration_do(FALSE);
        return done();
    };
    ASSERT_TRUE(spin_until([&] { return loads == 1; }, 30));

    const std::string other = detail::file_uri(web / "other.html");
    shell->evaluate("location.href = '" + other + "'");
    ASSERT_TRUE(spin_until([&] { return std::count(asked.begin(), asked.end(), other) > 0; }, 10));
    // Still the own page: it answers, and nothing else loaded.
    shell->evaluate("window.webkit.messageHandlers.larkway.postMessage(document.title)");
    shell->evaluate("window.webkit.messageHandlers.larkway.postMessage(42)");
    shell->evaluate("window.webkit.messageHandlers.larkway.postMessage({method: 'connect'})");
    shell->evaluate("window.webkit.messageHandlers.larkway.postMessage('last')");
    ASSERT_TRUE(spin_until([&] { return messages.size() >= 2; }, 10));
    spin_until([] { return false; }, 0.5);
    EXPECT_EQ(messages, (std::vector<std::string>{"own", "last"}));
    EXPECT_EQ(sources, (std::vector<std::string>{spec.page_uri, spec.page_uri}));
    EXPECT_EQ(loads, 1);
    shell->destroy();
    shell.reset();
#endif
}

TEST(DesktopProcess, ASecondLaunchShowsTheFirstAndSigtermQuits) {
    test::VirtualDisplay display;
    ASSERT_TRUE(display.ready());
    test::TempHome home;
    test::SimInternet net;  // every outside host on loopback
    test::install_engine();
    test::ChildProcess first({LARKWAY_CLI_PATH, "tray", "--minimized"});
    ASSERT_TRUE(test::wait_until([] { return fs::exists(paths::show_socket_file()); }, 30))
        << first.error_text() << files::read(paths::log_file()).value_or("");

    test::CliRun second = test::run_cli(LARKWAY_CLI_PATH, "tray");
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output.find("уже запущен"), std::string::npos) << second.output;
    EXPECT_TRUE(test::wait_until(
        [] {
            return files::read(paths::log_file())
                       .value_or("")
                       .find("второй запуск попросил показать окно") != std::string::npos;
        },
        10));
    EXPECT_NE(files::read(paths::log_file())
                  .value_or("")
                  .find("второй экземпляр — прошу первый показать окно"),
              std::string::npos);

    EXPECT_EQ(first.stop(SIGTERM, 30.0), 0) << first.error_text();
    EXPECT_FALSE(fs::exists(paths::show_socket_file()));
    // The guard went with it: the next instance starts.
    EXPECT_TRUE(desktop_os::acquire_single_instance(0));
    desktop_os::release_single_instance();
}

TEST(DesktopProcess, AStartThatFailsSaysWhereTheReportIs) {
    test::TempHome home;
    // No screen at all: the window cannot be built.
    auto run = test::run_process({LARKWAY_CLI_PATH, "tray"},
                                 {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 60.0);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("larkway не смог запуститься."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Подробности: " + files::path_text(paths::tray_error_file())),
              std::string::npos)
        << run.err;
    const std::string report = files::read(paths::tray_error_file()).value_or("");
    EXPECT_NE(report.find("нет графического экрана"), std::string::npos) << report;
    EXPECT_NE(files::read(paths::log_file()).value_or("").find("приложение упало"),
              std::string::npos);
    // The guard was released on the way out.
    EXPECT_TRUE(desktop_os::acquire_single_instance(0));
    desktop_os::release_single_instance();
}

}  // namespace
}  // namespace larkway::desktop

// The tray's icon and menu: the padlock's geometry at 64 and 16 pixels, the ICO file's seven
// images, the colour for each state and the menu the controller's state gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app_core_access.h"
#include "app_setup.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/state.h"
#include "desktop/icon.h"
#include "desktop/tray_menu.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace larkway::desktop {
namespace {

namespace fs = std::filesystem;

bool transparent(const icon::Image& image, int x, int y) {
    return image.pixel(x, y)[3] == 0;
}

bool is_colour(const icon::Image& image, int x, int y, const icon::Colour& c) {
    const std::uint8_t* p = image.pixel(x, y);
    return p[0] == c[0] && p[1] == c[1] && p[2] == c[2] && p[3] == 255;
}

// How much white lies on the column x between rows y0 and y1: the sum of each pixel's share
// of white over the circle's green, so an anti-aliased line counts its true width.
double white_across(const icon::Image& image, int x, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y <= y1; ++y)
        sum += (image.pixel(x, y)[0] - icon::GREEN[0]) / double(255 - icon::GREEN[0]);
    return sum;
}

TEST(Icon, ThePadlocksGeometryAtSixtyFourAndSixteenPixels) {
    icon::Image big = icon::make_icon(icon::GREEN, 64);
    ASSERT_EQ(big.size, 64);
    // The circle spans pixels 2 to 62: outside it transparent, inside the colour.
    EXPECT_TRUE(transparent(big, 0, 32));
    EXPECT_TRUE(transparent(big, 63, 32));
    EXPECT_TRUE(transparent(big, 32, 0));
    EXPECT_TRUE(transparent(big, 1, 1));
    EXPECT_TRUE(is_colour(big, 3, 32, icon::GREEN));
    EXPECT_TRUE(is_colour(big, 60, 32, icon::GREEN));
    EXPECT_TRUE(is_colour(big, 32, 60, icon::GREEN));
    // The shackle's top at row 16 is a white line 5 pixels wide; the body is white.
    EXPECT_NEAR(white_across(big, 32, 8, 24), 5.0, 0.3);
    const std::uint8_t* body = big.pixel(32, 40);
    EXPECT_EQ(body[0], 255);
    EXPECT_EQ(body[1], 255);
    EXPECT_EQ(body[2], 255);
    // At 16 pixels the line is one pixel wide.
    icon::Image small = icon::make_icon(icon::GREEN, 16);
    EXPECT_NEAR(white_across(small, 8, 1, 6), 1.0, 0.3);
    EXPECT_TRUE(is_colour(icon::make_icon(icon::AMBER, 64), 5, 32, icon::AMBER));
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8 | std::uint8_t(s[at + 2]) << 16 |
           std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint8_t(s[at + 1]) << 16 |
           std::uint8_t(s[at + 2]) << 8 | std::uint8_t(s[at + 3]);
}

TEST(Icon, TheIcoFileHoldsSevenPngImagesAndThePngIsLarge) {
    test::TempHome home;
    const fs::path ico = icon::write_ico(home.path() / "icons" / "larkway.ico");
    const std::string data = files::read(ico).value();
    ASSERT_GE(data.size(), 6u + 7 * 16);
    EXPECT_EQ(data.substr(0, 6), std::string("\0\0\1\0\7\0", 6));
    for (std::size_t i = 0; i < icon::ICO_SIZES.size(); ++i) {
        const std::size_t entry = 6 + 16 * i;
        const int size = icon::ICO_SIZES[i];
        EXPECT_EQ(std::uint8_t(data[entry]), size == 256 ? 0 : size);
        const std::uint32_t length = le32(data, entry + 8), offset = le32(data, entry + 12);
        ASSERT_LE(offset + length, data.size());
        const std::string png = data.substr(offset, length);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(be32(png, 16), std::uint32_t(size));  // IHDR width
        EXPECT_EQ(be32(png, 20), std::uint32_t(size));
    }
    const std::string png = files::read(icon::write_png(home.path() / "mac" / "icon.png")).value();
    EXPECT_EQ(be32(png, 16), 1024u);
}

TEST(Tray, TheColourFollowsTheState) {
    auto state = [](const char* busy, bool connected, bool blocked) {
        app::AppState s;
        s.busy = busy;
        if (connected || blocked) {
            s.status.running = connected;
            s.status.session.emplace();
            s.status.session->blocking = blocked;
        }
        return s;
    };
    EXPECT_EQ(tray::colour_of(state("", false, false)), icon::GREY);
    EXPECT_EQ(tray::colour_of(state("", true, false)), icon::GREEN);
    EXPECT_EQ(tray::colour_of(state("", true, true)), icon::AMBER);
    EXPECT_EQ(tray::colour_of(state("сканирую", false, false)), icon::AMBER);
    EXPECT_EQ(tray::colour_of(state("быстрая перепроверка", true, false)), icon::AMBER);
}

std::vector<std::string> labels(const std::vector<tray::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.label);
    return out;
}

TEST(Tray, TheMenuForAnIdleControllerWithTwentyCountries) {
    test::TempHome home;
    // Twenty live countries in the cache.
    std::vector<Result> results;
    for (int i = 0; i < 20; ++i) {
        Node node;
        node.protocol = "trojan";
        node.server = "10.0.0." + std::to_string(i + 1);
        node.port = 443;
        node.name = "n";
        node.outbound = Json{{"type", "trojan"}, {"server", node.server}, {"server_port", 443}};
        const std::string code = {char('A' + i), 'X'};
        results.push_back(test::working_result(node, 100 + i, code));
    }
    state::save_results(results);
    test::install_engine();
    app::AppSystem system;
    system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    app::VpnApp app([] {}, system);
    int opened = 0, quits = 0;
    auto menu = tray::build_menu(
        app, *test::core(app).refresh(), [&] { ++opened; }, [&] { ++quits; });
    EXPECT_EQ(labels(menu),
              (std::vector<std::string>{"Открыть окно", "larkway — не подключено", "", "Подключить",
                                        "Отключить", "Локация", "", "Режим", "Обновить узлы",
                                        "Автообновление узлов каждые 30 мин",
                                        "Запускать при входе в систему", "",
                                        "Собрать отчёт о проблеме", "Открыть папку", "Выход"}));
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[3].enabled);
    EXPECT_FALSE(menu[4].enabled);
    EXPECT_FALSE(menu[9].checked);
    EXPECT_FALSE(menu[10].checked);
    EXPECT_TRUE(menu[10].enabled);
    const auto& places = menu[5].children;
    ASSERT_EQ(places.size(), 13u);
    EXPECT_EQ(places[0].label, "Авто — лучшие узлы");
    EXPECT_TRUE(places[0].checked);
    EXPECT_EQ(places[1].label, "AX \u00b7 AX (1)");
    EXPECT_FALSE(places[1].checked);
    // Where TUN is missing, the mode submenu has the proxy alone, checked.
    ASSERT_EQ(menu[7].children.size(), 1u);
    EXPECT_EQ(menu[7].children[0].label, "Системный прокси");
    EXPECT_TRUE(menu[7].children[0].checked);
    menu[0].action();
    menu.back().action();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);

    // Without results only the automatic choice; with TUN the mode has both items.
    std::filesystem::remove(paths::results_file());
    system.connector.tun_supported = true;
    app::VpnApp tun([] {}, system);
    auto bare = tray::build_menu(
        tun, *test::core(tun).refresh(), [] {}, [] {});
    EXPECT_EQ(labels(bare[5].children), std::vector<std::string>{"Авто — лучшие узлы"});
    EXPECT_EQ(labels(bare[7].children),
              (std::vector<std::string>{"Системный прокси", "TUN — весь трафик"}));

    // Without the engine the menu says so under the status and offers its download again,
    // which waits while something runs.
    std::filesystem::remove(paths::engine_file());
    app::AppState missing = *test::core(tun).refresh();
    ASSERT_TRUE(missing.engine_missing);
    auto without = tray::build_menu(
        tun, missing, [] {}, [] {});
    const std::vector<std::string> shown = labels(without);
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(shown.begin(), shown.begin() + 5),
        (std::vector<std::string>{"Открыть окно", "larkway — не подключено",
                                  "Движок sing-box не установлен", "Скачать движок снова", ""}));
    EXPECT_FALSE(without[2].enabled);
    EXPECT_TRUE(without[3].enabled);
    // Nothing to connect with until the engine is there.
    ASSERT_EQ(without[5].label, "Подключить");
    EXPECT_FALSE(without[5].enabled);
    missing.busy = "скачиваю движок";
    EXPECT_FALSE(tray::build_menu(
                     tun, missing, [] {}, [] {})[3]
                     .enabled);
}

TEST(Tray, TheRescanIntervalIsSaidInWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"30m", "каждые 30 мин"}, {"1h", "каждый час"},      {"2h", "каждые 2 ч"},
        {"90m", "каждые 90 мин"}, {"1.5h", "каждые 90 мин"}, {"60s", "каждую минуту"},
        {"90s", "каждые 90 с"},   {"45", "каждые 45 мин"},   {"что-то", "каждые 30 мин"},
    };
    for (const auto& [stored, shown] : cases)
        EXPECT_EQ(tray::interval_words(Interval::parse_or_default(stored).duration), shown)
            << stored;
}

// The autostart item turns autostart on and off from the tray, as the window's switch does.
TEST(Tray, TheAutostartItemTogglesAutostart) {
    test::TempHome home;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "config").string());
    test::install_engine();
    app::AppSystem system;
    system.connector = {.tun_supported = false, .is_admin = [] { return false; }};
    app::VpnApp app([] {}, system);
    auto item = [&] {
        for (auto& entry : tray::build_menu(
                 app, *test::core(app).refresh(), [] {}, [] {}))
            if (entry.label == "Запускать при входе в систему") return entry;
        ADD_FAILURE() << "no autostart item";
        return tray::MenuItem{};
    };
    ASSERT_FALSE(item().checked);
    item().action();
    app.settle();
    EXPECT_TRUE(item().checked);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "config/autostart/larkway.desktop"));
    item().action();
    app.settle();
    EXPECT_FALSE(item().checked);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config/autostart/larkway.desktop"));
}

}  // namespace
}  // namespace larkway::desktop

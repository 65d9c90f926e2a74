// The menu-bar icon for systems that tint it (macOS template images): black with alpha only,
// and a shape of its own for each state, since the colour is lost there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/icon.h"
#include "desktop/template_icon.h"

namespace larkway::desktop {
namespace {

bool ink(const icon::Image& image, double x64, double y64) {
    const int x = static_cast<int>(x64 * image.size / 64),
              y = static_cast<int>(y64 * image.size / 64);
    return image.pixel(x, y)[3] > 200;
}

bool clear(const icon::Image& image, double x64, double y64) {
    const int x = static_cast<int>(x64 * image.size / 64),
              y = static_cast<int>(y64 * image.size / 64);
    return image.pixel(x, y)[3] < 50;
}

TEST(TemplateIcon, OnlyAlphaCarriesTheImage) {
    for (const auto& state : {icon::GREY, icon::GREEN, icon::AMBER})
        for (int size : {16, 36, 64}) {
            const icon::Image image = icon::make_template(state, size);
            ASSERT_EQ(image.size, size);
            ASSERT_EQ(image.rgba.size(), static_cast<size_t>(size) * size * 4);
            int opaque = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const std::uint8_t* p = image.pixel(x, y);
                    EXPECT_EQ(p[0] | p[1] | p[2], 0) << "colour at " << x << "," << y;
                    opaque += p[3] >= 128;
                }
            // A padlock, not an empty or a filled square.
            EXPECT_GT(opaque, size * size / 5) << size;
            EXPECT_LT(opaque, size * size * 3 / 5) << size;
            EXPECT_EQ(image.pixel(0, size - 1)[3], 0);
            EXPECT_EQ(image.pixel(size - 1, size - 1)[3], 0);
        }
}

// Points of the 64-unit grid that tell the three padlocks apart: the closed shackle's right
// leg just above the body, the open shackle's arch high above the closed one's, and the
// middle one of the three dots cut out of the busy padlock's body.
TEST(TemplateIcon, EachStateHasItsOwnShape) {
    struct Probe {
        const char* what;
        double x, y;
        bool grey, green, amber;
    };
    const std::vector<Probe> probes = {
        {"right leg above the body", 43, 28, false, true, true},
        {"left leg above the body", 21, 28, true, true, true},
        {"open arch's top", 32, 4, true, false, false},
        {"closed arch's top", 32, 13, false, true, true},
        {"middle dot", 32, 46, true, true, false},
        {"body beside the dots", 32, 55, true, true, true},
    };
    for (int size : {36, 64}) {
        const icon::Image grey = icon::make_template(icon::GREY, size);
        const icon::Image green = icon::make_template(icon::GREEN, size);
        const icon::Image amber = icon::make_template(icon::AMBER, size);
        for (const Probe& p : probes) {
            SCOPED_TRACE(std::string(p.what) + " at " + std::to_string(size));
            EXPECT_TRUE(p.grey ? ink(grey, p.x, p.y) : clear(grey, p.x, p.y));
            EXPECT_TRUE(p.green ? ink(green, p.x, p.y) : clear(green, p.x, p.y));
            EXPECT_TRUE(p.amber ? ink(amber, p.x, p.y) : clear(amber, p.x, p.y));
        }
    }
    // Any colour other than the busy and connected ones draws the idle, open padlock.
    EXPECT_EQ(icon::make_template({1, 2, 3, 255}, 36).rgba,
              icon::make_template(icon::GREY, 36).rgba);
}

TEST(TemplateIcon, EncodesAsPng) {
    const std::string png = icon::png_bytes(icon::make_template(icon::GREEN, 36));
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace larkway::desktop

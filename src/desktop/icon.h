// The application's icon: a white padlock in a coloured circle, drawn at run time for the tray
// (its colour tells the state) and at build time for the program's icon files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkway::desktop::icon {

using Colour = std::array<std::uint8_t, 4>;  // red, green, blue, alpha

inline constexpr Colour GREY = {127, 140, 141, 255};
inline constexpr Colour GREEN = {46, 204, 113, 255};
inline constexpr Colour AMBER = {243, 156, 18, 255};
inline constexpr std::array<int, 7> ICO_SIZES = {16, 24, 32, 48, 64, 128, 256};

// size × size pixels, four bytes each (red, green, blue, alpha; not premultiplied), rows top
// to bottom.
struct Image {
    int size = 0;
    std::vector<std::uint8_t> rgba;

    const std::uint8_t* pixel(int x, int y) const {
        return &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
    }
};

Image make_icon(const Colour& colour = GREEN, int size = 64);

// The image as PNG bytes.
std::string png_bytes(const Image& image);

// The icon at 1024 pixels as a PNG file (the macOS application icon's source); the folders
// are made first. Returns the path. Throws IoError.
std::filesystem::path write_png(const std::filesystem::path& path, const Colour& colour = GREEN);
// One ICO file holding every ICO_SIZES image as PNG, each scaled down from a 256-pixel
// drawing (the Windows executables' icon). Throws IoError.
std::filesystem::path write_ico(const std::filesystem::path& path, const Colour& colour = GREEN);

}  // namespace larkway::desktop::icon

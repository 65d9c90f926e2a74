// Build-time tool: draws the application icon into the folder given as the PNG files of a
// macOS icon set (icon_16x16.png … icon_512x512@2x.png), each at its own size rather than
// scaled from one, for the bundle's larkway.icns.
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "desktop/icon.h"

int main(int argc, char** argv) {
    using namespace larkway;
    if (argc != 2) {
        std::cerr << "usage: larkway-icons FOLDER\n";
        return 2;
    }
    // The names iconutil reads; @2x is the Retina image of the size before it.
    const std::pair<const char*, int> images[] = {
        {"icon_16x16.png", 16},       {"icon_16x16@2x.png", 32},    {"icon_32x32.png", 32},
        {"icon_32x32@2x.png", 64},    {"icon_128x128.png", 128},    {"icon_128x128@2x.png", 256},
        {"icon_256x256.png", 256},    {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},
        {"icon_512x512@2x.png", 1024}};
    try {
        const std::filesystem::path folder = files::path_from_text(argv[1]);
        std::filesystem::create_directories(folder);
        for (const auto& [name, size] : images)
            files::write_atomic(folder / name, desktop::icon::png_bytes(desktop::icon::make_icon(
                                                   desktop::icon::GREEN, size)));
    } catch (const std::exception& e) {
        std::cerr << "larkway-icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Build-time tool: the application icon, drawn by the tray's own Cairo code, in the forms the
// systems' packages want, each size drawn at its own size rather than scaled from one:
//   larkway-icons iconset FOLDER  the PNG files of a macOS icon set (the bundle's larkway.icns)
//   larkway-icons hicolor FOLDER  FOLDER/<n>x<n>/apps/larkway.png for the Linux package
//   larkway-icons ico FILE        the Windows programs' seven-size .ico (no Cairo there)
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "desktop/icon.h"

namespace {

namespace icon = larkway::desktop::icon;
namespace fs = std::filesystem;

void write_png(const fs::path& file, int size) {
    fs::create_directories(file.parent_path());
    larkway::files::write_atomic(file, icon::png_bytes(icon::make_icon(icon::GREEN, size)), 0644);
}

// The names iconutil reads; @2x is the Retina image of the size before it.
void write_iconset(const fs::path& folder) {
    const std::pair<const char*, int> images[] = {
        {"icon_16x16.png", 16},       {"icon_16x16@2x.png", 32},    {"icon_32x32.png", 32},
        {"icon_32x32@2x.png", 64},    {"icon_128x128.png", 128},    {"icon_128x128@2x.png", 256},
        {"icon_256x256.png", 256},    {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},
        {"icon_512x512@2x.png", 1024}};
    for (const auto& [name, size] : images) write_png(folder / name, size);
}

// The sizes of the hicolor theme that desktops look for.
void write_hicolor(const fs::path& folder) {
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string dims = std::to_string(size) + "x" + std::to_string(size);
        write_png(folder / dims / "apps" / "larkway.png", size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: larkway-icons iconset|hicolor|ico PATH\n";
        return 2;
    }
    const std::string form = argv[1];
    try {
        const fs::path path = larkway::files::path_from_text(argv[2]);
        if (form == "iconset")
            write_iconset(path);
        else if (form == "hicolor")
            write_hicolor(path);
        else if (form == "ico")
            icon::write_ico(path);
        else {
            std::cerr << "larkway-icons: unknown form " << form << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "larkway-icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

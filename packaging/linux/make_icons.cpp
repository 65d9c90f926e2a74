// Build-time tool for the Linux package: draws the application's icon with the tray's own
// Cairo code into a hicolor theme tree, OUT/<n>x<n>/apps/larkway.png at the sizes desktops
// look for, so the menu entry and the tray show the same padlock.
#include <array>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/files.h"
#include "desktop/icon.h"

namespace {

constexpr std::array<int, 9> SIZES = {16, 22, 24, 32, 48, 64, 128, 256, 512};

}  // namespace

int main(int argc, char** argv) {
    namespace icon = larkway::desktop::icon;
    if (argc != 2) {
        std::cerr << "использование: make-icons ПАПКА\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        for (int size : SIZES) {
            const std::string dims = std::to_string(size) + "x" + std::to_string(size);
            const std::filesystem::path file = out / dims / "apps" / "larkway.png";
            std::filesystem::create_directories(file.parent_path());
            larkway::files::write_atomic(file, icon::png_bytes(icon::make_icon(icon::GREEN, size)),
                                         0644);
        }
    } catch (const std::exception& e) {
        std::cerr << "make-icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

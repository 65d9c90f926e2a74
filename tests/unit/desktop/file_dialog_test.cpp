// What an open-file dialog without a filter list (macOS's open panel) is told to offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/file_dialog.h"

namespace larkway::desktop {
namespace {

TEST(FileDialog, ExtensionsOfTheFilters) {
    struct Case {
        std::vector<FileFilter> filters;
        std::vector<std::string> extensions;  // empty: every file
    };
    const std::vector<Case> cases = {
        {{{"WireGuard (*.conf)", "*.conf"}}, {"conf"}},
        // The window's own filters: "all files" among them lets every file through.
        {{{"WireGuard (*.conf)", "*.conf"}, {"Все файлы (*.*)", "*"}}, {}},
        {{{"Все файлы", "*.*"}}, {}},
        {{{"Конфиги", "*.conf;*.CONF; *.txt"}, {"Текст", "*.txt"}}, {"conf", "txt"}},
        // Patterns that name no single extension cannot be told to the panel.
        {{{"Странные", "wg?.conf;*.c*;conf"}}, {}},
        {{{"Пусто", ""}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::string patterns;
        for (const auto& f : c.filters) patterns += f.pattern + " | ";
        EXPECT_EQ(dialog_extensions(c.filters), c.extensions) << patterns;
    }
}

}  // namespace
}  // namespace larkway::desktop

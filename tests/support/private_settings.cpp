// Linked into every test program: before anything runs, the desktop settings (GNOME's proxy
// settings among them) are pointed at a keyfile in a temporary folder of this process, so no
// test ever changes the settings of the person running the tests. Programs the tests start
// (the CLI, helpers, `gsettings` itself) inherit it and see the same values.
#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateSettings {
    std::string folder;

    PrivateSettings() {
        char name[] = "/tmp/larkway-settings-XXXXXX";
        if (!::mkdtemp(name)) return;
        folder = name;
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", name, 1);
        // A test that makes no app folder of its own (TempHome) still logs into this one,
        // never into the user's.
        if (!::getenv("LARKWAY_HOME")) ::setenv("LARKWAY_HOME", (folder + "/home").c_str(), 1);
    }
    ~PrivateSettings() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

const PrivateSettings private_settings;

}  // namespace
#endif

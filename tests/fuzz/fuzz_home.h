// A throw-away app folder for a fuzz target: files the target writes and the log of skipped
// input stay out of the real one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace larkway::fuzz {

inline std::filesystem::path& home() {
    static std::filesystem::path path;
    return path;
}

inline void remove_home() {
    std::error_code ec;
    std::filesystem::remove_all(home(), ec);
}

inline void make_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "larkway-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
        home() = pattern;
        setenv("LARKWAY_HOME", pattern.c_str(), 1);
        std::atexit(remove_home);
    }
}

}  // namespace larkway::fuzz

#include "temp_home.h"

#include <cstdlib>
#include <stdexcept>

#include "core/logs.h"

namespace larkway::test {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

TempHome::TempHome() : path_(make_temp_dir("larkway-home-")) {
    if (const char* p = std::getenv("LARKWAY_HOME")) {
        previous_ = p;
        had_previous_ = true;
    }
    setenv("LARKWAY_HOME", path_.c_str(), 1);
    logs::reset_for_tests();
}

TempHome::~TempHome() {
    logs::reset_for_tests();
    if (had_previous_) setenv("LARKWAY_HOME", previous_.c_str(), 1);
    else unsetenv("LARKWAY_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace larkway::test

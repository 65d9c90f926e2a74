// A temporary app folder for one test: sets LARKWAY_HOME and removes the folder after.
#pragma once

#include <filesystem>
#include <string>

namespace larkway::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string previous_;
    bool had_previous_ = false;
};

// A fresh empty folder under the system's temporary folder (removed by the caller).
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace larkway::test

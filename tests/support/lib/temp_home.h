// A temporary app folder for one test: sets LARKWAY_HOME and removes the folder after, ending
// first any engine still running from it (one a test left connected), loudly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// A process found running from a folder, as its command line read then.
struct LeftProcess {
    int pid = 0;
    std::string command;  // arguments joined by spaces
};

// The processes other than this one whose command line names `folder` or a file in it (an
// engine run on a document inside it, or the engine installed there): each is asked to end,
// then killed when it has not ended within a second. Returns what was found. Programs that
// merely run with the folder as their app folder are left alone: the process guard's watchers
// end by themselves within a second of their engine. Every line of the report goes to standard
// error and, when the environment names a file in LARKWAY_LEFT_PROCESSES_LOG, is appended
// there, so that a whole test run can fail on it.
std::vector<LeftProcess> end_processes_of(const std::filesystem::path& folder);

}  // namespace larkway::test

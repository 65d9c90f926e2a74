// Sets an environment variable for one test and puts back what was there before (each test
// runs in a process of its own, so nothing else sees the change). Test code only.
#pragma once

#include <optional>
#include <string>

namespace larkway::test {

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;  // nullopt: it was not set
};

}  // namespace larkway::test

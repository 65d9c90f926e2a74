#include "core/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/logs.h"
#include "temp_home.h"

namespace larkway::paths {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
  public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, AppFolderFollowsTheEnvironment) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt larkway_home, xdg, home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/data/мой larkway", "/xdg", "/home/u", "/data/мой larkway"},
        {"", "/xdg", "/home/u", "/xdg/larkway"},  // an empty LARKWAY_HOME is ignored
        {"", "", "/home/u", "/home/u/.local/share/larkway"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/larkway"},
        {"relative/dir", std::nullopt, "/home/u", "relative/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EnvVar a("LARKWAY_HOME", c.larkway_home), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(app_dir(), fs::path(c.expected));
        EXPECT_EQ(log_file(), fs::path(c.expected) / "run" / "larkway.log");
        EXPECT_EQ(engine_file(), fs::path(c.expected) / "bin" / "sing-box");
    }
}

TEST(Paths, WithoutHomeTheAccountDatabaseAnswers) {
    EnvVar a("LARKWAY_HOME", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
        h("HOME", std::nullopt);
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir) GTEST_SKIP() << "no account entry for this user";
    EXPECT_EQ(app_dir(), fs::path(pw->pw_dir) / ".local" / "share" / "larkway");
}

TEST(Paths, EnsureDirsMakesTheThreeFoldersAndToleratesThem) {
    test::TempHome home;
    EnvVar nested("LARKWAY_HOME", (home.path() / "a" / "b").string());
    ensure_dirs();
    ensure_dirs();
    for (const fs::path& dir : {app_dir(), bin_dir(), run_dir()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_EQ(app_dir(), home.path() / "a" / "b");
}

// The app folder and its files are this account's alone; a folder an earlier version left open
// to others is narrowed at the next start. Files and the log are made private.
TEST(Paths, TheAppFolderAndItsFilesArePrivate) {
    test::TempHome home;
    EnvVar nested("LARKWAY_HOME", (home.path() / "app").string());
    const mode_t mask = ::umask(022);
    fs::create_directories(run_dir());
    fs::permissions(app_dir(), fs::perms(0755));
    fs::permissions(run_dir(), fs::perms(0775));
    ensure_dirs();
    for (const fs::path& dir : {app_dir(), bin_dir(), run_dir()})
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    files::write_atomic(results_file(), "{}");
    EXPECT_EQ(fs::status(results_file()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // An explicit mode stays as asked (the engine's program).
    files::write_atomic(bin_dir() / "program", "x", 0755);
    EXPECT_EQ(fs::status(bin_dir() / "program").permissions(), fs::perms(0755));
    logs::reset_for_tests();
    logs::get("test").info("a line");
    EXPECT_EQ(fs::status(log_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ::umask(mask);
}

}  // namespace
}  // namespace larkway::paths

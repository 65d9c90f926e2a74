#include "net_namespace.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/files.h"
#include "sim_process.h"

namespace larkway::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* INSIDE_ENV = "LARKWAY_TEST_IN_NAMESPACE";

std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
    return name;
}

void lay_out(const NamespaceLayout& layout) {
    ProcessResult up = run_process({tool("ip"), "link", "set", "lo", "up"}, {}, 20.0);
    if (up.exit_code != 0) throw std::runtime_error("ip link set lo up: " + up.err);
    if (!layout.resolver.empty()) {
        // The file lives in the namespace's own /tmp entry; the mount is gone with the
        // namespace.
        const fs::path file =
            fs::temp_directory_path() / ("larkway-resolv-" + std::to_string(::getpid()) + ".conf");
        files::write_atomic(file, "nameserver " + layout.resolver + "\n", 0644);
        if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("bind-mounting /etc/resolv.conf: ") +
                                     std::strerror(errno));
    }
}

}  // namespace

std::string namespace_unavailable() {
    if (std::getenv(INSIDE_ENV)) return "";
    if (::geteuid() != 0) return "needs root (a network and a mount namespace)";
    if (::access(tool("unshare").c_str(), X_OK) != 0) return "no unshare(1)";
    if (::access(tool("ip").c_str(), X_OK) != 0) return "no ip(8)";
    return "";
}

bool run_here_or_in_namespace(const NamespaceLayout& layout) {
    if (std::getenv(INSIDE_ENV)) {
        lay_out(layout);
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    ProcessResult r =
        run_process({tool("unshare"), "-n", "-m", "--propagation", "private",
                     fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                    {{INSIDE_ENV, "1"}}, 300.0);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A filter that matched nothing would pass too.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return false;
}

}  // namespace larkway::test

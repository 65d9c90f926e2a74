// Raw bytes from any program on this computer (or any page in its browser) at the browser
// extension's local API: the real server on loopback answers each connection with a status
// line or closes it, never crashes, and never answers with success to a request that does not
// carry the connection code. "@HOST@" in an input stands for this run's Host value.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/local_api.h"
#include "app_core_access.h"
#include "core/concurrency.h"
#include "core/files.h"
#include "core/paths.h"
#include "engine/runtime.h"
#include "fuzz_home.h"

namespace {

using namespace larkway;

constexpr const char* CODE = "fuzzcodefuzzcodefuzzcodefuzzcode";

struct Server {
    std::unique_ptr<app::VpnApp> app;
    std::unique_ptr<app::local_api::LocalApi> api;
    int port = 0;
    Event release;

    Server() {
        fuzz::make_home();
        // Never the desktop's own settings, and no outside host: every download is refused.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        paths::ensure_dirs();
        files::write_atomic(
            paths::settings_file(),
            R"({"endpoints": {"releases": "https://127.0.0.1:1", "raw_files": "https://127.0.0.1:1",
                                "github_api": "https://127.0.0.1:1", "jsdelivr": "https://127.0.0.1:1",
                                "warp_api": "https://127.0.0.1:1"}})");
        files::write_atomic(paths::extension_token_file(), CODE, 0600);
        app::AppSystem system;
        system.connector.is_admin = [] { return false; };
        system.relaunch_as_admin = [](const std::vector<std::string>&) { return false; };
        system.open_folder = [](const std::filesystem::path&) {};
        app = std::make_unique<app::VpnApp>([] {}, system);
        // One job holds the job flag for the whole run: every action an input reaches is then
        // decided (refused with a notification) before the request returns, and no input
        // leaves a job thread running into the next one.
        test::core(*app).run_bg("fuzz", [this](std::stop_token) { release.wait(); });
        port = engine::free_ports(1)[0];
        api = std::make_unique<app::local_api::LocalApi>(*app, port);
        if (!api->start()) std::abort();
    }
    ~Server() {
        release.set();
        api.reset();
        app.reset();
    }
};

std::string send_raw(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            long n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (long n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
    ::close(fd);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server server;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string host = "127.0.0.1:" + std::to_string(server.port);
    for (std::size_t at = bytes.find("@HOST@"); at != std::string::npos;
         at = bytes.find("@HOST@", at))
        bytes.replace(at, 6, host);
    const std::string reply = send_raw(server.port, bytes);
    if (reply.empty()) return 0;  // closed without an answer (a request that never ended)
    if (reply.compare(0, 5, "HTTP/") != 0) std::abort();
    const std::size_t space = reply.find(' ');
    if (space == std::string::npos || space + 4 > reply.size()) std::abort();
    const int status = std::atoi(reply.c_str() + space + 1);
    // The state (200) or an action (202) without the code is a hole in the guards; only the
    // preflight's 204 and the hello's proof (which carries nothing else) need none.
    const std::size_t body_at = reply.find("\r\n\r\n");
    const bool hello =
        body_at != std::string::npos &&
        reply.compare(body_at + 4, std::string::npos, app::local_api::HELLO_BODY) == 0;
    if ((status == 200 || status == 202) && !hello && bytes.find(CODE) == std::string::npos)
        std::abort();
    return 0;
}

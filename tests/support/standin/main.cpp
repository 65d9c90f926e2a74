// The engine stand-in: a test program that honours the engine's command line (`version`,
// `check -c FILE`, `run -c FILE`, `generate wg-keypair`) for the documents this system writes.
// Tests steer it through the environment:
//   FAKE_SINGBOX_STARTUP_DELAY  seconds to wait before `run` opens its ports
//   FAKE_SINGBOX_REFUSE_START   "1": `run` fails at once
//   FAKE_SINGBOX_LOG            a file that gets one line per command and per connection
//   FAKE_SINGBOX_BROKEN         "1": every command dies at start as a program missing a system
//                               library does (its runtime's text on stderr, exit code 2)
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "standin.h"

namespace larkway::standin {

void event(const std::string& line) {
    const char* path = std::getenv("FAKE_SINGBOX_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = "[" + std::to_string(::getpid()) + "] " + line + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

namespace {

int usage(const std::string& what) {
    std::cerr << "Error: " << what << "\nRun 'sing-box --help' for usage.\n";
    return 1;
}

int cmd_version() {
    std::cout << "sing-box version 1.13.19\n"
                 "\n"
                 "Environment: go1.24.0 linux/amd64\n"
                 "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,"
                 "with_clash_api,with_tailscale\n"
                 "Revision: 0000000000000000000000000000000000000000\n"
                 "CGO: disabled\n";
    return 0;
}

std::string base64(const unsigned char* data, size_t n) {
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
}

int cmd_wg_keypair() {
    unsigned char priv[32];
    if (RAND_bytes(priv, sizeof priv) != 1) return usage("no random source");
    // Clamped as a Curve25519 private key, like the engine's own generator.
    priv[0] &= 248;
    priv[31] = static_cast<unsigned char>((priv[31] & 127) | 64);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    unsigned char pub[32];
    size_t pub_len = sizeof pub;
    bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1;
    EVP_PKEY_free(key);
    if (!ok) return usage("key derivation failed");
    std::cout << "PrivateKey: " << base64(priv, sizeof priv) << "\n"
              << "PublicKey: " << base64(pub, pub_len) << "\n";
    return 0;
}

// The value of "-c FILE" / "--config FILE" / "-c=FILE" in args, or "".
std::string config_arg(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-c" || a == "--config") && i + 1 < args.size()) return args[i + 1];
        if (a.rfind("-c=", 0) == 0) return a.substr(3);
        if (a.rfind("--config=", 0) == 0) return a.substr(9);
    }
    return "";
}

bool flag(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace
}  // namespace larkway::standin

int main(int argc, char** argv) {
    using namespace larkway::standin;
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    event("command: " + joined);

    if (flag("FAKE_SINGBOX_BROKEN")) {
        std::cerr << "fatal error: bcryptprimitives.dll not found\n\ngoroutine 1 [running]:\n";
        return 2;
    }
    if (args.empty()) return usage("no command");
    const std::string& command = args[0];
    if (command == "version") return cmd_version();
    if (command == "generate") {
        if (args.size() >= 2 && args[1] == "wg-keypair") return cmd_wg_keypair();
        return usage("unknown generate command");
    }
    if (command == "check" || command == "run") {
        std::string file = config_arg(args);
        if (file.empty()) file = "config.json";
        if (command == "run" && flag("FAKE_SINGBOX_REFUSE_START")) {
            std::cerr << "FATAL[0000] start service: refused by FAKE_SINGBOX_REFUSE_START\n";
            event("run refused");
            return 1;
        }
        auto doc = load_document(file);
        if (!doc) {
            event(command + " rejected " + file);
            return 1;
        }
        if (command == "check") {
            event("check accepted " + file);
            return 0;
        }
        return run_document(*doc);
    }
    return usage("unknown command \"" + command + "\" for \"sing-box\"");
}

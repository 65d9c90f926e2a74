#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock 2 must come before windows.h, which would pull in the old Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock 2.
#include <windows.h>

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "engine/runtime.h"

namespace larkway::engine {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_winsock() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)ready;
}

[[noreturn]] void throw_socket_error(const char* what) {
    throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

class Socket {
  public:
    Socket() {
        ensure_winsock();
        // Not inheritable: an engine started meanwhile must not hold our sockets.
        s_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s_ == INVALID_SOCKET) throw_socket_error("socket");
    }
    ~Socket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;
    SOCKET get() const { return s_; }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool try_connect(int port, int timeout_ms) {
    try {
        Socket s;
        u_long nonblocking = 1;
        ioctlsocket(s.get(), FIONBIO, &nonblocking);
        sockaddr_in addr = loopback(port);
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s.get(), &writable);
        FD_SET(s.get(), &failed);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0 || FD_ISSET(s.get(), &failed)) return false;
        int error = 0;
        int len = sizeof error;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
            return false;
        }
        return error == 0;
    } catch (const std::system_error&) {
        return false;
    }
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

}  // namespace

std::vector<int> free_ports(int count) {
    // Every socket stays bound until all are: releasing each at once would let the system
    // hand out the same port twice.
    std::vector<Socket> sockets;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        sockets.emplace_back();
        sockaddr_in addr = loopback(0);
        if (bind(sockets.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw_socket_error("bind 127.0.0.1:0");
        }
        int len = sizeof addr;
        if (getsockname(sockets.back().get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw_socket_error("getsockname");
        }
        ports.push_back(ntohs(addr.sin_port));
    }
    return ports;
}

bool _wait_port(int port, double timeout_s) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    const int attempt_ms = static_cast<int>(PORT_ATTEMPT_S * 1000);
    const auto pause = std::chrono::duration<double>(PORT_PAUSE_S);
    while (Clock::now() < deadline) {
        if (try_connect(port, attempt_ms)) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

fs::path _write_temp_config(const std::string& text) {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) throw IoError("не найти временную папку");
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const wchar_t* digits = L"0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = std::wstring(dir) + L"larkway-";
        for (int i = 0; i < 16; ++i) name += digits[gen() % 16];
        name += L".json";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            throw IoError("не создать временный файл " + narrow(name) + ": ошибка " +
                          std::to_string(GetLastError()));
        }
        DWORD written = 0;
        bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
        DWORD error = GetLastError();
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileW(name.c_str());
            throw IoError("не записать " + narrow(name) + ": ошибка " + std::to_string(error));
        }
        return fs::path(name);
    }
    throw IoError("не создать временный файл");
}

}  // namespace larkway::engine

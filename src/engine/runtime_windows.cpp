/*
 * Does the loopback port work and the temporary config file with Winsock and Win32 calls. Each
 * Socket makes sure Winsock is started before it opens a handle, and closes that handle unless
 * release passed it on, as bind_free_port does for its caller. try_connect answers with a plain
 * bool and keeps no socket. The config writer uses no sockets: it tries random names until one is
 * new, then either returns a fully written file or deletes it and throws.
 */
#include "engine/system_windows.h"

#include <random>
#include <utility>

#include "core/errors.h"
#include "engine/loopback_addr.h"
#include "engine/runtime.h"
#include "engine/runtime_sockets.h"

namespace larkway::engine {
namespace {

void ensure_winsock() {
    // The initialiser of a local static runs once, even with several threads arriving together.
    // Its result is not used here: if the start-up failed, opening a socket fails and reports it.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)ready;
}

[[noreturn]] void throw_socket_error(const char* what) {
    // Winsock leaves its error code here and not in errno.
    win::throw_system_error(static_cast<unsigned long>(WSAGetLastError()), what);
}

// A TCP socket closed when the scope ends unless released.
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
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }
    // INVALID_SOCKET stays behind, so the destructor leaves the handed-over socket open.
    SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

}  // namespace

namespace sockets {

Handle bind_free_port(int& port) {
    Socket s;
    sockaddr_in addr = loopback_v4(0);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw_socket_error("bind 127.0.0.1:0");
    }
    int len = sizeof addr;
    // Reads back the port the system chose, since addr was filled with 0 for the bind.
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw_socket_error("getsockname");
    }
    port = ntohs(addr.sin_port);
    return static_cast<Handle>(s.release());
}

void close(Handle h) noexcept {
    closesocket(static_cast<SOCKET>(h));
}

bool try_connect(int port, int timeout_ms) {
    try {
        Socket s;
        u_long nonblocking = 1;
        // Makes connect return at once with WSAEWOULDBLOCK, so that select below can limit the
        // wait.
        ioctlsocket(s.get(), FIONBIO, &nonblocking);
        sockaddr_in addr = loopback_v4(static_cast<uint16_t>(port));
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // Winsock reports a failed non-blocking connect in the third set of select, not among the
        // writable sockets. Without the failed set a refusal would look like a timeout and use up
        // the whole wait.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s.get(), &writable);
        FD_SET(s.get(), &failed);
        // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 µs.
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

}  // namespace sockets

fs::path _write_temp_config(const std::string& text) {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // When the buffer is too small the call returns the size it needs, so a value above MAX_PATH
    // means dir was not filled. On success the path ends in a backslash and the name can follow
    // directly.
    if (n == 0 || n > MAX_PATH) throw IoError("не найти временную папку");
    // One generator per thread, seeded on first use, so concurrent calls need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const wchar_t* digits = L"0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = std::wstring(dir) + L"larkway-";
        for (int i = 0; i < 16; ++i) name += digits[gen() % 16];
        name += L".json";
        // CREATE_NEW refuses a name that exists, so no other file is overwritten; share mode 0
        // keeps others from opening the file until the handle is closed.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Only a taken name is worth another try; other errors would come back with each new
            // name.
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            throw IoError("не создать временный файл " + win::narrow(name) + ": ошибка " +
                          std::to_string(GetLastError()));
        }
        DWORD written = 0;
        // The length is narrowed to 32 bits, so the count is compared with the full size: a text
        // of 4 GiB plus 1 byte would write 1 byte and be treated as a failure.
        bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
        // Read before CloseHandle, which may replace it.
        DWORD error = GetLastError();
        // CloseHandle stands first so that it runs after a failed write too; the file could not be
        // deleted while this handle is open.
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileW(name.c_str());
            throw IoError("не записать " + win::narrow(name) + ": ошибка " + std::to_string(error));
        }
        return fs::path(name);
    }
    // Reached only when all 100 names were taken.
    throw IoError("не создать временный файл");
}

}  // namespace larkway::engine

#include "engine/system_windows.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "engine/process_common.h"

namespace larkway::engine {
namespace {

using detail::Clock;
using detail::deadline_after;

HANDLE as_handle(long long value) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

long long from_handle(HANDLE h) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

// Null and INVALID_HANDLE_VALUE both count as nothing to close, and the reset to null lets start()
// run its cleanup after some handles are already closed.
void close_handle(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

[[noreturn]] void throw_last_error(const std::string& what) {
    win::throw_system_error(GetLastError(), what);
}

// Handles a child may inherit are listed explicitly, so pipes made for another child on
// another thread are never inherited by this one.
class AttributeList {
  public:
    explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        // This first call is expected to fail; it only reports the buffer size needed.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            throw_last_error("InitializeProcThreadAttributeList");
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            throw_last_error("UpdateProcThreadAttribute");
        }
    }
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    // The attribute list keeps a pointer to this array instead of a copy, so the array must live
    // as long as the list.
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// Closing the handle does not end the process; it runs on without this object.
Process::~Process() {
    close_pipes();
    if (handle_) CloseHandle(as_handle(handle_));
    handle_ = 0;
}

void Process::close_pipes() {
    if (out_pipe_ != -1) CloseHandle(as_handle(out_pipe_));
    if (err_pipe_ != -1) CloseHandle(as_handle(err_pipe_));
    out_pipe_ = -1;
    err_pipe_ = -1;
}

Process Process::start(const std::vector<std::string>& argv, const StartOptions& options) {
    detail::require_program(argv);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    auto cleanup = [&] {
        close_handle(nul);
        close_handle(out_r);
        close_handle(out_w);
        close_handle(err_r);
        close_handle(err_w);
    };
    try {
        nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) {
            nul = nullptr;
            throw_last_error("NUL");
        }
        if (options.out == Output::Capture) {
            if (!CreatePipe(&out_r, &out_w, &inherit, 0)) throw_last_error("CreatePipe");
            SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        }
        if (options.err == Output::Capture) {
            if (!CreatePipe(&err_r, &err_w, &inherit, 0)) throw_last_error("CreatePipe");
            SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
        } else if (!options.err_file.empty()) {
            err_w = CreateFileW(win::widen(options.err_file).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (err_w == INVALID_HANDLE_VALUE) {
                err_w = nullptr;
                throw_last_error(options.err_file);
            }
        }

        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof(info);
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = nul;
        info.StartupInfo.hStdOutput = out_w ? out_w : nul;
        info.StartupInfo.hStdError = err_w ? err_w : nul;
        std::vector<HANDLE> inherited{nul};
        if (out_w) inherited.push_back(out_w);
        if (err_w) inherited.push_back(err_w);
        AttributeList attributes(inherited);
        info.lpAttributeList = attributes.get();

        DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
        if (options.detached) flags |= DETACHED_PROCESS;
        if (options.job) flags |= CREATE_SUSPENDED;
        std::wstring application = win::widen(argv[0]);
        std::wstring command_line = win::widen(windows_command_line(argv));
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                            nullptr, nullptr, &info.StartupInfo, &pi)) {
            throw_last_error(argv[0]);
        }
        if (options.job) {
            // Joined by handle before it runs: an ID could meanwhile name another process.
            // A process that cannot be tied is not let run at all.
            if (!AssignProcessToJobObject(reinterpret_cast<HANDLE>(options.job), pi.hProcess)) {
                DWORD error = GetLastError();
                TerminateProcess(pi.hProcess, 1);
                CloseHandle(pi.hThread);
                CloseHandle(pi.hProcess);
                win::throw_system_error(error, "AssignProcessToJobObject");
            }
            ResumeThread(pi.hThread);
        }
        CloseHandle(pi.hThread);
        close_handle(nul);
        close_handle(out_w);
        close_handle(err_w);
        Process process;
        process.pid_ = static_cast<int>(pi.dwProcessId);
        process.handle_ = from_handle(pi.hProcess);
        process.out_pipe_ = out_r ? from_handle(out_r) : -1;
        process.err_pipe_ = err_r ? from_handle(err_r) : -1;
        return process;
    } catch (...) {
        cleanup();
        throw;
    }
}

std::optional<int> Process::poll() {
    return wait_for(0);
}

std::optional<int> Process::wait_for(double timeout_s) {
    if (exit_code_) return exit_code_;
    if (!handle_) return UNKNOWN_EXIT;
    // The upper bound stays below INFINITE (4294967295), so a huge time-out does not turn into an
    // endless wait: 0.25 s gives 250 ms, while 5000000 s is cut to 4000000000 ms, about 46 days.
    // Negative values become 0.
    double ms = std::clamp(timeout_s * 1000.0, 0.0, 4.0e9);
    DWORD r = WaitForSingleObject(as_handle(handle_), static_cast<DWORD>(ms));
    if (r == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    // Codes above INT_MAX come out negative: 0xC0000005, an access violation, is stored as
    // -1073741819.
    exit_code_ =
        GetExitCodeProcess(as_handle(handle_), &code) ? static_cast<int>(code) : UNKNOWN_EXIT;
    return exit_code_;
}

int Process::wait() {
    if (exit_code_) return *exit_code_;
    if (!handle_) return UNKNOWN_EXIT;
    WaitForSingleObject(as_handle(handle_), INFINITE);
    DWORD code = 0;
    exit_code_ =
        GetExitCodeProcess(as_handle(handle_), &code) ? static_cast<int>(code) : UNKNOWN_EXIT;
    return *exit_code_;
}

// The 1 becomes the exit code that a later wait() reports, the same as for a program that returned
// 1 itself. Termination is asynchronous, so call wait() to be sure the process has ended.
void Process::kill() {
    if (!handle_ || exit_code_) return;
    TerminateProcess(as_handle(handle_), 1);
}

bool Process::read_outputs(double timeout_s, std::string* out, std::string* err) {
    // Anonymous pipes have no overlapped reads; peeking keeps both streams moving and the
    // deadline honoured.
    auto deadline = deadline_after(timeout_s);
    char buffer[4096];
    for (;;) {
        bool progressed = false;
        long long* pipes[2] = {&out_pipe_, &err_pipe_};
        std::string* sinks[2] = {out, err};
        for (int i = 0; i < 2; ++i) {
            if (*pipes[i] == -1) continue;
            HANDLE h = as_handle(*pipes[i]);
            DWORD available = 0;
            // Any failure counts as the end of the stream; the usual one is the broken pipe left
            // when the last write handle closes.
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
                CloseHandle(h);
                *pipes[i] = -1;
                continue;
            }
            // ReadFile would block on an empty pipe and hold up the other stream and the deadline.
            if (available == 0) continue;
            DWORD n = 0;
            // Each pass takes at most one buffer per stream, so neither starves the other: 10000
            // waiting bytes are read as 4096, 4096 and 1808.
            DWORD want = std::min<DWORD>(available, sizeof buffer);
            if (!ReadFile(h, buffer, want, &n, nullptr) || n == 0) {
                CloseHandle(h);
                *pipes[i] = -1;
                continue;
            }
            // A null sink drops the text but still drains the pipe, so the child is not held up.
            if (sinks[i]) sinks[i]->append(buffer, n);
            progressed = true;
        }
        if (out_pipe_ == -1 && err_pipe_ == -1) return true;
        if (Clock::now() >= deadline) return false;
        // Sleeps only when both streams were idle, so steady output is read without pauses.
        if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Windows has no call that replaces the running program, so this process stays as a parent, waits
// and passes the child's exit code on. Unlike a successful execv, std::exit runs exit handlers and
// static destructors.
void become(const std::vector<std::string>& argv) {
    Process child = Process::start(argv);
    std::exit(child.wait());
}

}  // namespace larkway::engine

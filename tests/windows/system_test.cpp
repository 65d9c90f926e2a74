// The Windows system layer, built with MinGW-w64 and run under Wine (scripts/test-windows):
// process start and capture, the job object that ends engines with the application, the
// process listing and program paths, sockets and the port wait, replacing a file while a
// reader holds it, app-folder paths with non-ASCII names, and the proxy setting in the
// registry. The same executable plays
// the child processes the tests start (see child_main).
#include "core/windows_headers.h"
// After the system headers.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/autostart.h"
#include "connection/sysproxy.h"
#include "core/concurrency.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/socket.h"
#include "core/temp_file.h"
#include "core/win_error.h"
#include "engine/install.h"
#include "engine/port_owner.h"
#include "engine/process.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"
#include "wait_until.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using engine::Output;
using engine::Process;
using engine::StartOptions;

fs::path self_path() {
    return paths::program_file();
}

using test::wait_until;

// A folder of its own under the temporary folder, named in Cyrillic, removed afterwards.
struct Scratch {
    fs::path path;
    Scratch() {
        path = fs::temp_directory_path() / fs::path(u8"larkway-тест-");
        path += std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// MinGW's emulated thread-local storage frees a thread's variables (a POSIX-threads key
// destructor) before the C++ destructors of its thread_local objects run (another key), so
// every such destructor runs on freed memory at the thread's end. A thread_local std::string
// (the thread's name) did so in every thread: heap corruption that crashed list downloads in
// about one scan of three. So no thread of ours may register a thread_local destructor: this
// program counts the registrations (the link wraps __cxa_thread_atexit).
std::atomic<int> thread_exit_destructors{0};

TEST(WindowsThreads, OurThreadsRegisterNoThreadLocalDestructor) {
    const int before = thread_exit_destructors.load();
    std::atomic<int> wrong{0};
    {
        TaskGroup group(SMALL_STACK);
        for (int i = 0; i < 8; ++i) {
            std::string name = "list download worker number " + std::to_string(i);
            group.spawn([&wrong, name] {
                Thread own = start_thread(name, [&wrong, name] {
                    if (current_thread_name() != name) ++wrong;
                });
                own.join();
            });
        }
        group.wait();
    }
    EXPECT_EQ(wrong.load(), 0) << "a thread did not see its own name";
    EXPECT_EQ(thread_exit_destructors.load() - before, 0);
    EXPECT_EQ(_heapchk(), _HEAPOK);
}

TEST(WindowsProcess, CapturesOutputAndTheExitCodeWithNonAsciiArguments) {
    auto result = engine::run_captured(
        {files::path_text(self_path()), "--child", "echo", "Привет, мир", "with \"quotes\""}, 20.0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "Привет, мир|with \"quotes\"\n");
    EXPECT_EQ(result.err, "to stderr\n");
}

TEST(WindowsProcess, ATimeOutEndsTheChild) {
    auto started = std::chrono::steady_clock::now();
    auto result =
        engine::run_captured({files::path_text(self_path()), "--child", "sleep", "30"}, 1.0);
    EXPECT_TRUE(result.timed_out);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              15.0);
}

TEST(WindowsProcess, AStartFailureCarriesAReadableSystemError) {
    try {
        Process::start({"C:\\no\\such\\program.exe"});
        FAIL() << "started";
    } catch (const std::system_error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("program.exe"), std::string::npos) << what;
        // UTF-8 text throughout: every byte sequence decodes.
        EXPECT_EQ(what.find('\0'), std::string::npos);
    }
}

TEST(WindowsGuard, AChildStartedInTheJobIsInItBeforeItRuns) {
    ASSERT_TRUE(engine::process_guard::enable());
    StartOptions options;
    options.job = engine::process_guard::creation_job();
    ASSERT_NE(options.job, 0u);
    Process child =
        Process::start({files::path_text(self_path()), "--child", "sleep", "30"}, options);
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(h, nullptr);
    BOOL inside = FALSE;
    ASSERT_TRUE(IsProcessInJob(h, reinterpret_cast<HANDLE>(options.job), &inside));
    EXPECT_TRUE(inside);
    CloseHandle(h);
    EXPECT_TRUE(engine::process_guard::adopt(child.pid()));  // already tied: just confirmed
    child.kill();
    child.wait();
}

TEST(WindowsGuard, EnginesEndWithTheApplicationThatStartedThem) {
    Scratch dir;
    fs::path pid_file = dir.path / "engine.pid";
    Process owner = Process::start(
        {files::path_text(self_path()), "--child", "owner", files::path_text(pid_file)});
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }, 20.0));
    int engine = std::stoi(files::read(pid_file).value_or("0"));
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(engine::process_guard::alive(engine));
    owner.kill();
    owner.wait();
    bool ended = wait_until([&] { return !engine::process_guard::alive(engine); }, 10.0);
    if (!ended) engine::process_guard::terminate(engine);
    EXPECT_TRUE(ended) << "the job's kill-on-close limit left the engine running";
}

TEST(WindowsGuard, ListsProcessesWithParentAndProgram) {
    Process child = Process::start({files::path_text(self_path()), "--child", "sleep", "30"});
    auto all = engine::process_guard::processes();
    bool found = false;
    for (const auto& e : all) {
        if (e.pid != child.pid()) continue;
        found = true;
        EXPECT_EQ(e.ppid, static_cast<int>(GetCurrentProcessId()));
        EXPECT_EQ(e.name, files::path_text(self_path().filename()));
    }
    EXPECT_TRUE(found);
    auto image = engine::process_guard::image_path(child.pid());
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(fs::path(files::path_from_text(*image)).filename(), self_path().filename());
    EXPECT_FALSE(engine::process_guard::orphaned(
        {child.pid(), static_cast<int>(GetCurrentProcessId()), ""}));
    EXPECT_TRUE(engine::process_guard::terminate(child.pid()));
    child.wait();
    EXPECT_FALSE(engine::process_guard::alive(child.pid()));
}

TEST(WindowsSockets, FreePortsTheWaitAndARefusedPort) {
    auto ports = engine::free_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    // Nothing listens: the wait ends at its time-out.
    EXPECT_FALSE(engine::wait_port(ports[0], 0.5));
    int port = 0;
    sock::Handle listener = sock::bind_free_port(port);
    ASSERT_EQ(::listen(static_cast<SOCKET>(listener), 4), 0);
    EXPECT_TRUE(engine::wait_port(port, 5.0));
    sock::close(listener);

    // A refused loopback connection is answered at once, not after two seconds of retries.
    auto started = std::chrono::steady_clock::now();
    sock::Handle h = sock::open(sock::Kind::Stream);
    auto rc = sock::start_connect(h, sock::loopback(), static_cast<uint16_t>(ports[1]));
    bool connected =
        rc == 0 || (rc == sock::AGAIN &&
                    sock::wait(h, sock::WRITABLE, sock::Clock::now() + std::chrono::seconds(5)) &&
                    !sock::connect_failed(h));
    sock::close(h);
    EXPECT_FALSE(connected);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("refused_connect_seconds", std::to_string(took));
}

// Whether this system renames with POSIX semantics (Windows 10 1709 on, NTFS): the old file
// leaves the folder at once although a reader holds it. Wine answers "invalid parameter".
bool has_posix_rename(const fs::path& dir) {
    files::write_atomic(dir / "probe-a", "a");
    std::FILE* reader = files::open_for_reading(dir / "probe-a");
    bool replaced = true;
    try {
        files::write_atomic(dir / "probe-a", "b");
    } catch (const IoError&) {
        replaced = false;
    }
    if (reader) std::fclose(reader);
    return replaced;
}

TEST(WindowsFiles, AFileIsReplacedWhileAReaderHoldsIt) {
    Scratch dir;
    if (!has_posix_rename(dir.path))
        GTEST_SKIP() << "no rename with POSIX semantics here (Wine lacks FileRenameInfoEx); "
                        "Windows 10 1709 and later on NTFS have it";
    fs::path file = dir.path / u8"session.json";
    files::write_atomic(file, "first");
    std::FILE* reader = files::open_for_reading(file);
    ASSERT_NE(reader, nullptr);
    EXPECT_NO_THROW(files::write_atomic(file, "second"));
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, reader), 5u);  // the reader keeps its file
    EXPECT_EQ(std::string(buf, 5), "first");
    std::fclose(reader);
    EXPECT_EQ(files::read(file).value_or(""), "second");
}

// Where the old rename is all there is, a reader that closes soon only delays the save.
TEST(WindowsFiles, AReplaceWaitsOutAReaderThatClosesSoon) {
    Scratch dir;
    fs::path file = dir.path / u8"настройки.json";
    files::write_atomic(file, "first");
    std::FILE* reader = files::open_for_reading(file);
    ASSERT_NE(reader, nullptr);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::fclose(reader);
    });
    EXPECT_NO_THROW(files::write_atomic(file, "second"));
    closer.join();
    EXPECT_EQ(files::read(file).value_or(""), "second");
}

TEST(WindowsFiles, TheAppFolderAndTemporaryFilesUnderANonAsciiName) {
    Scratch dir;
    fs::path home = dir.path / u8"Иван";
    SetEnvironmentVariableW(L"LARKWAY_HOME", home.c_str());
    _wputenv_s(L"LARKWAY_HOME", home.c_str());
    EXPECT_EQ(paths::app_dir(), home);
    paths::ensure_dirs();
    files::write_atomic(paths::settings_file(), "{\"top\": 3}");
    EXPECT_EQ(files::read(paths::settings_file()).value_or(""), "{\"top\": 3}");
    EXPECT_NE(files::path_text(paths::settings_file()).find("Иван"), std::string::npos);
    {
        // Engine documents live in the app folder's run/, not in %TEMP%.
        files::TempFile temp("document");
        EXPECT_EQ(files::read(temp.path()).value_or(""), "document");
        EXPECT_EQ(temp.path().parent_path(), paths::run_dir());
    }

    // An engine file moved aside by a reinstall stays while its engine runs (Windows keeps a
    // running program's file) and goes once that engine has ended.
    fs::create_directories(paths::bin_dir());
    fs::path aside = paths::engine_file();
    aside += ".old-1";
    fs::copy_file(self_path(), aside);
    {
        Process running = Process::start({files::path_text(aside), "--child", "sleep", "30"}, {});
        engine::remove_replaced_engines();
        EXPECT_TRUE(fs::exists(aside));
        running.kill();
        running.wait();
    }
    engine::remove_replaced_engines();
    EXPECT_FALSE(fs::exists(aside));
    _wputenv_s(L"LARKWAY_HOME", L"");
}

// The owner of a listener, as the engine's start is judged: this process's own listener is not
// denied (Wine 8 names no owner: unknown), a port nobody holds is no one's.
TEST(WindowsSockets, TheOwnerOfAListener) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(s, 4), 0);
    int size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    const int self = static_cast<int>(GetCurrentProcessId());
    EXPECT_NE(engine::listens_on(self, port), std::optional<bool>(false));
    EXPECT_NE(engine::listens_on(self + 4, port), std::optional<bool>(true));
    closesocket(s);
    EXPECT_EQ(engine::listens_on(self, port), std::optional<bool>(false));
    WSACleanup();
}

// The roles the tests start this program in.
int child_main(int argc, char** argv) {
    // Bytes as written: the C runtime's text mode would turn "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::string role = argv[2];
    if (role == "echo") {
        std::string line;
        for (int i = 3; i < argc; ++i) line += (i > 3 ? "|" : "") + std::string(argv[i]);
        std::printf("%s\n", line.c_str());
        std::fprintf(stderr, "to stderr\n");
        return 7;
    }
    if (role == "sleep") {
        Sleep(static_cast<DWORD>(std::atoi(argv[3]) * 1000));
        return 0;
    }
    if (role == "stuck-tray") {
        // A larkway that hangs: its single-instance marker and its GUI thread's window, which
        // ignores the request to close. It says "ready" once both exist, then waits to be
        // killed.
        HANDLE marker = CreateMutexW(nullptr, FALSE, L"larkway-tray-singleton");
        WNDCLASSW cls{};
        cls.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
            if (message == WM_CLOSE) return 0;
            return DefWindowProcW(window, message, w, l);
        };
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"larkway-gui";
        RegisterClassW(&cls);
        HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"larkway-gui", L"larkway", WS_POPUP, 0, 0,
                                      0, 0, nullptr, nullptr, cls.hInstance, nullptr);
        if (!marker || !window) return 3;
        std::printf("ready\n");
        std::fflush(stdout);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        return 0;
    }
    if (role == "exit-code-of") {
        // The exit code of the first process whose program's name starts with argv[3] (the
        // copy of itself that an NSIS uninstaller runs from the temporary folder, while the
        // process that was started ends at once): looked for for up to argv[4] seconds, then
        // waited for. Prints "<name> <code>".
        const std::wstring prefix = win::widen(argv[3]);
        const ULONGLONG until = GetTickCount64() + std::atoi(argv[4]) * 1000ULL;
        HANDLE process = nullptr;
        std::wstring name;
        while (!process && GetTickCount64() < until) {
            HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof entry;
            for (BOOL more = Process32FirstW(snapshot, &entry); more && !process;
                 more = Process32NextW(snapshot, &entry)) {
                if (_wcsnicmp(entry.szExeFile, prefix.c_str(), prefix.size()) != 0) continue;
                process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                      entry.th32ProcessID);
                name = entry.szExeFile;
            }
            CloseHandle(snapshot);
            if (!process) Sleep(20);
        }
        if (!process) {
            std::printf("none\n");
            return 1;
        }
        DWORD code = 0;
        if (WaitForSingleObject(process, 120000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process, &code))
            return 1;
        std::printf("%s %lu\n", win::narrow(name).c_str(), code);
        return 0;
    }
    if (role == "owner") {
        // An application: guard on, one engine started, its ID written, then it waits to be
        // killed.
        engine::process_guard::enable();
        StartOptions options;
        options.job = engine::process_guard::creation_job();
        Process engine = Process::start(
            {files::path_text(paths::program_file()), "--child", "sleep", "60"}, options);
        files::write_atomic(files::path_from_text(argv[3]), std::to_string(engine.pid()));
        Sleep(60000);
        return 0;
    }
    return 2;
}

// The current user's WinINet values, through the registry for real: on, aimed at a local
// port, and back to exactly what was there, an empty override included.
TEST(WindowsProxy, EnableAndRestoreThroughTheRegistry) {
    namespace sysproxy = connection::sysproxy;
    sysproxy::restore(
        Json{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp:3128"}, {"ProxyOverride", ""}});
    const Json users = sysproxy::snapshot();
    EXPECT_EQ(users["ProxyServer"], "proxy.corp:3128");
    EXPECT_EQ(sysproxy::local_target(), std::nullopt);

    Json before = sysproxy::enable("127.0.0.1", 12080);
    EXPECT_EQ(before, users);
    EXPECT_EQ(sysproxy::local_target(), 12080);
    EXPECT_EQ(sysproxy::snapshot()["ProxyOverride"], sysproxy::default_bypass());

    sysproxy::restore(before);
    EXPECT_EQ(sysproxy::snapshot(), users);
    sysproxy::restore(nullptr);
    const Json off = sysproxy::snapshot();
    EXPECT_EQ(off["ProxyEnable"], 0);
    EXPECT_EQ(off["ProxyServer"], "");
    EXPECT_EQ(off["ProxyOverride"], "");
}

// A registry value as its type and bytes; nothing when it is not there.
std::optional<std::pair<DWORD, std::string>> registry_value(const wchar_t* key,
                                                            const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::string bytes(size, '\0');
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                           bytes.data(), &size),
              ERROR_SUCCESS);
    bytes.resize(size);
    return std::pair(type, bytes);
}

void set_registry_value(const wchar_t* key, const wchar_t* name,
                        const std::optional<std::pair<DWORD, std::string>>& value) {
    if (!value) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
        return;
    }
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, value->first, value->second.data(),
                              static_cast<DWORD>(value->second.size())),
              ERROR_SUCCESS);
}

// A setup script and automatic detection are off while the proxy is this program's, and come
// back exactly through the real registry: the connection blob byte for byte (its counter and
// the detection results after its texts included), a missing value missing again.
TEST(WindowsProxy, AutomaticSettingsComeBackByteForByteThroughTheRegistry) {
    namespace sysproxy = connection::sysproxy;
    const wchar_t* settings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const wchar_t* connections =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    const std::wstring script = L"http://wpad.corp/proxy.pac";
    const std::string script_bytes(reinterpret_cast<const char*>(script.c_str()),
                                   (script.size() + 1) * sizeof(wchar_t));
    // Version 0x46, counter 0x1c, script and detection on, the script's address, and 32 bytes
    // of detection results.
    std::string blob("\x46\0\0\0\x1c\0\0\0\x0d\0\0\0\0\0\0\0\0\0\0\0\x1a\0\0\0", 24);
    blob += "http://wpad.corp/proxy.pac";
    blob += std::string("\x01\0\0\0\x9a\x27\x10\x5f\x01\0\0\0\xc0\xa8\x01\x05", 16);
    blob += std::string(16, '\0');
    struct Case {
        const char* what;
        std::optional<std::pair<DWORD, std::string>> script, blob;
    };
    const std::vector<Case> cases = {
        {"a script and detection", std::pair(DWORD{REG_SZ}, script_bytes),
         std::pair(DWORD{REG_BINARY}, blob)},
        {"neither value", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        set_registry_value(settings, L"AutoConfigURL", c.script);
        set_registry_value(connections, L"DefaultConnectionSettings", c.blob);
        Json before = Json::parse(sysproxy::enable("127.0.0.1", 12080).dump());
        EXPECT_EQ(registry_value(settings, L"AutoConfigURL"), std::nullopt) << c.what;
        auto during = registry_value(connections, L"DefaultConnectionSettings");
        ASSERT_EQ(during.has_value(), c.blob.has_value()) << c.what;
        if (during) {
            EXPECT_EQ(during->first, DWORD{REG_BINARY});
            ASSERT_GE(during->second.size(), 12u);
            EXPECT_EQ(during->second[8], 0x03) << c.what << ": direct and the manual proxy";
            EXPECT_EQ(during->second[4], 0x1d) << c.what << ": the counter one up";
        }
        EXPECT_EQ(sysproxy::local_target(), 12080) << c.what;
        sysproxy::restore(before);
        EXPECT_EQ(registry_value(settings, L"AutoConfigURL"), c.script) << c.what;
        EXPECT_EQ(registry_value(connections, L"DefaultConnectionSettings"), c.blob) << c.what;
    }
    set_registry_value(settings, L"AutoConfigURL", std::nullopt);
    set_registry_value(connections, L"DefaultConnectionSettings", std::nullopt);
}

// The logon start in the current user's Run key: registered with this program's quoted path,
// read back, and removed again.
TEST(WindowsAutostart, ToggleThroughTheRunKey) {
    namespace autostart = app::autostart;
    autostart::disable();
    EXPECT_FALSE(autostart::is_enabled());
    EXPECT_TRUE(autostart::toggle());
    EXPECT_EQ(autostart::current(), autostart::tray_command());
    EXPECT_EQ(autostart::tray_command().front(), '"');
    // The windowed program when it is beside this one (as installed), else `larkway tray`.
    const bool beside = std::filesystem::exists(paths::program_dir() / "larkway-tray.exe");
    EXPECT_NE(autostart::tray_command().find(beside ? "larkway-tray.exe\" --minimized"
                                                    : "\" tray --minimized"),
              std::string::npos)
        << autostart::tray_command();
    EXPECT_FALSE(autostart::toggle());
    EXPECT_FALSE(autostart::is_enabled());
    EXPECT_FALSE(autostart::disable());
}

}  // namespace
}  // namespace larkway

extern "C" int __real___cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" int __wrap___cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) {
    ++larkway::thread_exit_destructors;
    return __real___cxa_thread_atexit(destructor, object, dso);
}

int main(int argc, char** argv) {
    // Arguments arrive in the ANSI code page through main; the children need UTF-8.
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    std::vector<std::string> utf8;
    for (int i = 0; i < wargc; ++i) utf8.push_back(larkway::win::narrow(wargv[i]));
    LocalFree(wargv);
    std::vector<char*> args;
    for (auto& a : utf8) args.push_back(a.data());
    args.push_back(nullptr);
    if (wargc >= 3 && utf8[1] == "--child") return larkway::child_main(wargc, args.data());
    SetConsoleOutputCP(CP_UTF8);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The job-object variant of the guard: every engine joins one job whose kill-on-close limit
// ends them all when the application's last handle to it closes, which the system does
// however the application ends.
#include "engine/system_windows.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <mutex>

#include "core/logs.h"
#include "engine/process_guard.h"

namespace larkway::engine::process_guard {
namespace {

// The application's one job, held for the life of the process and never closed here.
std::mutex job_mutex;
// Null until enable() has a fully set-up job; adopt() and creation_job() read null as the guard
// being off.
HANDLE job = nullptr;

// The handle stays usable after the lock is released because nothing here closes the stored job.
HANDLE current_job() {
    std::lock_guard lock(job_mutex);
    return job;
}

// The first call only measures, the second converts. With length -1 the count includes the
// terminator, which is then dropped: L"a.exe" measures 6 and yields 5 characters. An explicit
// length counts no terminator, so nothing is cut.
std::string narrow(const wchar_t* wide, int length = -1) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), n, nullptr, nullptr);
    if (length < 0 && !text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

const logs::Logger& log() {
    return logs::get("guard");
}

}  // namespace

bool enable() {
    // Held through the whole set-up, so two threads calling together cannot create two jobs; the
    // later one finds the first job and returns true.
    std::lock_guard lock(job_mutex);
    if (job) return true;
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (!created) {
        log().warning("не удалось создать Job Object: ошибка " + std::to_string(GetLastError()));
        return false;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // The job is stored only after the limit is in place, so no engine can join one that would let
    // it outlive the application.
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        log().warning("не удалось настроить Job Object: ошибка " + std::to_string(GetLastError()));
        CloseHandle(created);
        return false;
    }
    job = created;
    return true;
}

// Gives 0 while the guard is off, which Process::start takes as no job to join.
std::uintptr_t creation_job() {
    return reinterpret_cast<std::uintptr_t>(current_job());
}

bool adopt(int pid) {
    HANDLE target_job = current_job();
    if (!target_job) return false;
    // Assignment needs the quota and terminate rights; the query right is for the membership test
    // below.
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION,
                                 FALSE, static_cast<DWORD>(pid));
    if (!process) {
        log().warning("движок pid=" + std::to_string(pid) + " не открыть для привязки: ошибка " +
                      std::to_string(GetLastError()));
        return false;
    }
    // Started in the job already (creation_job): nothing to do, and no ID to trust.
    BOOL inside = FALSE;
    if (IsProcessInJob(process, target_job, &inside) && inside) {
        CloseHandle(process);
        return true;
    }
    bool ok = AssignProcessToJobObject(target_job, process);
    if (!ok) {
        log().warning("движок pid=" + std::to_string(pid) + " не привязан к приложению: ошибка " +
                      std::to_string(GetLastError()));
    }
    CloseHandle(process);
    return ok;
}

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (!snapshot || snapshot == INVALID_HANDLE_VALUE) return entries;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        entries.push_back(ProcessEntry{static_cast<int>(entry.th32ProcessID),
                                       static_cast<int>(entry.th32ParentProcessID),
                                       narrow(entry.szExeFile)});
    }
    CloseHandle(snapshot);
    return entries;
}

std::optional<std::string> image_path(int pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return std::nullopt;
    wchar_t buffer[1024];
    // Goes in as the capacity in characters and comes back as the length without the terminator,
    // hence the explicit length given to narrow().
    DWORD size = 1024;
    std::optional<std::string> path;
    if (QueryFullProcessImageNameW(process, 0, buffer, &size)) {
        path = narrow(buffer, static_cast<int>(size));
    }
    CloseHandle(process);
    return path;
}

bool alive(int pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it
    // proves nothing; the exit code decides.
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// Ends the process at once with exit code 1 and no grace period, and returns without waiting for
// it to be gone.
bool terminate(int pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    bool ok = TerminateProcess(process, 1);
    CloseHandle(process);
    return ok;
}

}  // namespace larkway::engine::process_guard

#include "connection/connector.h"

#include <cstdio>
#include <mutex>

#include "connection/sysproxy.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/text.h"
#include "core/rights.h"
#include "engine/config.h"
#include "engine/install.h"
#include "engine/process_guard.h"
#include "engine/runtime.h"

namespace larkway::connection {
namespace {

namespace fs = std::filesystem;
namespace guard = engine::process_guard;

const logs::Logger& log() {
    return logs::get("connector");
}

// The connection lock: a mutex for the threads of this process, and a lock file for other
// processes, both held from a thread's first acquisition to its last release.
std::recursive_mutex& lock_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
std::optional<files::FileLock>& lock_file() {
    static std::optional<files::FileLock> file;
    return file;
}
thread_local int lock_depth = 0;

// An integer field of a record that may have been damaged by hand; 0 when it is not one.
int int_field(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return 0;
    return it->get<int>();
}

bool bool_field(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string text_field(const Json& record, const char* key, const std::string& fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Whether `pid` still runs this system's engine. A record outlives reboots, and its process ID
// may since belong to any program of the user's, which must never be ended in its stead. A
// program that cannot be asked for its file (one with other rights) is taken at its word.
bool is_engine(int pid) {
    if (pid <= 0 || !guard::alive(pid)) return false;
    std::optional<std::string> image = guard::image_path(pid);
    if (!image) return true;
    std::string name = text::lower(files::path_from_text(*image).filename().string());
    // A reinstall beside the running engine moves its file aside under a longer name.
    return name.starts_with(text::lower(paths::engine_file().filename().string()));
}

std::string minutes_text(double minutes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", minutes);
    return buffer;
}

}  // namespace

ConnectorSystem real_system() {
    return {osinfo::TUN_SUPPORTED, [] { return rights::is_admin(); }, true};
}

ConnectionLock::ConnectionLock() {
    lock_mutex().lock();
    if (lock_depth++ > 0) return;
    try {
        paths::ensure_dirs();
        lock_file().emplace(paths::run_dir() / "connection.lock");
    } catch (...) {
        --lock_depth;
        lock_mutex().unlock();
        throw;
    }
}

ConnectionLock::~ConnectionLock() {
    if (--lock_depth == 0) lock_file().reset();
    lock_mutex().unlock();
}

Json detail::describe(const Node& node) {
    Json out = Json::object();
    out["name"] = node.name;
    out["endpoint"] = node.endpoint();
    out["protocol"] = node.protocol;
    return out;
}

std::string detail::comparable_path(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    fs::path real = fs::weakly_canonical(files::path_from_text(path), ec);
    if (ec) real = files::path_from_text(path);
    std::string text = files::path_text(real);
    if constexpr (osinfo::IS_WINDOWS) {
        text = text::lower(text);
        for (char& c : text)
            if (c == '/') c = '\\';
    }
    return text;
}

Json Connector::start(const std::vector<Node>& nodes, const ConnectOptions& options) const {
    if (nodes.empty()) throw ArgumentError("нечего подключать: список узлов пуст");
    ConnectionLock lock;
    Json config = engine::connect_config(nodes, options.port, options.mode,
                                         paths::engine_log_file(), engine::DEFAULT_INTERVAL,
                                         options.second_hop);
    Json record = launch(config, nodes, false, options);
    if (options.second_hop.is_object() && !options.second_hop.empty()) {
        record["second_hop"] = true;
        state::save_session(record);
    }
    return record;
}

Json Connector::start_blocking(const ConnectOptions& options) const {
    ConnectionLock lock;
    Json config = engine::blocking_config(options.port, options.mode, paths::engine_log_file());
    return launch(config, {}, true, options);
}

Json Connector::launch(const Json& config, const std::vector<Node>& nodes, bool blocking,
                       const ConnectOptions& options) const {
    if (options.mode != engine::MODE_PROXY && options.mode != engine::MODE_TUN)
        throw ArgumentError("неизвестный режим подключения: " + options.mode);
    if (options.mode == engine::MODE_TUN) {
        if (!system_.tun_supported)
            throw ArgumentError("режим TUN на этой системе не поддерживается — подключись в режиме прокси");
        if (!system_.is_admin()) throw PermissionError("режим TUN требует прав администратора");
    }

    Json previous = state::load_session();
    // The old engine goes, but a system proxy it set stays on the port, so that programs do
    // not fall back to a direct connection during the switch.
    stop(/*keep_system_proxy=*/true);

    paths::ensure_dirs();
    fs::path exe = engine::engine_path();
    const int port = options.port;
    const bool tied = system_.engine_ends_with_process;
    int pid = engine::spawn_detached(exe, config, paths::active_config_file(), tied);
    if (tied) guard::adopt(pid);

    bool opened = engine::wait_port(port, PORT_WAIT_S, [pid] { return guard::alive(pid); },
                                    PORT_PROBE_PAUSE_S);
    // A port that answers while our engine has died belongs to another program.
    if (!opened || !guard::alive(pid)) {
        guard::terminate(pid);
        log().error("sing-box не занял порт " + std::to_string(port) +
                    ", конфиг: " + files::path_text(paths::active_config_file()));
        throw EngineStartError("sing-box не запустился. Подробности: " +
                               files::path_text(paths::engine_log_file()));
    }
    log().info("sing-box поднят: pid=" + std::to_string(pid) + " порт=" + std::to_string(port) +
               " режим=" + options.mode + " блокировка=" + (blocking ? "True" : "False"));

    Json record = Json::object();
    record["pid"] = pid;
    record["port"] = port;
    record["mode"] = options.mode;
    record["started_at"] = unix_time();
    record["nodes"] = Json::array();
    for (const Node& node : nodes) record["nodes"].push_back(detail::describe(node));
    record["blocking"] = blocking;
    record["system_proxy"] = false;
    record["previous_proxy"] = nullptr;

    const bool kept = bool_field(previous, "system_proxy");
    const Json kept_proxy = previous.contains("previous_proxy") ? previous["previous_proxy"] : Json();
    try {
        if (options.set_system_proxy && options.mode == engine::MODE_PROXY) {
            Json snapshot = sysproxy::enable("127.0.0.1", port);
            // The user's own setting survives any number of reconnections: the snapshot of
            // a reconnect would be this system's own proxy.
            record["previous_proxy"] = kept ? kept_proxy : snapshot;
            record["system_proxy"] = true;
        } else if (kept) {
            sysproxy::restore(kept_proxy);
        }
    } catch (...) {
        // No record will name this engine, so it must not stay running unseen on the port.
        guard::terminate(pid);
        throw;
    }
    state::save_session(record);
    return record;
}

bool Connector::stop(bool keep_system_proxy) const {
    ConnectionLock lock;
    Json record = state::load_session();
    if (record.empty()) {
        if (keep_system_proxy) return false;
        std::optional<int> port = orphaned_proxy_port();
        if (!port) return false;
        log().warning("снимаю зависший системный прокси 127.0.0.1:" + std::to_string(*port));
        sysproxy::restore(nullptr);
        return true;
    }
    const int pid = int_field(record, "pid");
    if (pid != 0 && is_engine(pid) && !guard::terminate(pid))
        throw PermissionError("нет прав погасить sing-box (pid " + std::to_string(pid) +
                              ") — сессия поднята от администратора");
    if (bool_field(record, "system_proxy") && !keep_system_proxy)
        sysproxy::restore(record.contains("previous_proxy") ? record["previous_proxy"] : Json());
    double minutes = 0;
    if (auto it = record.find("started_at"); it != record.end() && it->is_number())
        minutes = (unix_time() - it->get<double>()) / 60.0;
    log().info("отключено: pid=" + std::to_string(pid) + " режим=" +
               text_field(record, "mode", "?") + " работало " + minutes_text(minutes) + " мин");
    state::clear_session();
    return true;
}

Json Connector::status() const {
    Json record = state::load_session();
    if (record.empty()) {
        Json out = Json::object();
        out["running"] = false;
        std::optional<int> orphan;
        try {
            orphan = orphaned_proxy_port();
        } catch (const std::exception& e) {
            // The state is shown all the time; a setting that cannot be read is no orphan.
            log().warning("системный прокси не прочитан: " + error_text(e));
        }
        out["orphaned_proxy"] = orphan ? Json(*orphan) : Json();
        return out;
    }
    const int pid = int_field(record, "pid");
    const int port = int_field(record, "port");
    record["running"] = pid != 0 && port > 0 && is_engine(pid) &&
                        engine::port_accepts(port, PORT_PROBE_S);
    record["proxy_url"] = "http://127.0.0.1:" + std::to_string(port);
    return record;
}

std::optional<int> Connector::orphaned_proxy_port() const {
    std::optional<int> port = sysproxy::local_target();
    // A live local proxy may be another program's (a debugger, another client).
    if (!port || engine::port_accepts(*port, PORT_PROBE_S)) return std::nullopt;
    return port;
}

std::vector<int> Connector::stray_engines() const {
    const std::string engine = detail::comparable_path(files::path_text(paths::engine_file()));
    const std::string name = text::lower(paths::engine_file().filename().string());
    const int recorded = int_field(state::load_session(), "pid");
    std::vector<int> strays;
    for (const guard::ProcessEntry& entry : guard::processes()) {
        if (text::lower(entry.name) != name || entry.pid == recorded) continue;
        if (!guard::orphaned(entry)) continue;
        // Engines of the same name from any other folder are never touched.
        if (detail::comparable_path(guard::image_path(entry.pid).value_or("")) != engine) continue;
        strays.push_back(entry.pid);
    }
    return strays;
}

StrayStop Connector::stop_stray_engines() const {
    StrayStop result;
    for (int pid : stray_engines()) {
        if (guard::terminate(pid)) {
            ++result.stopped;
            log().warning("погашен движок без хозяина: pid=" + std::to_string(pid));
        } else {
            result.failed.push_back(pid);
        }
    }
    return result;
}

}  // namespace larkway::connection

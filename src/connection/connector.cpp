#include "connection/connector.h"

#ifdef __linux__
#include <unistd.h>

#include "engine/elevated.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "connection/sysproxy.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/files.h"
#include "core/logs.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/rights.h"
#include "core/socket.h"
#include "core/state.h"
#include "core/text.h"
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

// What the record says of a field, when it says it in the right kind.
template <typename T>
T field(const Json& record, const char* key, T fallback) {
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, int>) {
        return it->is_number_integer() ? it->get<int>() : fallback;
    } else if constexpr (std::is_same_v<T, double>) {
        return it->is_number() ? it->get<double>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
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

// The engine's own log grows with every connection; past this it starts over, the previous
// one kept beside it.
constexpr std::uintmax_t ENGINE_LOG_MAX_BYTES = 4u << 20;
// What is read back of the engine's standard error: its fatal line comes first.
constexpr std::size_t ENGINE_ERROR_MAX_BYTES = 64u << 10;
// How long the port may stay taken after the previous engine went.
constexpr double PORT_RELEASE_S = 3.0;

void bound_engine_log() {
    const fs::path log_file = paths::engine_log_file();
    std::error_code ec;
    const auto size = fs::file_size(log_file, ec);
    if (ec || size <= ENGINE_LOG_MAX_BYTES) return;
    fs::path previous = log_file;
    previous += ".1";
    fs::rename(log_file, previous, ec);
    if (ec) fs::remove(log_file, ec);
}

// Why the engine went: its fatal line from its standard error, or "" when it said nothing.
std::string engine_said() {
    std::FILE* file = files::open_for_reading(paths::engine_error_file());
    if (!file) return "";
    std::string text(ENGINE_ERROR_MAX_BYTES, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return engine::detail::fatal_line(text);
}

// Waits for 127.0.0.1:`port` to be free for the engine; PortTaken naming the conflict when
// another program keeps it.
void require_free_port(int port) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(PORT_RELEASE_S * 1000));
    while (!sock::port_free(port)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw PortTaken("порт 127.0.0.1:" + std::to_string(port) +
                            " занят другой программой — larkway не может принять на нём "
                            "подключения. Закрой программу, которая его слушает (другой "
                            "VPN-клиент или прокси), или выбери в настройках другой порт");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string minutes_text(double minutes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", minutes);
    return buffer;
}

}  // namespace

ConnectorSystem real_system() {
#ifdef __linux__
    // Root runs the adapter itself; anyone else through polkit, where it is installed.
    if (rights::is_admin() && ::access("/dev/net/tun", F_OK) == 0)
        return {true, [] { return true; }, true};
    const std::string reason = engine::elevated::unavailable_reason();
    if (reason.empty()) return {true, [] { return true; }, true, true};
    return {false, [] { return false; }, true, false, reason};
#else
    return {osinfo::TUN_SUPPORTED, [] { return rights::is_admin(); }, true};
#endif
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

SessionNode detail::describe(const Node& node) {
    return {node.name, node.endpoint(), node.protocol};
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

// ---- the records ----

Json Session::to_json() const {
    Json out = Json::object();
    out["pid"] = pid;
    out["port"] = port;
    out["mode"] = mode_text(mode);
    out["started_at"] = started_at;
    out["nodes"] = Json::array();
    for (const SessionNode& node : nodes)
        out["nodes"].push_back(
            Json{{"name", node.name}, {"endpoint", node.endpoint}, {"protocol", node.protocol}});
    out["blocking"] = blocking;
    out["system_proxy"] = system_proxy;
    out["previous_proxy"] = previous_proxy;
    if (second_hop) out["second_hop"] = true;
    return out;
}

Session Session::from_json(const Json& record) {
    Session s;
    if (!record.is_object()) return s;
    s.pid = field(record, "pid", 0);
    s.port = field(record, "port", DEFAULT_PORT);
    s.mode = parse_mode(field(record, "mode", std::string())).value_or(Mode::proxy);
    s.started_at = field(record, "started_at", 0.0);
    if (auto nodes = record.find("nodes"); nodes != record.end() && nodes->is_array()) {
        for (const Json& node : *nodes) {
            if (!node.is_object()) continue;
            s.nodes.push_back({field(node, "name", std::string()),
                               field(node, "endpoint", std::string()),
                               field(node, "protocol", std::string())});
        }
    }
    s.blocking = field(record, "blocking", false);
    s.system_proxy = field(record, "system_proxy", false);
    if (auto previous = record.find("previous_proxy"); previous != record.end())
        s.previous_proxy = *previous;
    s.second_hop = field(record, "second_hop", false);
    return s;
}

std::vector<std::string> Session::endpoints() const {
    std::vector<std::string> out;
    for (const SessionNode& node : nodes)
        if (!node.endpoint.empty()) out.push_back(node.endpoint);
    return out;
}

std::string Status::proxy_url() const {
    return "http://127.0.0.1:" + std::to_string(session ? session->port : DEFAULT_PORT);
}

Json Status::to_json() const {
    if (!session) {
        Json out = Json::object();
        out["running"] = false;
        out["orphaned_proxy"] = orphaned_proxy ? Json(*orphaned_proxy) : Json();
        return out;
    }
    Json out = session->to_json();
    out["running"] = running;
    out["proxy_url"] = proxy_url();
    return out;
}

namespace {

std::optional<Session> read_session() {
    Json record = state::load_session();
    if (record.empty()) return std::nullopt;
    return Session::from_json(record);
}

// What this program did to the system proxy: the port it pointed it at and the user's own
// setting it replaced. Written before the proxy changes and removed only once the setting is
// back, so that only a proxy this program set is ever taken for its own.
struct ProxyClaim {
    int port = 0;
    Json previous_proxy = nullptr;
};

std::optional<ProxyClaim> read_claim() {
    Json claim = state::load_proxy_claim();
    const int port = field(claim, "port", 0);
    if (port <= 0) return std::nullopt;
    return ProxyClaim{port, claim.value("previous_proxy", Json())};
}

void write_claim(const ProxyClaim& claim) {
    state::save_proxy_claim(Json{{"port", claim.port}, {"previous_proxy", claim.previous_proxy}});
}

// The claim, when the system proxy is still pointed where it says.
std::optional<ProxyClaim> claim_in_place() {
    std::optional<ProxyClaim> claim = read_claim();
    if (!claim) return std::nullopt;
    std::optional<int> target = sysproxy::local_target();
    if (!target || *target != claim->port) return std::nullopt;
    return claim;
}

// Whether the system proxy still points at this session's port. Otherwise the user set a
// proxy of their own while connected: that newer setting stands, and this program's claim on
// the proxy ends.
bool still_ours(int port) {
    if (sysproxy::local_target() == port) return true;
    log().info("системный прокси сменили, пока было подключено (порт " + std::to_string(port) +
               "), — оставляю новую настройку пользователя");
    state::clear_proxy_claim();
    return false;
}

// Ends the engine a record names; PermissionError when it lives on and may not be ended.
void end_engine(int pid) {
    if (pid != 0 && is_engine(pid) && !guard::terminate(pid))
        throw PermissionError("нет прав погасить sing-box (pid " + std::to_string(pid) +
                              ") — сессия поднята от администратора");
    engine::remove_replaced_engines();
}

// A dead local proxy that is not this program's: said once per port and process, then left
// exactly as it is.
void note_foreign_proxy(int port) {
    static std::mutex mutex;
    static std::set<int> said;
    std::lock_guard lock(mutex);
    if (said.insert(port).second)
        log().info("системный прокси указывает на 127.0.0.1:" + std::to_string(port) +
                   ", но его ставил не larkway — не трогаю");
}

}  // namespace

// ---- the connector ----

Session Connector::start(const std::vector<Node>& nodes, const ConnectOptions& options) const {
    if (nodes.empty()) throw ArgumentError("нечего подключать: список узлов пуст");
    ConnectionLock lock;
    // The engine's own check first (a few tens of milliseconds): a node it refuses is left out
    // of the pool and the rest go on; a refusal that names no node is the document's.
    std::vector<Node> pool = nodes;
    Json config;
    const fs::path exe = engine::engine_path();
    for (;;) {
        config = engine::connect_config(pool, options.port, options.mode, paths::engine_log_file(),
                                        engine::DEFAULT_INTERVAL, options.second_hop);
        engine::CheckOutcome check = engine::check_document(exe, config);
        if (check.accepted) break;
        // The pool's group comes first, then the members in order.
        const int member = check.outbound - 1;
        if (member < 0 || member >= static_cast<int>(pool.size()))
            throw EngineStartError("движок не принял конфиг подключения: " + check.error);
        log().warning("движок не принял узел " + pool[static_cast<size_t>(member)].endpoint() +
                      ", пул без него: " + check.error);
        pool.erase(pool.begin() + member);
        if (pool.empty())
            throw EngineStartError("движок не принял ни один узел пула: " + check.error);
    }
    Session record = launch(config, pool, false, options);
    if (options.second_hop.is_object() && !options.second_hop.empty()) {
        record.second_hop = true;
        state::save_session(record.to_json());
    }
    return record;
}

Session Connector::start_blocking(const ConnectOptions& options) const {
    ConnectionLock lock;
    Json config = engine::blocking_config(options.port, options.mode, paths::engine_log_file());
    return launch(config, {}, true, options);
}

Session Connector::launch(const Json& config, const std::vector<Node>& nodes, bool blocking,
                          const ConnectOptions& options) const {
    // Read under the connection lock, which close() holds while it sets it.
    if (closed_->load()) throw Cancelled("подключение прервано: программа закрывается");
    if (options.mode == Mode::tun) {
        if (!system_.tun_supported)
            throw ArgumentError(
                "режим TUN на этой системе не поддерживается" +
                (system_.tun_unavailable.empty() ? "" : " (" + system_.tun_unavailable + ")") +
                " — подключись в режиме прокси");
        if (!system_.is_admin()) throw PermissionError("режим TUN требует прав администратора");
    }
    // What can be checked is checked while the old connection still stands.
    paths::ensure_dirs();
    const fs::path exe = engine::engine_path();

    // The old engine goes, but a system proxy it set stays on the port, so that programs do
    // not fall back to a direct connection during the switch. Its record stays too, without
    // an engine: should anything below fail, it still holds the user's own proxy setting for
    // the recovery, a disconnect or the next start.
    const std::optional<Session> previous = read_session();
    if (previous) {
        end_engine(previous->pid);
        Session between = *previous;
        between.pid = 0;
        state::save_session(between.to_json());
    }

    const int port = options.port;
    // Another program on the port would take the engine's place: its answers would pass for
    // the engine's while the engine itself died on its bind.
    require_free_port(port);
    bound_engine_log();
    const bool tied = system_.engine_ends_with_process;
    int pid = 0;
#ifdef __linux__
    if (options.mode == Mode::tun && system_.elevate_tun)
        pid = engine::elevated::spawn(exe, config, paths::active_config_file(),
                                      paths::engine_error_file());
#endif
    if (pid == 0)
        pid = engine::spawn_detached(exe, config, paths::active_config_file(), tied,
                                     paths::engine_error_file());
    if (tied) guard::adopt(pid);
    const std::stop_token stop = options.stop;
    bool opened = engine::wait_own_port(
        pid, port, PORT_WAIT_S, [pid, stop] { return guard::alive(pid) && !stop.stop_requested(); },
        PORT_PROBE_PAUSE_S);
    if (stop.stop_requested()) {
        guard::terminate(pid);
        throw Cancelled("подключение прервано: программа закрывается");
    }
    // A port that answers while our engine has died belongs to another program.
    if (!opened || !guard::alive(pid)) {
        guard::terminate(pid);
        const std::string said = engine_said();
        log().error("sing-box не занял порт " + std::to_string(port) +
                    ", конфиг: " + files::path_text(paths::active_config_file()) +
                    (said.empty() ? std::string() : ", движок: " + said));
        throw EngineStartError("sing-box не запустился" + (said.empty() ? "" : ": " + said) +
                               ". Подробности: " + files::path_text(paths::engine_error_file()) +
                               " и " + files::path_text(paths::engine_log_file()));
    }
    log().info("sing-box поднят: pid=" + std::to_string(pid) + " порт=" + std::to_string(port) +
               " режим=" + mode_text(options.mode) + " блокировка=" + text::yes_no(blocking));

    Session record;
    record.pid = pid;
    record.port = port;
    record.mode = options.mode;
    record.started_at = unix_time();
    for (const Node& node : nodes) record.nodes.push_back(detail::describe(node));
    record.blocking = blocking;

    // The user's own setting: carried over from the session this one replaces, or from the
    // claim of a proxy this program left behind (a session lost with a killed process);
    // otherwise what the system has now, recorded before the proxy is pointed here. A proxy
    // the user pointed elsewhere while connected is their newer setting, and the one that
    // comes back at the end.
    const bool kept = previous && previous->system_proxy && still_ours(previous->port);
    std::optional<ProxyClaim> left = kept ? std::nullopt : claim_in_place();
    const bool ours_already = kept || left;
    // Automatic settings the user turned on meanwhile come back at the end in place of the
    // saved ones (enable turns them off again while connected).
    const Json users = kept   ? sysproxy::carry(previous->previous_proxy)
                       : left ? sysproxy::carry(left->previous_proxy)
                              : Json();
    try {
        if (options.set_system_proxy && options.mode == Mode::proxy) {
            Json before = ours_already ? users : sysproxy::snapshot();
            write_claim({port, before});
            try {
                sysproxy::enable("127.0.0.1", port);
            } catch (...) {
                // Half a change must not stay: what the user had goes back where it can.
                if (!ours_already) {
                    try {
                        sysproxy::restore(before);
                        state::clear_proxy_claim();
                    } catch (...) {
                    }
                }
                throw;
            }
            record.previous_proxy = before;
            record.system_proxy = true;
        } else if (ours_already) {
            // This session (TUN, or the browser alone) does not use the system proxy.
            sysproxy::restore(users);
            state::clear_proxy_claim();
        }
    } catch (...) {
        // No record will name this engine, so it must not stay running unseen on the port.
        guard::terminate(pid);
        throw;
    }
    state::save_session(record.to_json());
    return record;
}

bool Connector::stop(bool keep_system_proxy) const {
    ConnectionLock lock;
    const std::optional<Session> record = read_session();
    if (!record) {
        if (keep_system_proxy) return false;
        std::optional<ProxyClaim> claim = read_claim();
        std::optional<int> port = orphaned_proxy_port();
        if (!port || !claim) {
            // A claim the system proxy no longer follows (the user changed it since) is stale.
            if (claim && sysproxy::local_target() != claim->port) state::clear_proxy_claim();
            return false;
        }
        log().warning("снимаю зависший системный прокси 127.0.0.1:" + std::to_string(*port));
        sysproxy::restore(claim->previous_proxy);
        state::clear_proxy_claim();
        return true;
    }
    end_engine(record->pid);
    if (record->system_proxy && !keep_system_proxy && still_ours(record->port)) {
        sysproxy::restore(record->previous_proxy);
        state::clear_proxy_claim();
    }
    const double minutes = record->started_at > 0 ? (unix_time() - record->started_at) / 60.0 : 0.0;
    log().info("отключено: pid=" + std::to_string(record->pid) +
               " режим=" + mode_text(record->mode) + " работало " + minutes_text(minutes) + " мин");
    state::clear_session();
    return true;
}

bool Connector::close() const {
    ConnectionLock lock;
    closed_->store(true);
    return stop();
}

Status Connector::status() const {
    Status out;
    out.session = read_session();
    if (!out.session) {
        try {
            out.orphaned_proxy = orphaned_proxy_port();
        } catch (const std::exception& e) {
            // The state is shown all the time; a setting that cannot be read is no orphan.
            log().warning("системный прокси не прочитан: " + error_text(e));
        }
        return out;
    }
    out.running = alive(*out.session);
    return out;
}

bool Connector::alive(const Session& s) const {
    return s.pid != 0 && s.port > 0 && is_engine(s.pid) &&
           engine::port_accepts(s.port, PORT_PROBE_S);
}

std::optional<int> Connector::orphaned_proxy_port() const {
    std::optional<int> port = sysproxy::local_target();
    if (!port) return std::nullopt;
    std::optional<ProxyClaim> claim = read_claim();
    // A live local proxy may be another program's (a debugger, another client).
    if (engine::port_accepts(*port, PORT_PROBE_S)) return std::nullopt;
    if (!claim || claim->port != *port) {
        note_foreign_proxy(*port);
        return std::nullopt;
    }
    return port;
}

std::optional<int> Connector::release_orphaned_proxy() const {
    ConnectionLock lock;
    if (read_session()) return std::nullopt;
    std::optional<int> port = orphaned_proxy_port();
    if (port) stop();
    return port;
}

#ifdef __linux__
namespace {

// Whether `pid` is a whole-traffic engine the helper started for this account: its program is
// the helper's copy for this user, or, where this account may not read which program it runs
// (an engine with more capabilities than its user), the helper's command line under this
// account's own user ID.
bool elevated_engine_of_this_user(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string own =
        std::string(engine::elevated::RUN_DIR) + "/" + std::to_string(::getuid()) + "/sing-box";
    if (std::optional<std::string> image = guard::image_path(pid)) return *image == own;
    const std::string expected(engine::elevated::COMMAND_LINE,
                               sizeof engine::elevated::COMMAND_LINE);
    if (files::read(proc + "/cmdline").value_or("") != expected) return false;
    const std::string status = files::read(proc + "/status").value_or("");
    const std::size_t at = status.find("\nUid:\t");
    if (at == std::string::npos) return false;
    return std::strtoul(status.c_str() + at + 6, nullptr, 10) == ::getuid();
}

}  // namespace
#endif

std::vector<int> Connector::stray_engines() const {
    const std::string engine = detail::comparable_path(files::path_text(paths::engine_file()));
    const std::string name = text::lower(paths::engine_file().filename().string());
    const int recorded = Session::from_json(state::load_session()).pid;
    std::vector<int> strays;
    for (const guard::ProcessEntry& entry : guard::processes()) {
        if (text::lower(entry.name) != name || entry.pid == recorded) continue;
        if (!guard::orphaned(entry)) continue;
        // Engines of the same name from any other folder are never touched.
        bool ours = detail::comparable_path(guard::image_path(entry.pid).value_or("")) == engine;
#ifdef __linux__
        ours = ours || elevated_engine_of_this_user(entry.pid);
#endif
        if (!ours) continue;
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

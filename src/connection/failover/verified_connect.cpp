#include "connection/failover/verified_connect.h"

#include <cstdio>
#include <set>

#include "connection/failover/switch_pool.h"
#include "core/logs.h"
#include "core/text.h"
#include "engine/install.h"
#include "probing/pipeline.h"

namespace larkway::connection {
namespace {

const logs::Logger& log() {
    return logs::get("watchdog");
}

// How long a second hop may take to stand once the engine runs, seconds.
constexpr double HOP_READY_S = 15.0;

std::string country_text(const std::string& code) {
    return code.empty() ? "авто" : code;
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

}  // namespace

std::string second_hop_down_message(const std::string& server, double seconds) {
    return "второй туннель не поднялся: WireGuard-сервер " + server + " не ответил за " +
           seconds_text(seconds) +
           " с ни через один пул — проверь этот сервер или отключи "
           "второй туннель";
}

Session connect_verified(const VerifiedConnectOptions& o, const Connector& connector) {
    auto send = [&](FailoverEvent event) { send_event(o.on_event, event, log()); };
    log().info("подключение: режим=" + std::string(mode_text(o.mode)) +
               " порт=" + std::to_string(o.port) + " пул=" + std::to_string(o.pool_size) +
               " системный_прокси=" + text::yes_no(o.system_proxy) +
               " страна=" + country_text(o.country));

    // The candidates: the country's best, then everyone's, once each.
    std::vector<Result> candidates;
    std::set<std::string> keys;
    for (const std::string& code : {o.country, std::string(probing::AUTO)})
        for (Result& r : probing::best(4 * o.pool_size, o.prefer, o.exclude, std::nullopt, code))
            if (keys.insert(r.key).second) candidates.push_back(std::move(r));
    const std::filesystem::path exe = engine::engine_path();
    auto stopped = [&] {
        if (o.stop.stop_requested()) throw Cancelled("подключение прервано: программа закрывается");
    };
    if (probing::recheck_unmarked(exe, candidates) > 0)
        send(FailoverEvent::of(WatchEvent::checking));

    const bool hop = o.second_hop.has_value();
    const std::string hop_server = hop ? (o.second_hop->peer_host.find(':') != std::string::npos
                                              ? "[" + o.second_hop->peer_host + "]"
                                              : o.second_hop->peer_host) +
                                             ":" + std::to_string(o.second_hop->peer_port)
                                       : "";
    // Pools that started and carried nothing because the hop never stood, against all that
    // started: when they are the same, the hop's server is named, not the nodes.
    int started = 0, hop_down = 0;
    // Recoveries and other connects wait while this one tries its pools.
    ConnectionLock lock;
    std::vector<std::string> tried;
    std::string country = o.country;
    bool ran_out = false;
    for (int attempt = 1; attempt <= o.attempts; ++attempt) {
        stopped();
        const std::string n = std::to_string(attempt);
        PoolChoice choice =
            pick_pool(o.pool_size, o.prefer, o.exclude, country, tried, std::nullopt, hop);
        if (choice.left_country) {
            log().warning("в стране " + country + " живых узлов не осталось — беру любые");
            send(FailoverEvent::of(WatchEvent::country_fallback).with_country(country));
            country = probing::AUTO;
        }
        if (choice.pool.empty()) {
            log().warning("попытка " + n + ": свободных узлов в кеше не осталось");
            ran_out = true;
            break;
        }
        for (const Result& r : choice.pool) tried.push_back(r.endpoint);
        log().info("попытка " + n + ": пробую " + pool_text(choice.pool));
        const bool another = attempt < o.attempts;
        Session record;
        try {
            record = switch_pool(connector, choice.pool, {o.port, o.mode, o.system_proxy},
                                 o.second_hop, o.stop);
        } catch (const EngineBroken&) {
            throw;  // no pool starts on an engine that cannot run, nor on a taken port
        } catch (const PortTaken&) {
            throw;
        } catch (const EngineStartError& e) {
            // This pool's document was refused or its engine died: the next pool may start.
            log().warning("попытка " + n + ": " + e.what());
            if (another) send(FailoverEvent::of(WatchEvent::retry, EventReason::engine_refused));
            continue;
        }
        ++started;
        if (hop && !hop_ready(o.port, HOP_READY_S, o.stop)) {
            stopped();
            ++hop_down;
            log().warning("попытка " + n + ": второй туннель (WireGuard " + hop_server +
                          ") не поднялся за " + seconds_text(HOP_READY_S) + " с");
            if (another) send(FailoverEvent::of(WatchEvent::retry, EventReason::second_hop_down));
            continue;
        }
        const bool stable = traffic_stable(o.port, o.probe, o.stop);
        stopped();
        if (stable) {
            if (hop && !via_second_hop(o.port, choice.pool, o.stop)) {
                log().warning("попытка " + n + ": второй туннель не поднялся");
                if (another)
                    send(FailoverEvent::of(WatchEvent::retry, EventReason::second_hop_down));
                continue;
            }
            log().info("подключено, трафик устойчив через пул из " +
                       std::to_string(choice.pool.size()) + " узлов" +
                       (hop ? " и второй туннель" : ""));
            return record;
        }
        log().warning("попытка " + n + ": трафик не идёт ни через один узел пула");
        if (another) send(FailoverEvent::of(WatchEvent::retry, EventReason::no_traffic));
    }
    const bool hop_to_blame = started > 0 && hop_down == started;
    auto failure = [&](bool blocked) {
        if (!hop_to_blame) return NoWorkingPool(blocked, tried.size(), ran_out);
        const std::string message = second_hop_down_message(hop_server, HOP_READY_S);
        log().error(message);
        return NoWorkingPool(blocked, message, tried.size());
    };
    if (o.block_on_failure) {
        // The connection was protected: it stays so, the port refusing instead of traffic
        // leaving with the real address.
        connector.start_blocking({o.port, o.mode, o.system_proxy, Json()});
        log().error("подключиться не удалось, проверено узлов: " + std::to_string(tried.size()) +
                    ". Интернет перекрыт");
        throw failure(true);
    }
    connector.stop();
    log().error("подключиться не удалось, проверено узлов: " + std::to_string(tried.size()) +
                ". Прокси снят");
    throw failure(false);
}

}  // namespace larkway::connection

#include "connection/failover/switch_pool.h"

#include <cmath>
#include <set>

#include "probing/pipeline.h"

namespace larkway::connection {

PoolChoice pick_pool(std::size_t size, const std::vector<std::string>& prefer,
                     const std::vector<std::string>& exclude, const std::string& country,
                     const std::vector<std::string>& skip,
                     const std::optional<std::vector<Result>>& results, bool need_udp) {
    const std::set<std::string> skipped(skip.begin(), skip.end());
    auto pool_for = [&](const std::string& code) {
        std::vector<Result> pool;
        for (Result& r : probing::best(4 * size, prefer, exclude, results, code)) {
            if (pool.size() >= size) break;
            if (skipped.contains(r.endpoint)) continue;
            if (need_udp && r.udp_ok == false) continue;
            pool.push_back(std::move(r));
        }
        return pool;
    };
    if (country == probing::AUTO) return {pool_for(probing::AUTO), false};
    std::vector<Result> own = pool_for(country);
    if (!own.empty()) return {std::move(own), false};
    return {pool_for(probing::AUTO), true};
}

PoolPreferences::Values PoolPreferences::get() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void PoolPreferences::set_country(const std::string& code) {
    std::lock_guard lock(mutex_);
    values_.country = code;
}

void PoolPreferences::set_second_hop(std::optional<second_hop::Profile> profile) {
    std::lock_guard lock(mutex_);
    values_.second_hop = std::move(profile);
}

Session switch_pool(const Connector& connector, const std::vector<Result>& pool,
                    const PoolTarget& target, const std::optional<second_hop::Profile>& hop,
                    const std::stop_token& stop) {
    std::vector<Node> nodes;
    nodes.reserve(pool.size());
    for (const Result& r : pool) nodes.push_back(r.as_node());
    return connector.start(nodes, {target.port, target.mode, target.system_proxy,
                                   hop ? hop->endpoint("auto") : Json(), stop});
}

std::string pool_text(const std::vector<Result>& pool) {
    std::string out;
    for (const Result& r : pool) {
        if (!out.empty()) out += ", ";
        out += r.endpoint + "(" + (r.country.empty() ? "?" : r.country) + "," +
               std::to_string(std::lround(r.latency_ms.value_or(0.0))) + "мс)";
    }
    return out;
}

}  // namespace larkway::connection

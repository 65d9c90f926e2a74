#include "probing/profile.h"
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"

namespace larkway::probing::profile {
namespace {

std::size_t kind_index(std::string_view kind) {
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (KINDS[i] == kind) return i;
    throw ArgumentError("неизвестный вид профиля сети: " + std::string(kind));
}

// A count as the file holds it: a non-negative whole number.
std::optional<std::int64_t> count_of(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return n;
        return std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d >= 0 && d < 9e18 && std::floor(d) == d)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

Counter counter_from(const Json& value) {
    Counter out;
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json& pair = it.value();
        if (!pair.is_array() || pair.size() != 2) continue;
        auto alive = count_of(pair[0]);
        auto tested = count_of(pair[1]);
        if (!alive || !tested) continue;
        out.emplace_back(it.key(), Tally{*alive, *tested});
    }
    return out;
}

// Rates of one counter, for the many lookups of a sampling run.
std::unordered_map<std::string, double> rates_of(const Counter& counter) {
    std::unordered_map<std::string, double> rates;
    rates.reserve(counter.size());
    for (const auto& [key, tally] : counter) rates.try_emplace(key, detail::rate(counter, key));
    return rates;
}

}  // namespace

Counter& Profile::counter(std::string_view kind) {
    return counters[kind_index(kind)];
}

const Counter& Profile::counter(std::string_view kind) const {
    return counters[kind_index(kind)];
}

Json Profile::to_json() const {
    Json j = Json::object();
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        Json c = Json::object();
        for (const auto& [key, tally] : counters[i])
            c[key] = Json::array({tally.alive, tally.tested});
        j[std::string(KINDS[i])] = std::move(c);
    }
    j["updated"] = updated;
    return j;
}

Profile Profile::from_json(const Json& value) {
    Profile p;
    if (!value.is_object()) return p;
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        auto it = value.find(std::string(KINDS[i]));
        if (it != value.end()) p.counters[i] = counter_from(*it);
    }
    auto up = value.find("updated");
    if (up != value.end() && up->is_number() && std::isfinite(up->get<double>()))
        p.updated = up->get<double>();
    return p;
}

Profile load() {
    auto text = files::read(paths::profile_file());
    if (!text) return {};
    Json value = json_text::parse_or_discarded(files::strip_bom(*text));
    if (value.is_discarded()) return {};
    return Profile::from_json(value);
}

void save(const Profile& profile) {
    paths::ensure_dirs();
    files::write_atomic(paths::profile_file(), json_text::indented(profile.to_json(), 2));
}

Profile update(const std::vector<Result>& results) {
    Profile p = load();
    std::array<std::unordered_map<std::string, std::size_t>, KINDS.size()> index;
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        for (std::size_t n = 0; n < p.counters[i].size(); ++n)
            index[i].try_emplace(p.counters[i][n].first, n);
    for (const auto& r : results) {
        auto keys = result_keys(r);
        for (std::size_t i = 0; i < KINDS.size(); ++i) {
            if (keys[i].empty()) continue;
            auto [it, fresh] = index[i].try_emplace(keys[i], p.counters[i].size());
            if (fresh) p.counters[i].emplace_back(keys[i], Tally{});
            Tally& t = p.counters[i][it->second].second;
            if (r.alive) ++t.alive;
            ++t.tested;
        }
    }
    p.updated = unix_time();
    save(p);
    return p;
}

std::function<double(const Node&)> scorer(const std::optional<Profile>& profile) {
    const Profile p = profile ? *profile : load();
    std::array<std::unordered_map<std::string, double>, KINDS.size()> rates;
    for (std::size_t i = 0; i < KINDS.size(); ++i) rates[i] = rates_of(p.counters[i]);
    return [rates = std::move(rates)](const Node& node) {
        auto keys = node_keys(node);
        double sum = 0.0;
        for (std::size_t i = 0; i < KINDS.size(); ++i) {
            auto it = rates[i].find(keys[i]);
            sum += it == rates[i].end() ? 0.5 : it->second;
        }
        return sum / static_cast<double>(KINDS.size());
    };
}

bool has_data(const std::optional<Profile>& profile, std::int64_t minimum) {
    const Profile p = profile ? *profile : load();
    std::int64_t tested = 0;
    for (const auto& [key, tally] : p.counter("protocol")) tested += tally.tested;
    return tested >= minimum;
}

std::vector<SummaryRow> summary(const std::optional<Profile>& profile, std::string_view kind,
                                std::int64_t minimum) {
    const Profile p = profile ? *profile : load();
    std::vector<SummaryRow> rows;
    for (const auto& [key, tally] : p.counter(kind)) {
        if (tally.tested < minimum || tally.tested <= 0) continue;
        rows.push_back({key, tally.alive, tally.tested,
                        static_cast<double>(tally.alive) / static_cast<double>(tally.tested)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
        if (a.rate != b.rate) return a.rate > b.rate;
        return a.alive > b.alive;
    });
    return rows;
}

double detail::rate(const Counter& counter, std::string_view key) {
    for (const auto& [k, tally] : counter) {
        if (k == key)
            return (static_cast<double>(tally.alive) + 1.0) /
                   (static_cast<double>(tally.tested) + 2.0);
    }
    return 0.5;
}

std::array<std::string, KINDS.size()> result_keys(const Result& result) {
    const auto colon = result.endpoint.rfind(':');
    std::string port = colon == std::string::npos ? "" : result.endpoint.substr(colon + 1);
    return {result.protocol, result.security, result.transport, port};
}

std::array<std::string, KINDS.size()> node_keys(const Node& node) {
    return {node.protocol, node.security(), node.transport(), std::to_string(node.port)};
}

}  // namespace larkway::probing::profile

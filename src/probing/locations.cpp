#include "probing/locations.h"

#include <algorithm>
#include <unordered_map>

#include "probing/ranker.h"

namespace larkway::probing {

const std::map<std::string, std::string> COUNTRY_NAMES = {
    {"AE", "ОАЭ"},       {"AM", "Армения"},    {"AT", "Австрия"},    {"AU", "Австралия"},
    {"BE", "Бельгия"},   {"BG", "Болгария"},   {"BR", "Бразилия"},   {"BY", "Беларусь"},
    {"CA", "Канада"},    {"CH", "Швейцария"},  {"CN", "Китай"},      {"CY", "Кипр"},
    {"CZ", "Чехия"},     {"DE", "Германия"},   {"DK", "Дания"},      {"EE", "Эстония"},
    {"ES", "Испания"},   {"FI", "Финляндия"},  {"FR", "Франция"},    {"GB", "Великобритания"},
    {"GE", "Грузия"},    {"GR", "Греция"},     {"HK", "Гонконг"},    {"HU", "Венгрия"},
    {"ID", "Индонезия"}, {"IE", "Ирландия"},   {"IL", "Израиль"},    {"IN", "Индия"},
    {"IR", "Иран"},      {"IT", "Италия"},     {"JP", "Япония"},     {"KR", "Южная Корея"},
    {"KZ", "Казахстан"}, {"LT", "Литва"},      {"LU", "Люксембург"}, {"LV", "Латвия"},
    {"MD", "Молдова"},   {"MX", "Мексика"},    {"NL", "Нидерланды"}, {"NO", "Норвегия"},
    {"PL", "Польша"},    {"PT", "Португалия"}, {"RO", "Румыния"},    {"RS", "Сербия"},
    {"RU", "Россия"},    {"SE", "Швеция"},     {"SG", "Сингапур"},   {"SK", "Словакия"},
    {"TR", "Турция"},    {"TW", "Тайвань"},    {"UA", "Украина"},    {"US", "США"},
    {"VN", "Вьетнам"},   {"ZA", "ЮАР"},
};

Json Location::to_dict() const {
    Json j = Json::object();
    j["code"] = code;
    j["name"] = name;
    j["nodes"] = nodes;
    j["best_latency_ms"] = best_latency_ms;
    return j;
}

std::string country_name(const std::string& code) {
    if (code.empty()) return "Авто";
    std::string key = upper_code(code);
    auto it = COUNTRY_NAMES.find(key);
    return it == COUNTRY_NAMES.end() ? key : it->second;
}

std::vector<Location> list_locations(const std::vector<Result>& ranked) {
    std::vector<const Result*> in_order;
    in_order.reserve(ranked.size());
    for (const auto& r : ranked) in_order.push_back(&r);
    return list_locations(in_order);
}

std::vector<Location> list_locations(const std::vector<const Result*>& ranked) {
    // Groups of pointers, not copies: the state is drawn from this often.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const Result*>> groups;
    for (const Result* result : ranked) {
        const Result& r = *result;
        // Nodes without a measured country still serve the automatic choice, but name no place.
        if (r.country.empty()) continue;
        std::string code = upper_code(r.country);
        auto [it, fresh] = groups.try_emplace(code);
        if (fresh) order.push_back(code);
        it->second.push_back(&r);
    }
    std::vector<Location> out;
    for (const auto& code : order) {
        const std::vector<const Result*>& group = groups[code];
        // The nodes that open the country's sites; when none is known to, those not known
        // to cut them (as locally_usable picks them).
        const bool any_open = std::any_of(group.begin(), group.end(),
                                          [](const Result* r) { return r->local_ok == true; });
        Location loc;
        bool first = true;
        for (const Result* r : group) {
            if (any_open ? r->local_ok != true : r->local_ok == false) continue;
            ++loc.nodes;
            // Ranked results are alive and so carry a latency; one that does not cannot be best.
            if (!r->latency_ms) continue;
            if (first || *r->latency_ms < loc.best_latency_ms) loc.best_latency_ms = *r->latency_ms;
            first = false;
        }
        if (loc.nodes == 0) continue;
        loc.code = code;
        loc.name = country_name(code);
        out.push_back(std::move(loc));
    }
    std::stable_sort(out.begin(), out.end(), [](const Location& a, const Location& b) {
        if (a.nodes != b.nodes) return a.nodes > b.nodes;
        return a.best_latency_ms < b.best_latency_ms;
    });
    return out;
}

}  // namespace larkway::probing

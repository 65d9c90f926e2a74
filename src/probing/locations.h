// Exit countries that have usable nodes, with their Russian display names: what the
// location menus and the snapshot offer the user to choose from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/models.h"

namespace larkway::probing {

// The automatic choice: the best nodes of any country.
inline const std::string AUTO;

// Display names of the countries known by name, keyed by upper-case two-letter code.
extern const std::map<std::string, std::string> COUNTRY_NAMES;

struct Location {
    std::string code;  // upper case, as measured by geolocation
    std::string name;  // country_name(code)
    int nodes = 0;     // usable ranked nodes with this exit country
    double best_latency_ms = 0.0;

    // Exactly the four keys, in field order.
    Json to_dict() const;

    bool operator==(const Location&) const = default;
};

// "Авто" for the automatic choice; a code not known by name is its own name, upper-cased.
std::string country_name(const std::string& code);

// The countries of a ranked list (automatic choice), each reduced to the nodes that open its
// sites: most nodes first, then the lowest best latency, then order of first appearance.
std::vector<Location> list_locations(const std::vector<Result>& ranked);
// The same for a ranking held as pointers into the cache.
std::vector<Location> list_locations(const std::vector<const Result*>& ranked);

}  // namespace larkway::probing

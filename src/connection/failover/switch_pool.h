// Moving the connection to a new pool, the one step every fail-over routine takes (the verified
// connect's attempts, the health watch's recovery, the background rescan's reconnect, and so
// the controller's scan-and-retry): which nodes (pick_pool), under the country and second hop
// the user chose (PoolPreferences, one per application), started how (switch_pool).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "connection/connector.h"
#include "connection/second_hop.h"
#include "core/mode.h"
#include "core/models.h"
#include "probing/locations.h"

namespace larkway::connection {

struct PoolChoice {
    std::vector<Result> pool;
    bool left_country = false;  // a country was given and the pool came from all countries
};

// The best `size` results of the country (or of all countries when it has none), leaving out
// the endpoints to skip and, when UDP is needed, results whose UDP check failed.
PoolChoice pick_pool(std::size_t size, const std::vector<std::string>& prefer,
                     const std::vector<std::string>& exclude, const std::string& country,
                     const std::vector<std::string>& skip = {},
                     const std::optional<std::vector<Result>>& results = std::nullopt,
                     bool need_udp = false);

// The country and the second hop every switch follows. The controller keeps them current; the
// watch and the rescan read them whole at the moment they switch.
class PoolPreferences {
  public:
    struct Values {
        std::string country = probing::AUTO;
        std::optional<second_hop::Profile> second_hop;
    };

    PoolPreferences() = default;
    explicit PoolPreferences(Values values) : values_(std::move(values)) {}

    Values get() const;
    void set_country(const std::string& code);
    void set_second_hop(std::optional<second_hop::Profile> profile);

  private:
    mutable std::mutex mutex_;
    Values values_;
};

// Where the pool serves: the session's port, mode and whether it sets the system proxy.
struct PoolTarget {
    int port = DEFAULT_PORT;
    Mode mode = Mode::proxy;
    bool system_proxy = true;
};

// Starts the engine on `pool` (replacing what runs), with the second hop in front when given.
// The connector's errors pass through. The caller holds the ConnectionLock.
Session switch_pool(const Connector& connector, const std::vector<Result>& pool,
                    const PoolTarget& target, const std::optional<second_hop::Profile>& hop,
                    const std::stop_token& stop = {});

// "endpoint(country,latencyмс), …" for the log.
std::string pool_text(const std::vector<Result>& pool);

}  // namespace larkway::connection

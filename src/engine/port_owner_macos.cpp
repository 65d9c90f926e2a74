#include "engine/port_owner.h"

namespace larkway::engine {

// The system has no cheap public table of listeners by process; the connector's test bind
// before the start keeps another program's listener from being taken for the engine's.
std::optional<bool> listens_on(int, int) {
    return std::nullopt;
}

}  // namespace larkway::engine

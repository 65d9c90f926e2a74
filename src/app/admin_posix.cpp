// macOS and Linux: no connection needs more rights than the user has there (no TUN mode), so
// nothing is ever relaunched.
#include "app/admin.h"

namespace larkway::app::admin {

bool relaunch_as_admin(const std::optional<std::vector<std::string>>&) {
    return false;
}

}  // namespace larkway::app::admin

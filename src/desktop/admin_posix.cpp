// macOS and Linux: administrator means the effective user is root. No connection needs
// more rights than the user has there (no TUN mode), so nothing is ever relaunched.
#include <unistd.h>

#include "desktop/admin.h"

namespace larkway::desktop::admin {

bool is_admin() {
    return ::geteuid() == 0;
}

bool relaunch_as_admin(const std::optional<std::vector<std::string>>&) {
    return false;
}

}  // namespace larkway::desktop::admin

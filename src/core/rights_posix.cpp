// macOS and Linux: administrator means the effective user is root.
#include <unistd.h>

#include "core/rights.h"

namespace larkway::rights {

bool is_admin() {
    return ::geteuid() == 0;
}

}  // namespace larkway::rights

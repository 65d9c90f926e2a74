// Windows: the shell says whether the user is an administrator.
#include "core/windows_headers.h"
// After the system headers.
#include <shlobj.h>

#include "core/rights.h"

namespace larkway::rights {

bool is_admin() {
    return IsUserAnAdmin() != FALSE;
}

}  // namespace larkway::rights

// Whether this process runs with administrator rights (TUN mode needs them on Windows). A fact
// of the system that the connector and the controller consult; one implementation per system.
#pragma once

namespace larkway::rights {

// Rights that cannot be determined count as missing.
bool is_admin();

}  // namespace larkway::rights

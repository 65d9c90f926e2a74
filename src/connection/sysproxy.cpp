#include "connection/sysproxy.h"

namespace larkway::connection::sysproxy {

bool is_local_host(const std::string& host) {
    for (const char* local : LOCAL_HOSTS)
        if (host == local) return true;
    return false;
}

}  // namespace larkway::connection::sysproxy

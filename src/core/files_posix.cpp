#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files_native.h"

namespace larkway::files::native {

namespace fs = std::filesystem;

std::string write_new_file(const fs::path& tmp, const std::string& data,
                           std::optional<unsigned> mode) {
    // Private unless asked otherwise: the app folder's files hold node passwords and lists.
    mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0600;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0) return std::strerror(errno);
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::string(std::strerror(err));
    };
    // The umask may have taken bits away from an explicit mode.
    if (mode && ::fchmod(fd, create_mode) != 0) return give_up(errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::strerror(err);
    }
    return {};
}

std::string replace(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::strerror(errno);
    return {};
}

std::FILE* open_for_reading(const fs::path& path) {
    return std::fopen(path.c_str(), "rb");
}

}  // namespace larkway::files::native

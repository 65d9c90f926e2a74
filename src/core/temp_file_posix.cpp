#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/files.h"
#include "core/temp_file.h"

namespace larkway::files::detail {

std::filesystem::path create_temp(const std::filesystem::path& dir, const std::string& text,
                                  std::string_view suffix) {
    std::string name = (dir / "document-XXXXXX").string() + std::string(suffix);
    // mkstemps makes the file owner-only: node credentials never sit world-readable.
    int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        throw IoError("не создать временный файл в " + path_text(dir) + ": " +
                      std::strerror(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(name.c_str());
            throw IoError("не записать " + name + ": " + std::strerror(err));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        throw IoError("не записать " + name + ": " + std::strerror(err));
    }
    return name;
}

}  // namespace larkway::files::detail

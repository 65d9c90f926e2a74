// larkway-tun-engine: started by pkexec (as root, after polkit asked the user) to run the
// connection's engine for whole-traffic mode. It takes no arguments. On standard input it
// reads a header line, the engine document and the engine program; it runs the program only
// when it is the verified build, from a copy in a folder of root's, as the user who asked
// (PKEXEC_UID) with the network administration capability and nothing more. The engine then
// belongs to that user like any of their processes: their application can end it.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/elevated.h"
#include "engine/install.h"

namespace {

using namespace larkway::engine;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "larkway-tun-engine: %s\n", why.c_str());
    std::exit(1);
}

bool read_exact(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, out.data() + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::string read_header(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 64) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("no header on standard input");
        if (c == '\n') return line;
        line += c;
    }
    fail("header too long");
}

std::string read_rest(int fd, std::size_t limit) {
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(std::string("reading the program: ") + std::strerror(errno));
        if (got == 0) return out;
        if (out.size() + static_cast<std::size_t>(got) > limit) fail("program too large");
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

uid_t asking_user() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) fail("not started by pkexec (no PKEXEC_UID)");
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > 0x7fffffffUL) fail("bad PKEXEC_UID");
    return static_cast<uid_t>(value);
}

// A folder of root's alone that no one else can change: made, or checked as it is.
void own_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0)
        fail(path + " is not a folder of root's alone");
}

// The verified program, written where only root can change it; its path.
std::string place_program(const std::string& program, uid_t uid) {
    own_folder(elevated::RUN_DIR);
    const std::string folder = std::string(elevated::RUN_DIR) + "/" + std::to_string(uid);
    own_folder(folder);
    const std::string path = folder + "/sing-box";
    // A name of this run's own: two connections of the user may start at once.
    const std::string fresh = path + ".new." + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) fail("create " + fresh + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < program.size()) {
        ssize_t n = ::write(fd, program.data() + done, program.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write " + fresh + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0 || ::close(fd) != 0) fail("close " + fresh);
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        fail("rename " + fresh + ": " + std::strerror(error));
    }
    return path;
}

// The document as the engine's standard input (the engine reads it from /dev/stdin).
void document_as_stdin(const std::string& document) {
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "larkway-document", 0));
    if (fd < 0) fail(std::string("memfd: ") + std::strerror(errno));
    if (::write(fd, document.data(), document.size()) != static_cast<ssize_t>(document.size()))
        fail("writing the document");
    if (::lseek(fd, 0, SEEK_SET) != 0 || ::dup2(fd, 0) != 0) fail("document as standard input");
    ::close(fd);
}

// Becomes the user, keeping the network administration capability (and raw sockets, which
// the adapter's stack uses) for the engine it runs next.
void become(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    if (!pw) fail("no account for uid " + std::to_string(uid));
    const gid_t gid = pw->pw_gid;
    if (::initgroups(pw->pw_name, gid) != 0) fail("initgroups");
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail("keepcaps");
    if (::setresgid(gid, gid, gid) != 0) fail("setresgid");
    if (::setresuid(uid, uid, uid) != 0) fail("setresuid");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned caps = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
    data[0].effective = data[0].permitted = data[0].inheritable = caps;
    if (::syscall(SYS_capset, &header, data) != 0)
        fail(std::string("capset: ") + std::strerror(errno));
    for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            fail(std::string("ambient capability: ") + std::strerror(errno));
    // Nothing the engine runs can gain more.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
    if (::getuid() != uid || ::geteuid() != uid) fail("still root");
}

}  // namespace

int main(int argc, char**) {
    if (argc != 1) fail("takes no arguments");
    if (::geteuid() != 0) fail("must be started by pkexec");
    const uid_t uid = asking_user();

    const std::string header = read_header(0);
    char word[16] = {};
    int protocol = 0;
    unsigned long size = 0;
    char extra = 0;
    if (std::sscanf(header.c_str(), "%15s %d %lu%c", word, &protocol, &size, &extra) != 3 ||
        std::string(word) != elevated::HEADER_WORD || protocol != elevated::PROTOCOL)
        fail("unknown header");
    if (size == 0 || size > elevated::DOCUMENT_MAX_BYTES) fail("document size out of range");
    std::string document;
    if (!read_exact(0, document, size)) fail("document cut short");
    const std::string program = read_rest(0, elevated::PROGRAM_MAX_BYTES);

    std::string expected;
    try {
        expected = engine_build().binary_sha256;
    } catch (const std::exception& e) {
        fail(std::string("no verified engine build for this computer: ") + e.what());
    }
    if (sha256_hex(program) != expected) fail("the program is not the verified engine build");

    const std::string path = place_program(program, uid);
    document_as_stdin(document);
    become(uid);
    const char* argv[] = {"sing-box", "run", "-c", "/dev/stdin", nullptr};
    const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    ::execve(path.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    fail("exec " + path + ": " + std::strerror(errno));
}

#include "engine/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/process.h"
#include "net/endpoints.h"
#include "net/net.h"

namespace larkway::engine {

namespace {

// 1 MiB per read, so hashing a large program does not need all of it in memory.
constexpr std::size_t HASH_CHUNK = 1u << 20;
constexpr double DOWNLOAD_TIMEOUT_S = 180.0;
// The published archives are tens of megabytes; anything far beyond is not the release.
constexpr std::size_t MAX_ARCHIVE_BYTES = 512u << 20;
// A hung `version` must not hang the diagnostic report.
constexpr double VERSION_TIMEOUT_S = 10.0;

// A std::string, because callers join it to message text with +, which two plain character
// pointers do not allow.
std::string program_name() {
    return ENGINE_FILE_NAME;
}

// Writes the high half of each byte first: 0xa3 becomes "a3". The digits are lower case because
// digests are compared as text with the lower-case ones in the build records.
std::string to_hex(const unsigned char* data, unsigned size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Takes any number of update() calls and then one hex(), which finishes the context; a new digest
// needs a new object.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        // If this throws, the context member is already constructed and frees itself.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw Error("SHA-256 недоступен");
        }
    }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex() {
        // The buffer has room for the longest digest OpenSSL knows; SHA-256 fills 32 bytes of it,
        // which gives 64 characters.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &size);
        return to_hex(md, size);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// Upper-case digits are refused, so parse_test_builds lowers the text before asking.
bool is_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Test engine builds exist only in builds configured for end-to-end tests; a shipped build
// compiles none of this and knows only the pinned table.
std::map<BuildKey, EngineBuild> test_builds() {
#ifdef LARKWAY_TEST_ENGINE_BUILD
    // A test may name another digests file of this build (the real engine's, packed beside
    // the stand-in's); packages are never test engine builds.
    const char* chosen = std::getenv("LARKWAY_TEST_ENGINE_DIGESTS");
#ifdef LARKWAY_TEST_ENGINE_DIGESTS
    const std::filesystem::path built = LARKWAY_TEST_ENGINE_DIGESTS;
#else
    // The Windows test build runs where the build machine's paths mean nothing (under Wine,
    // or copied to a Windows computer): its digests are beside the program.
    const std::filesystem::path built = paths::program_dir() / "test-engine-build.txt";
#endif
    auto text = files::read(chosen && *chosen ? std::filesystem::path(chosen) : built);
    if (text) return detail::parse_test_builds(*text);
#endif
    return {};
}

// A reinstall never leaves the computer without a working engine: the new program is written
// under a temporary name beside the old one and read back against its digest, and only then
// takes the old one's place; any failure (a full disk, a file that reads back wrong) leaves
// the old program where it was. The mode makes the program executable where files carry one.
// Windows will not replace a program file that is running (an engine of the connection or
// of another scan), but it lets it be renamed: the old file moves aside for the swap, comes
// back should the swap fail, and is deleted when it can be: now, when the engine that ran it
// ends, or at the next install.
void remove_replaced(const fs::path& target) noexcept {
    try {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
            const std::string other = entry.path().filename().string();
            if (other.starts_with(target.filename().string() + ".old-"))
                fs::remove(entry.path(), ec);  // still running: left for when its engine ends
        }
    } catch (...) {
        // A folder that cannot be read: the next install or engine end tries again.
    }
}

void install_file(const fs::path& target, const std::string& program, const std::string& digest) {
    std::error_code ec;
    remove_replaced(target);
    fs::path fresh = target;
    fresh += ".new";
    fs::remove(fresh, ec);  // left by an install that was killed
    try {
        files::write_atomic(fresh, program, 0755);
        std::string written;
        try {
            written = file_sha256(fresh);
        } catch (const IoError&) {
        }
        if (written != digest)
            throw IoError(program_name() + " записался с ошибкой — установка отменена, " +
                          "прежний движок на месте");
        if constexpr (!osinfo::IS_WINDOWS) {
            // One rename: the old program is there until the new one is.
            fs::rename(fresh, target);
            return;
        }
        if (!fs::exists(target, ec)) {
            fs::rename(fresh, target);
            return;
        }
        fs::path aside = target;
        aside +=
            ".old-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        fs::rename(target, aside);
        try {
            fs::rename(fresh, target);
        } catch (...) {
            fs::rename(aside, target, ec);
            throw;
        }
        fs::remove(aside, ec);
    } catch (const fs::filesystem_error& e) {
        fs::remove(fresh, ec);
        throw IoError("не установить " + program_name() + ": " + e.code().message() +
                      " — прежний движок на месте");
    } catch (...) {
        fs::remove(fresh, ec);
        throw;
    }
}

// --- Archives in memory. ---

struct ArchiveFree {
    // archive_read_free also closes a reader that is still open, so extract_program may return or
    // throw in the middle of an archive.
    void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// Each row holds the archive name, the archive's digest and the program's digest, in that order.
// The name is the last part of the download address, and its ending selects the unpacking format.
// The rows belong to ENGINE_VERSION, which url() puts in the path, so a new release means changing
// the version, names and digests together.
const std::map<BuildKey, EngineBuild> ENGINE_BUILDS = {
    {{"windows", "amd64"},
     {"sing-box-1.13.19-windows-amd64.zip",
      "e011a4def2f5e2b143ed54adb2b1a20a6be407806ab4442f3667f1dd817a2c8d",
      "a4476dd768168a77e249050066bb32774addefcc37da123978623e7b2819de28"}},
    {{"darwin", "arm64"},
     {"sing-box-1.13.19-darwin-arm64.tar.gz",
      "23bf191906f2dfc9f00e9f0092f274f3426ba9377327e903ff94e636b64d0997",
      "5b75c1dec19488675f725adc7a6e3a7301a553117af835dc47669b1fa918976b"}},
    {{"darwin", "amd64"},
     {"sing-box-1.13.19-darwin-amd64.tar.gz",
      "31ee722237d95774e101fbffeae6be6776249c5f7db229ad8ff00b45b22e6a00",
      "078164e43464f2282ae526151411320582c3e60a0294cec24a627edf205305a6"}},
    {{"linux", "amd64"},
     {"sing-box-1.13.19-linux-amd64.tar.gz",
      "ef88a9e577d474210867bd708933d042e9b70106529df2656182c9db90106aa1",
      "7e9dcd7239c49478a576d79f272751e5ed1c2aba7cc08ab1b2bd69c00c904ba1"}},
    {{"linux", "arm64"},
     {"sing-box-1.13.19-linux-arm64.tar.gz",
      "7fe3597a95a3c5ad67477b1d7653b9ce097e0be7c676758eba1fcf558f353d57",
      "0bd9f22cd677d7fe70324944b3dfaf967971607ac3f713d1b754248d8b0d702d"}},
};

void remove_replaced_engines() noexcept {
    try {
        remove_replaced(paths::engine_file());
    } catch (...) {
        // No app folder to name: nothing was replaced.
    }
}

std::string EngineBuild::url() const {
    // Trailing slashes are cut from the configured host, so joining it to the path does not
    // produce a double slash.
    std::string host = endpoints().releases;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/SagerNet/sing-box/releases/download/v" + ENGINE_VERSION + "/" + archive;
}

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

std::string file_sha256(const fs::path& path) {
    // Opened so that a reinstall may still rename the file while it is hashed (Windows).
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(files::open_for_reading(path),
                                                         std::fclose);
    if (!file) throw IoError("не прочитать " + files::path_text(path));
    Sha256 sha;
    std::vector<char> chunk(HASH_CHUNK);
    // A short read means either the end or an error. A file of 2.5 MiB takes three reads, the last
    // one half full; one of exactly 2 MiB also takes three, the last returning nothing.
    for (;;) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got > 0) sha.update(chunk.data(), got);
        if (got < chunk.size()) break;
    }
    // Without this test, a read that broke off halfway would yield the digest of the first part as
    // if it were the whole file.
    if (std::ferror(file.get())) throw IoError("не прочитать " + files::path_text(path));
    return sha.hex();
}

// Expects four fields separated by blanks: system/architecture, archive name, archive digest,
// program digest. A line that does not fit is skipped without an error, and a later line replaces
// an earlier one with the same key.
std::map<BuildKey, EngineBuild> detail::parse_test_builds(const std::string& text) {
    std::map<BuildKey, EngineBuild> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key, archive, archive_sha, binary_sha, extra;
        if (!(fields >> key) || key[0] == '#') continue;
        // A fifth field rejects the line just as a missing one does.
        if (!(fields >> archive >> archive_sha >> binary_sha) || (fields >> extra)) continue;
        auto slash = key.find('/');
        // Both sides of the slash must have text: "linux/amd64" splits into "linux" and "amd64",
        // while "/amd64" and "linux/" are skipped.
        if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) continue;
        archive_sha = text::lower(archive_sha);
        binary_sha = text::lower(binary_sha);
        if (!is_digest(archive_sha) || !is_digest(binary_sha)) continue;
        // The name becomes the last segment of the download path, so it may not contain a slash.
        if (archive.find('/') != std::string::npos) continue;
        rows[{key.substr(0, slash), key.substr(slash + 1)}] = {archive, archive_sha, binary_sha};
    }
    return rows;
}

EngineBuild engine_build(const std::string& system, const std::string& architecture) {
    BuildKey key{system, architecture};
    // A test row wins over the pinned row for the same key. The record is returned by value, as
    // this map ends with the call.
    auto tests = test_builds();
    if (auto it = tests.find(key); it != tests.end()) return it->second;
    if (auto it = ENGINE_BUILDS.find(key); it != ENGINE_BUILDS.end()) return it->second;
    throw EngineMissing("нет проверенной сборки sing-box для " + system + "/" + architecture);
}

EngineBuild engine_build() {
    return engine_build(osinfo::system_name(), osinfo::machine());
}

namespace {

// What the system keeps of a file that any change to it changes: a write (however its date
// is set back afterwards) moves its change time, which no program can set, and another file
// renamed onto the path has another identity. Nothing where the system gives no change time
// and identity that way (Windows): there every check hashes the file.
struct FileStamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return std::nullopt;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp s{static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size)};
#ifdef __APPLE__
    s.modified_s = st.st_mtimespec.tv_sec;
    s.modified_ns = st.st_mtimespec.tv_nsec;
    s.changed_s = st.st_ctimespec.tv_sec;
    s.changed_ns = st.st_ctimespec.tv_nsec;
#else
    s.modified_s = st.st_mtim.tv_sec;
    s.modified_ns = st.st_mtim.tv_nsec;
    s.changed_s = st.st_ctim.tv_sec;
    s.changed_ns = st.st_ctim.tv_nsec;
#endif
    return s;
#endif
}

// The last engine file found to be the verified build, as it was then. Hashing the whole
// program (tens of megabytes) took half the instructions of a scan, made four times over by
// its steps; a file whose stamp is unchanged since is the same file. A file changed within
// the last moments is hashed every time: the system's clock for file times is coarse, and a
// write in the same tick as the check would leave the stamp as it was.
struct Verified {
    fs::path path;
    FileStamp stamp;
    std::string digest;
};
std::mutex verified_mutex;
std::optional<Verified> last_verified;
constexpr long long SETTLED_S = 2;

bool settled(const FileStamp& stamp) {
    return static_cast<long long>(std::time(nullptr)) - stamp.changed_s >= SETTLED_S;
}

bool known_verified(const fs::path& exe, const std::string& digest) {
    auto stamp = stamp_of(exe);
    std::lock_guard lock(verified_mutex);
    return stamp && last_verified && last_verified->path == exe &&
           last_verified->digest == digest && last_verified->stamp == *stamp && settled(*stamp);
}

// `before` is the stamp taken before the file was hashed: a change while it was read leaves
// another one now, and nothing is kept.
void note_verified(const fs::path& exe, const std::optional<FileStamp>& before,
                   const std::string& digest) {
    auto after = stamp_of(exe);
    std::lock_guard lock(verified_mutex);
    if (before && after && *before == *after && settled(*after))
        last_verified = Verified{exe, *after, digest};
    else
        last_verified.reset();
}

fs::path verified_path(const std::function<EngineBuild()>& build) {
    fs::path exe = paths::engine_file();
    std::error_code ec;
    if (!fs::exists(exe, ec)) {
        throw EngineMissing(program_name() +
                            " не найден. Запусти `larkway setup` для автоустановки.");
    }
    std::string expected = build().binary_sha256;
    if (known_verified(exe, expected)) return exe;
    const auto before = stamp_of(exe);
    std::string actual;
    try {
        actual = file_sha256(exe);
    } catch (const IoError&) {
        // A file that cannot be read cannot be proved to be the verified build.
    }
    if (actual == expected) note_verified(exe, before, expected);
    if (actual != expected) {
        throw EngineTampered(program_name() + " не совпадает с проверенной версией " +
                             ENGINE_VERSION +
                             " — файл подменён или повреждён. Переустанови движок: `larkway "
                             "setup`.");
    }
    return exe;
}

}  // namespace

// Each call reads and hashes the whole program again, as no result is kept between calls.
fs::path engine_path() {
    return verified_path([] { return engine_build(); });
}

fs::path engine_path(const EngineBuild& build) {
    return verified_path([&] { return build; });
}

std::string detail::extract_program(const std::string& archive_name, const std::string& body,
                                    const std::string& name) {
    const bool zip = std::string_view(archive_name).ends_with(".zip");
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) throw IoError("не прочитать архив " + archive_name);
    // Only the format that the archive's name calls for is enabled, so content of another kind
    // fails to open or read.
    if (zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
    }
    const std::string missing = "в архиве нет " + name;
    if (archive_read_open_memory(reader.get(), body.data(), body.size()) != ARCHIVE_OK) {
        throw IoError(missing);
    }
    // The leading slash demands a whole file name inside a folder:
    // "sing-box-1.13.19-linux-amd64/sing-box" matches, while "x/my-sing-box" and a bare "sing-box"
    // do not. The first match that passes the tests below is used.
    const std::string suffix = "/" + name;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes are negative and fall with severity, so a mere warning lets the walk
        // go on and anything worse ends it.
        if (rc < ARCHIVE_WARN) throw IoError(missing);
        const char* path = archive_entry_pathname(entry);
        if (!path || !std::string_view(path).ends_with(suffix)) continue;
        // In a tar, a folder or link can carry the wanted name, so only a regular file counts.
        if (!zip && archive_entry_filetype(entry) != AE_IFREG) continue;
        std::string program;
        char buf[1 << 16];
        la_ssize_t got = 0;
        while ((got = archive_read_data(reader.get(), buf, sizeof buf)) > 0) {
            program.append(buf, static_cast<std::size_t>(got));
        }
        // The loop ends at 0 for the end of the data and below 0 for an error; the sign tells a
        // complete program from a broken one.
        if (got < 0 || program.empty()) throw IoError(missing);
        return program;
    }
    throw IoError(missing);
}

namespace {

// Steps 4-7, whatever way the archive came: its digest, the program's, then the one write.
// `refusal` tells why an archive that is not the published one was refused.
fs::path install_verified(const EngineBuild& build, const std::string& body,
                          const std::string& refusal) {
    if (sha256_hex(body) != build.archive_sha256) throw IoError(refusal);
    const std::string name = program_name();
    std::string program = detail::extract_program(build.archive, body, name);
    if (sha256_hex(program) != build.binary_sha256) {
        throw IoError(name + " из архива не совпадает с проверенным — установка отменена");
    }
    paths::ensure_dirs();
    fs::path target = paths::engine_file();
    // The verified build already installed: nothing to change (a running engine stays put).
    std::error_code ec;
    if (fs::exists(target, ec)) {
        try {
            if (file_sha256(target) == build.binary_sha256) return target;
        } catch (const IoError&) {
        }
    }
    install_file(target, program, build.binary_sha256);
    return target;
}

// Used for a wrong digest and for an oversized file alike, since either way the file is not the
// published archive.
std::string file_refusal(const EngineBuild& build) {
    return "файл не совпадает с опубликованным архивом " + build.archive +
           " (другая сумма SHA-256): это другой файл или он повреждён — установка отменена";
}

// The whole archive file in memory; a file larger than any published archive is refused
// unread.
std::string read_archive_file(const EngineBuild& build, const fs::path& file) {
    const std::string shown = files::path_text(file);
    std::error_code ec;
    // The error-code form reports a missing file through the status instead of throwing, which
    // leaves room for the clearer messages below.
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) throw IoError("файл " + shown + " не найден");
    if (fs::is_directory(status)) throw IoError(shown + " — папка, а не архив");
    const auto size = fs::file_size(file, ec);
    // If the size cannot be found out, this test is passed over; the same limit goes to the read
    // below.
    if (!ec && size > MAX_ARCHIVE_BYTES) throw IoError(file_refusal(build));
    return files::read_or_throw(file, MAX_ARCHIVE_BYTES);
}

}  // namespace

fs::path detail::install_archive(const EngineBuild& build, const std::string& body) {
    return install_verified(
        build, body,
        "скачанный архив sing-box не совпадает с опубликованной суммой — установка отменена");
}

// The file may have any name, because the format is taken from build.archive and the content is
// judged by its digest.
fs::path install_engine_from_file(const EngineBuild& build, const fs::path& archive) {
    std::string body = read_archive_file(build, archive);
    return install_verified(build, body, file_refusal(build));
}

fs::path install_engine_from_file(const fs::path& archive) {
    return install_engine_from_file(engine_build(), archive);
}

fs::path install_engine(const EngineBuild& build, const DownloadProgress& progress) {
    paths::ensure_dirs();
    net::Request request;
    request.url = build.url();
    request.headers = {{"User-Agent", "larkway"}};
    request.timeout = DOWNLOAD_TIMEOUT_S;
    request.verify_tls = true;
    request.follow_redirects = true;
    std::string body;
    // The body is gathered here rather than by the client so that progress can be shown.
    request.sink = [&](const char* data, std::size_t size) {
        // Tested before appending, so the gathered body never exceeds the limit. The progress
        // callback gets the running total and not the size of the piece: pieces of 10 and 5 bytes
        // report 10 and then 15.
        if (body.size() + size > MAX_ARCHIVE_BYTES) return false;
        body.append(data, size);
        if (progress) progress(body.size());
        return true;
    };
    net::Response response = net::perform(request);
    // Transfer failures are told apart from HTTP answers first. Without the status test, an error
    // page would be reported as an archive with a wrong digest.
    if (!response.ok()) throw IoError(response.failure_text());
    if (response.status < 200 || response.status >= 300) {
        throw IoError("http: HTTP " + std::to_string(response.status));
    }
    return detail::install_archive(build, body);
}

fs::path install_engine(const DownloadProgress& progress) {
    paths::ensure_dirs();
    // The build is chosen before the download starts, so a system without one fails with
    // EngineMissing and no network use.
    return install_engine(engine_build(), progress);
}

// Only a failure to start the program turns into "?"; other kinds of exception reach the caller.
std::string engine_version(const fs::path& exe) {
    RunResult output;
    try {
        output = run_captured(version_command(exe), VERSION_TIMEOUT_S);
    } catch (const std::system_error&) {
        return "?";  // a program that cannot be started has no version to tell
    }
    return detail::version_line(output.out, output.err);
}

std::optional<std::string> engine_start_problem(const fs::path& exe) {
    RunResult output;
    try {
        output = run_captured(version_command(exe), VERSION_TIMEOUT_S);
    } catch (const std::system_error& e) {
        return std::string("программа не запускается: ") + e.what();
    }
    return detail::version_problem(output);
}

std::optional<std::string> detail::version_problem(const RunResult& result) {
    const std::string line = version_line(result.out, result.err);
    if (result.timed_out)
        return "не ответил на «version» за " + std::to_string(static_cast<int>(VERSION_TIMEOUT_S)) +
               " с";
    const std::string expected = std::string("sing-box version ") + ENGINE_VERSION;
    // The version line is the first line of standard output; a crash prints its text there too,
    // so only the exit code and the exact version together count.
    if (result.exit_code == 0 && line.starts_with(expected) &&
        (line.size() == expected.size() || line[expected.size()] == ' '))
        return std::nullopt;
    std::string said = version_line(result.err.empty() ? result.out : result.err, "");
    if (result.exit_code == 0) return "сообщает другую версию: " + line;
    return "завершился с кодом " + std::to_string(result.exit_code) +
           (said == "?" ? std::string() : ": " + said);
}

std::string detail::version_line(const std::string& out, const std::string& err) {
    // Standard error is consulted only when standard output is completely empty.
    std::string_view text = text::trim(out.empty() ? err : out);
    if (text.empty()) return "?";
    // Cuts at the first line break of either kind. With a single line the search finds nothing and
    // substr keeps the whole text.
    return std::string(text.substr(0, text.find_first_of("\r\n")));
}

}  // namespace larkway::engine

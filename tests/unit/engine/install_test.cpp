#include "engine/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/osinfo.h"
#include "core/paths.h"
#include "https_server.h"
#include "net/endpoints.h"
#include "net/net.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "test_ca.h"

namespace larkway::engine {
namespace {

using test::HttpReply;
using test::HttpServer;
using test::TempHome;

const std::string TAMPERED =
    "sing-box не совпадает с проверенной версией 1.13.19 — файл подменён или повреждён. "
    "Переустанови движок: `larkway setup`.";
const std::string BAD_ARCHIVE =
    "скачанный архив sing-box не совпадает с опубликованной суммой — установка отменена";
const std::string BAD_PROGRAM =
    "sing-box из архива не совпадает с проверенным — установка отменена";
const std::string NO_PROGRAM = "в архиве нет sing-box";

// One member of an archive made by a test.
struct Member {
    Member(std::string p, std::string c, unsigned t = AE_IFREG, std::string l = {})
        : path(std::move(p)), content(std::move(c)), type(t), link(std::move(l)) {}
    std::string path;
    std::string content;
    unsigned type;
    std::string link;  // target of a symbolic link
};

la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// A zip or a gzip-compressed tar archive in memory, members in the given order.
std::string make_archive(bool zip, const std::vector<Member>& members) {
    std::string out;
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    archive_write_set_bytes_in_last_block(a, 1);
    EXPECT_EQ(archive_write_open2(a, &out, nullptr, append_to, nullptr, nullptr), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0755);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        archive_entry_set_size(e,
                               m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        if (m.type == AE_IFREG && !m.content.empty()) {
            archive_write_data(a, m.content.data(), m.content.size());
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A program's bytes: large enough to span several read blocks, different per seed.
std::string program_bytes(char seed) {
    std::string p =
        "\x7f"
        "ELF fake engine ";
    for (int i = 0; i < 200000; ++i) p += static_cast<char>(seed + i * 7);
    return p;
}

// A build of the test's own: the archive holds the program in a folder, as published.
struct TestBuild {
    EngineBuild build;
    std::string archive;
    std::string program;
};

TestBuild make_build(bool zip, char seed = 'a') {
    TestBuild t;
    t.program = program_bytes(seed);
    std::string base = zip ? "sing-box-test-windows-amd64" : "sing-box-test-linux-amd64";
    t.archive = make_archive(zip, {{base + "/", "", AE_IFDIR},
                                   {base + "/LICENSE", "licence text"},
                                   {base + "/sing-box", t.program}});
    t.build = {base + (zip ? ".zip" : ".tar.gz"), sha256_hex(t.archive), sha256_hex(t.program)};
    return t;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(EngineBuilds, PinnedTableHasOnePublishedArchivePerSupportedComputer) {
    const std::vector<std::pair<BuildKey, std::string>> expected = {
        {{"windows", "amd64"}, "sing-box-1.13.19-windows-amd64.zip"},
        {{"darwin", "arm64"}, "sing-box-1.13.19-darwin-arm64.tar.gz"},
        {{"darwin", "amd64"}, "sing-box-1.13.19-darwin-amd64.tar.gz"},
        {{"linux", "amd64"}, "sing-box-1.13.19-linux-amd64.tar.gz"},
        {{"linux", "arm64"}, "sing-box-1.13.19-linux-arm64.tar.gz"},
    };
    ASSERT_EQ(ENGINE_BUILDS.size(), expected.size());
    for (const auto& [key, archive] : expected) {
        SCOPED_TRACE(key.first + "/" + key.second);
        // The pinned table itself: a test engine build answers engine_build() from its own row.
        ASSERT_EQ(ENGINE_BUILDS.count(key), 1u);
        const EngineBuild& b = ENGINE_BUILDS.at(key);
        EXPECT_EQ(b.archive, archive);
        EXPECT_NE(b.archive_sha256, b.binary_sha256);
        for (const auto* digest : {&b.archive_sha256, &b.binary_sha256}) {
            EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(digest->size(), 64u);
        }
    }
    EXPECT_EQ(ENGINE_BUILDS.at({"linux", "amd64"}).binary_sha256,
              "7e9dcd7239c49478a576d79f272751e5ed1c2aba7cc08ab1b2bd69c00c904ba1");
}

TEST(EngineBuilds, ProcessorNamesMapToTheTableAndUnknownPairsHaveNoBuild) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"x86_64", "amd64"}, {"AMD64", "amd64"}, {"aarch64", "arm64"}, {"ARM64", "arm64"}};
    for (const auto& [raw, arch] : names) {
        EXPECT_EQ(osinfo::machine_from(raw), arch) << raw;
    }
    EXPECT_EQ(engine_build("windows", osinfo::machine_from("AMD64")).archive,
              "sing-box-1.13.19-windows-amd64.zip");
    EXPECT_EQ(
        error_of<EngineMissing>([] { engine_build("windows", osinfo::machine_from("ARM64")); }),
        "нет проверенной сборки sing-box для windows/arm64");
    EXPECT_EQ(error_of<EngineMissing>([] { engine_build("freebsd", "amd64"); }),
              "нет проверенной сборки sing-box для freebsd/amd64");
    // This computer (linux here) has a row of its own.
    EXPECT_EQ(engine_build().archive,
              "sing-box-1.13.19-" + osinfo::system_name() + "-" + osinfo::machine() + ".tar.gz");
}

TEST(EngineBuilds, UrlIsTheReleaseDownloadOnTheConfiguredHost) {
    TempHome home;
    reload_endpoints();
    EXPECT_EQ(engine_build("linux", "amd64").url(),
              "https://github.com/SagerNet/sing-box/releases/download/v1.13.19/"
              "sing-box-1.13.19-linux-amd64.tar.gz");
    files::write_atomic(paths::settings_file(),
                        R"({"endpoints": {"releases": "https://127.0.0.1:9/"}})");
    reload_endpoints();
    EXPECT_EQ(engine_build("windows", "amd64").url(),
              "https://127.0.0.1:9/SagerNet/sing-box/releases/download/v1.13.19/"
              "sing-box-1.13.19-windows-amd64.zip");
    fs::remove(paths::settings_file());
    reload_endpoints();
}

TEST(EngineBuilds, TestBuildFileRowsParseAndMalformedLinesAreIgnored) {
    std::string a(64, 'a'), b(64, 'B');
    auto rows = detail::parse_test_builds(
        "# made by the test build\n\n"
        "linux/amd64 x.tar.gz " +
        a + " " + b + "\n" + "linux/arm64 y.tar.gz " + a + "\n" +  // too few
        "darwin/arm64 y.tar.gz " + a + " " + b + " z\n" +          // too many
        "windows/amd64 w.zip " + a + " 1234\n" +                   // short digest
        "noslash w.zip " + a + " " + b + "\n" + "windows/arm64 ../w.zip " + a + " " + b + "\n");
    ASSERT_EQ(rows.size(), 1u);
    const EngineBuild& row = rows.at({"linux", "amd64"});
    EXPECT_EQ(row.archive, "x.tar.gz");
    EXPECT_EQ(row.archive_sha256, a);
    EXPECT_EQ(row.binary_sha256, std::string(64, 'b'));
}

TEST(Sha256, FileDigestMatchesAcrossChunkBoundaries) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    TempHome home;
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                             (std::size_t{3} << 20) - 7}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 1000);
        fs::path p = home.path() / "blob";
        files::write_atomic(p, data);
        EXPECT_EQ(file_sha256(p), sha256_hex(data)) << size;
    }
    EXPECT_THROW(file_sha256(home.path() / "absent"), IoError);
}

// --- Extraction ---

struct ExtractCase {
    const char* what;
    bool zip;
    std::vector<Member> members;
    std::string expected;  // empty: "в архиве нет sing-box"
};

TEST(Extract, TakesTheFirstProgramInsideAFolderOnly) {
    const std::vector<ExtractCase> cases = {
        {"zip, program at the top level", true, {{"sing-box", "top"}}, ""},
        {"tar, program at the top level", false, {{"sing-box", "top"}}, ""},
        {"zip, name only similar", true, {{"d/sing-box.sig", "x"}, {"d/my-sing-box", "y"}}, ""},
        {"zip, first match in archive order",
         true,
         {{"sing-box", "top"}, {"a/sing-box", "first"}, {"b/sing-box", "second"}},
         "first"},
        {"tar, first match in archive order",
         false,
         {{"a/b/sing-box", "deep"}, {"c/sing-box", "second"}},
         "deep"},
        {"tar, directory and link of that name are skipped",
         false,
         {{"a/sing-box", "", AE_IFDIR},
          {"b/sing-box", "", AE_IFLNK, "/bin/sh"},
          {"c/sing-box", "real"}},
         "real"},
        {"tar, only a link", false, {{"b/sing-box", "", AE_IFLNK, "/bin/sh"}}, ""},
        {"zip, empty member", true, {{"d/sing-box", ""}}, ""},
        {"tar, empty member", false, {{"d/sing-box", ""}}, ""},
        {"zip, empty archive", true, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string archive = make_archive(c.zip, c.members);
        std::string name = c.zip ? "x.zip" : "x.tar.gz";
        if (c.expected.empty()) {
            EXPECT_EQ(
                error_of<IoError>([&] { detail::extract_program(name, archive, "sing-box"); }),
                NO_PROGRAM);
        } else {
            EXPECT_EQ(detail::extract_program(name, archive, "sing-box"), c.expected);
        }
    }
}

TEST(Extract, FormatFollowsTheArchiveNameAndGarbageIsNoProgram) {
    std::string zip = make_archive(true, {{"d/sing-box", "z"}});
    std::string tgz = make_archive(false, {{"d/sing-box", "t"}});
    EXPECT_EQ(detail::extract_program("a.zip", zip, "sing-box"), "z");
    EXPECT_EQ(detail::extract_program("a.tar.gz", tgz, "sing-box"), "t");
    EXPECT_EQ(error_of<IoError>([&] { detail::extract_program("a.tar.gz", zip, "sing-box"); }),
              NO_PROGRAM);
    EXPECT_EQ(error_of<IoError>([&] { detail::extract_program("a.zip", tgz, "sing-box"); }),
              NO_PROGRAM);
    EXPECT_EQ(
        error_of<IoError>([&] { detail::extract_program("a.zip", "not an archive", "sing-box"); }),
        NO_PROGRAM);
    EXPECT_EQ(error_of<IoError>([&] { detail::extract_program("a.tar.gz", "", "sing-box"); }),
              NO_PROGRAM);
}

// --- Installation from an archive in memory, and verification ---

class InstallTest : public ::testing::TestWithParam<bool> {
  protected:
    TempHome home;
    void SetUp() override { paths::ensure_dirs(); }
};

TEST_P(InstallTest, GoodArchiveInstallsAnExecutableThatVerifies) {
    TestBuild t = make_build(GetParam());
    fs::path installed = detail::install_archive(t.build, t.archive);
    EXPECT_EQ(installed, paths::engine_file());
    EXPECT_EQ(files::read(installed), t.program);
    EXPECT_EQ(mode_of(installed), 0755u);
    EXPECT_EQ(engine_path(t.build), installed);
    // Leaves no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths::bin_dir()), fs::directory_iterator()), 1);
    // Installing again replaces the file in place.
    TestBuild other = make_build(GetParam(), 'q');
    detail::install_archive(other.build, other.archive);
    EXPECT_EQ(files::read(installed), other.program);
    EXPECT_EQ(engine_path(other.build), installed);
    EXPECT_EQ(error_of<EngineTampered>([&] { engine_path(t.build); }), TAMPERED);
}

TEST_P(InstallTest, RefusedArchivesLeaveTheInstalledFileUntouched) {
    TestBuild good = make_build(GetParam());
    TestBuild t = make_build(GetParam(), 'z');
    // An earlier installation that every refusal must leave as it was.
    detail::install_archive(good.build, good.archive);

    std::string flipped = t.archive;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(error_of<IoError>([&] { detail::install_archive(t.build, flipped); }), BAD_ARCHIVE);

    EngineBuild wrong_program = t.build;
    wrong_program.binary_sha256 = sha256_hex(t.program + "x");
    EXPECT_EQ(error_of<IoError>([&] { detail::install_archive(wrong_program, t.archive); }),
              BAD_PROGRAM);

    std::string top = make_archive(GetParam(), {{"sing-box", t.program}});
    EngineBuild top_build{t.build.archive, sha256_hex(top), sha256_hex(t.program)};
    EXPECT_EQ(error_of<IoError>([&] { detail::install_archive(top_build, top); }), NO_PROGRAM);

    EXPECT_EQ(files::read(paths::engine_file()), good.program);
    EXPECT_EQ(engine_path(good.build), paths::engine_file());
    EXPECT_EQ(std::distance(fs::directory_iterator(paths::bin_dir()), fs::directory_iterator()), 1);
}

TEST_P(InstallTest, RefusedArchiveOnAFreshFolderWritesNothing) {
    TestBuild t = make_build(GetParam());
    EngineBuild wrong_program = t.build;
    wrong_program.binary_sha256 = std::string(64, '0');
    EXPECT_THROW(detail::install_archive(wrong_program, t.archive), IoError);
    EXPECT_FALSE(fs::exists(paths::engine_file()));
    EXPECT_TRUE(fs::is_empty(paths::bin_dir()));
}

INSTANTIATE_TEST_SUITE_P(ZipAndTarGz, InstallTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "zip" : "targz"; });

TEST(EnginePath, MissingFileAndAnyChangedByteAreRefusedEvenWithTheDateRestored) {
    TempHome home;
    paths::ensure_dirs();
    TestBuild t = make_build(false);
    EXPECT_EQ(error_of<EngineMissing>([&] { engine_path(t.build); }),
              "sing-box не найден. Запусти `larkway setup` для автоустановки.");
    // No build is looked up before the file is found: this computer's build is the pinned one.
    EXPECT_EQ(error_of<EngineMissing>([] { engine_path(); }),
              "sing-box не найден. Запусти `larkway setup` для автоустановки.");

    fs::path exe = detail::install_archive(t.build, t.archive);
    auto mtime = fs::last_write_time(exe);
    ASSERT_EQ(engine_path(t.build), exe);
    for (std::size_t offset : {std::size_t{0}, t.program.size() / 2, t.program.size() - 1}) {
        SCOPED_TRACE(offset);
        std::string changed = t.program;
        changed[offset] ^= 0x20;
        {
            std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(offset));
            f.put(changed[offset]);
        }
        fs::last_write_time(exe, mtime);
        ASSERT_EQ(fs::file_size(exe), t.program.size());
        try {
            engine_path(t.build);
            ADD_FAILURE() << "a changed file passed";
        } catch (const EngineTampered& e) {
            EXPECT_EQ(std::string(e.what()), TAMPERED);
            // Callers that handle a missing engine handle this one too.
            const EngineMissing& as_missing = e;
            EXPECT_NE(dynamic_cast<const EngineTampered*>(&as_missing), nullptr);
            EXPECT_STREQ(as_missing.kind(), "engine");
        }
        files::write_atomic(exe, t.program, 0755);
        EXPECT_EQ(engine_path(t.build), exe);
    }
    // The pinned build of this computer refuses the test's program.
    EXPECT_EQ(error_of<EngineTampered>([] { engine_path(); }), TAMPERED);
    // A file that cannot even be read is not the verified build either.
    fs::remove(exe);
    fs::create_directory(exe);
    EXPECT_EQ(error_of<EngineTampered>([&] { engine_path(t.build); }), TAMPERED);
}

// A file that passed and then rested is not hashed again while it stays the same; any later
// change is still seen, however long ago it was made: a byte written in place with the date
// set back, and another file of the same size and date renamed onto it.
TEST(EnginePath, ARestedFileThatPassedIsStillRefusedOnceChanged) {
    TempHome home;
    paths::ensure_dirs();
    TestBuild t = make_build(false);
    fs::path exe = detail::install_archive(t.build, t.archive);
    const auto mtime = fs::last_write_time(exe);
    auto changed_at = [&] {
        struct stat st {};
        return ::stat(exe.c_str(), &st) == 0 ? st.st_ctime : 0;
    };
    // Old enough to be remembered once it passes.
    using namespace std::chrono_literals;
    auto rest = [&] {
        const auto since = changed_at();
        while (std::time(nullptr) - since < 3) std::this_thread::sleep_for(100ms);
    };
    rest();
    ASSERT_EQ(engine_path(t.build), exe);
    ASSERT_EQ(engine_path(t.build), exe);

    std::string changed = t.program;
    changed[changed.size() / 2] ^= 0x20;
    {
        std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(changed.size() / 2));
        f.put(changed[changed.size() / 2]);
    }
    fs::last_write_time(exe, mtime);
    rest();  // the change itself rested too
    EXPECT_EQ(error_of<EngineTampered>([&] { engine_path(t.build); }), TAMPERED);

    files::write_atomic(exe, t.program, 0755);
    fs::last_write_time(exe, mtime);
    rest();
    ASSERT_EQ(engine_path(t.build), exe);
    const fs::path other = exe.parent_path() / "other";
    files::write_atomic(other, changed, 0755);
    fs::last_write_time(other, mtime);
    fs::rename(other, exe);
    rest();
    EXPECT_EQ(error_of<EngineTampered>([&] { engine_path(t.build); }), TAMPERED);
    // And the right program is taken again at once.
    files::write_atomic(exe, t.program, 0755);
    EXPECT_EQ(engine_path(t.build), exe);
}

// --- Installation from an archive file the user brought ---

// What a file in bin/ holds, by name: the folder's whole state, to compare before and after.
std::map<std::string, std::string> bin_contents() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths::bin_dir(), ec))
        out[e.path().filename().string()] = files::read(e.path()).value_or("(unreadable)");
    return out;
}

std::string file_refused(const EngineBuild& b) {
    return "файл не совпадает с опубликованным архивом " + b.archive +
           " (другая сумма SHA-256): это другой файл или он повреждён — установка отменена";
}

class FromFileTest : public ::testing::TestWithParam<bool> {
  protected:
    TempHome home;
    TestBuild t = make_build(GetParam());
    // The file as the user saved it: any name, anywhere.
    fs::path save(const std::string& name, const std::string& bytes) {
        fs::path p = home.path() / "Загрузки" / name;
        fs::create_directories(p.parent_path());
        files::write_atomic(p, bytes);
        return p;
    }
};

TEST_P(FromFileTest, ThePublishedArchiveUnderAnyNameInstallsAndVerifies) {
    fs::path file = save("sing-box (1).bin", t.archive);
    fs::path exe = install_engine_from_file(t.build, file);
    EXPECT_EQ(exe, paths::engine_file());
    EXPECT_EQ(files::read(exe), t.program);
    EXPECT_EQ(mode_of(exe), 0755u);
    EXPECT_EQ(engine_path(t.build), exe);
    EXPECT_EQ(bin_contents().size(), 1u);
    // The user's file stays where it was.
    EXPECT_EQ(files::read(file), t.archive);
}

// A full disk in the middle of a reinstall (here: a file size limit below the program's, so
// every write of it fails): refused, and the working engine stays installed and verified.
TEST_P(FromFileTest, AReinstallThatCannotBeWrittenKeepsTheWorkingEngine) {
    install_engine_from_file(t.build, save("old.zip", t.archive));
    TestBuild next = make_build(GetParam(), 'n');
    fs::path file = save("next.zip", next.archive);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool refused = false;
    try {
        install_engine_from_file(next.build, file);
    } catch (const IoError&) {
        refused = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(refused);
    EXPECT_EQ(files::read(paths::engine_file()), t.program);
    EXPECT_EQ(engine_path(t.build), paths::engine_file());
    EXPECT_EQ(bin_contents(), (std::map<std::string, std::string>{
                                  {paths::engine_file().filename().string(), t.program}}));
    // With room again the new one goes in.
    install_engine_from_file(next.build, file);
    EXPECT_EQ(engine_path(next.build), paths::engine_file());
    EXPECT_EQ(bin_contents().size(), 1u);
}

// The archive of the engine already installed and verified changes nothing: the same file
// (a running engine keeps its program), not a copy of it.
TEST_P(FromFileTest, TheInstalledEnginesOwnArchiveChangesNothing) {
    fs::path file = save("again.zip", t.archive);
    fs::path exe = install_engine_from_file(t.build, file);
    struct stat first {};
    ASSERT_EQ(::stat(exe.c_str(), &first), 0);
    EXPECT_EQ(install_engine_from_file(t.build, file), exe);
    EXPECT_EQ(detail::install_archive(t.build, t.archive), exe);
    struct stat again {};
    ASSERT_EQ(::stat(exe.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(bin_contents().size(), 1u);
}

struct BadFile {
    const char* what;
    std::function<std::string(const TestBuild&)> bytes;  // the file's content
};

// Every wrong file, over an earlier installation and on a fresh app folder: refused with the
// same text, and bin/ exactly as it was.
TEST_P(FromFileTest, AnyOtherFileIsRefusedAndBinStaysAsItWas) {
    const bool zip = GetParam();
    const std::vector<BadFile> cases = {
        {"one byte changed",
         [](const TestBuild& b) {
             std::string s = b.archive;
             s[s.size() / 3] ^= 0x40;
             return s;
         }},
        {"truncated",
         [](const TestBuild& b) { return b.archive.substr(0, b.archive.size() - 100); }},
        {"empty", [](const TestBuild&) { return std::string(); }},
        {"another archive", [](const TestBuild&) { return make_build(true, 'k').archive; }},
        // The right program packed again: only the published archive's digest opens the way.
        {"the same program repacked",
         [zip](const TestBuild& b) {
             return make_archive(
                 zip, {{"sing-box-test/", "", AE_IFDIR}, {"sing-box-test/sing-box", b.program}});
         }},
        {"the program alone", [](const TestBuild& b) { return b.program; }},
    };
    TestBuild earlier = make_build(zip, 'e');
    for (bool installed_before : {true, false}) {
        TempHome fresh;  // each pass in its own app folder
        if (installed_before) detail::install_archive(earlier.build, earlier.archive);
        const auto before = bin_contents();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (installed_before ? ", over an install" : ", fresh"));
            fs::path file = save("sing-box.tar.gz", c.bytes(t));
            EXPECT_EQ(error_of<IoError>([&] { install_engine_from_file(t.build, file); }),
                      file_refused(t.build));
            EXPECT_EQ(bin_contents(), before);
        }
        EXPECT_EQ(fs::exists(paths::engine_file()), installed_before);
    }
}

INSTANTIATE_TEST_SUITE_P(ZipAndTarGz, FromFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "zip" : "targz"; });

TEST(FromFile, MissingFileFolderAndHugeFileAreRefusedWithoutWriting) {
    TempHome home;
    TestBuild t = make_build(false);
    const fs::path absent = home.path() / "нет такого.tar.gz";
    EXPECT_EQ(error_of<IoError>([&] { install_engine_from_file(t.build, absent); }),
              "файл " + absent.string() + " не найден");
    const fs::path folder = home.path() / "папка";
    fs::create_directories(folder);
    EXPECT_EQ(error_of<IoError>([&] { install_engine_from_file(t.build, folder); }),
              folder.string() + " — папка, а не архив");
    // Far larger than any published archive (a sparse file: no disk used): refused unread.
    const fs::path huge = home.path() / "huge.tar.gz";
    files::write_atomic(huge, t.archive);
    fs::resize_file(huge, std::uintmax_t{600} << 20);
    EXPECT_EQ(error_of<IoError>([&] { install_engine_from_file(t.build, huge); }),
              file_refused(t.build));
    EXPECT_FALSE(fs::exists(paths::bin_dir()));
}

// Without a build of its own the test's archive meets this computer's pinned digests, which
// it cannot match.
TEST(FromFile, ThisComputersBuildTrustsOnlyItsOwnDigests) {
    TempHome home;
    TestBuild t = make_build(false);
    fs::path file = home.path() / engine_build().archive;
    files::write_atomic(file, t.archive);
    EXPECT_EQ(error_of<IoError>([&] { install_engine_from_file(file); }),
              file_refused(engine_build()));
    EXPECT_FALSE(fs::exists(paths::engine_file()));
}

// --- engine_version ---

// The files a reinstall moved aside go once nothing runs them (on Linux at once; on Windows
// the system layer's tests hold one open by a running engine); nothing else in bin/ is touched.
TEST(ReplacedEngines, OnlyTheEnginesMovedAsideFilesAreRemoved) {
    TempHome home;
    paths::ensure_dirs();
    const fs::path engine = paths::engine_file();
    const std::string name = engine.filename().string();
    const std::vector<std::pair<std::string, bool>> files = {
        {name, false},          {name + ".old-123456789", true}, {name + ".old-987654321", true},
        {name + ".old", false},  // no mark of ours
        {name + ".tmp", false}, {"notes.txt.old-1", false},
    };
    for (const auto& [file, removed] : files) files::write_atomic(engine.parent_path() / file, "x");
    remove_replaced_engines();
    for (const auto& [file, removed] : files)
        EXPECT_EQ(fs::exists(engine.parent_path() / file), !removed) << file;
    fs::remove_all(paths::bin_dir());
    remove_replaced_engines();  // no folder: nothing to do, no error
}

TEST(EngineVersion, FirstLineOfStdoutElseStderrElseQuestionMark) {
    TempHome home;
    struct Case {
        const char* script;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"printf '\\n  sing-box version 1.13.19\\n\\nEnvironment: go1.24\\n'",
         "sing-box version 1.13.19"},
        {"echo 'from stderr' >&2; echo 'second' >&2", "from stderr"},
        {"echo out; echo err >&2", "out"},
        {"printf '   \\n'; echo err >&2", "?"},  // standard output is not empty
        {"exit 3", "?"},
        {"printf 'one\\r\\ntwo'", "one"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::path exe = home.path() / ("engine" + std::to_string(i++));
        files::write_atomic(exe, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
        EXPECT_EQ(engine_version(exe), c.expected);
    }
    EXPECT_EQ(engine_version(home.path() / "absent"), "?");
    EXPECT_EQ(engine_version(LARKWAY_STANDIN_PATH), "sing-box version 1.13.19");
}

TEST(EngineStartProblem, OnlyAnEngineThatRunsAndNamesThePinnedVersionCounts) {
    // A damaged or blocked engine prints its crash text where the version goes: the text
    // alone never passes for a version.
    TempHome home;
    struct Case {
        const char* script;
        const char* problem;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"printf 'sing-box version 1.13.19\\n\\nEnvironment: go1.24\\n'", nullptr},
        {"echo 'sing-box version 1.13.19 (with_quic)'", nullptr},
        {"echo 'sing-box version 1.13.19'; exit 1",
         "завершился с кодом 1: sing-box version 1.13.19"},
        {"echo 'fatal error: bcryptprimitives.dll not found' >&2; exit 2",
         "завершился с кодом 2: fatal error: bcryptprimitives.dll not found"},
        {"echo 'fatal error: bcryptprimitives.dll not found'; exit 2",
         "завершился с кодом 2: fatal error: bcryptprimitives.dll not found"},
        {"echo 'sing-box version 1.12.0'", "сообщает другую версию: sing-box version 1.12.0"},
        {"echo 'sing-box version 1.13.190'", "сообщает другую версию: sing-box version 1.13.190"},
        {"exit 0", "сообщает другую версию: ?"},
        {"kill -9 $$", "завершился с кодом -9"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::path exe = home.path() / ("engine" + std::to_string(i++));
        files::write_atomic(exe, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
        std::optional<std::string> problem = engine_start_problem(exe);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem.has_value());
            EXPECT_EQ(*problem, c.problem);
        }
    }
    EXPECT_TRUE(engine_start_problem(home.path() / "absent").has_value());
    EXPECT_EQ(engine_start_problem(LARKWAY_STANDIN_PATH), std::nullopt);
    test::ScopedEnv broken("FAKE_SINGBOX_BROKEN", "1");
    EXPECT_EQ(engine_start_problem(LARKWAY_STANDIN_PATH),
              "завершился с кодом 2: fatal error: bcryptprimitives.dll not found");
}

// --- Downloads from a release host ---

class DownloadTest : public ::testing::Test {
  protected:
    TempHome home;
    test::TestCa ca;
    HttpServer server{{.tls = true, .cert = ca.issue()}};
    std::string release_path(const EngineBuild& b) {
        return "/SagerNet/sing-box/releases/download/v1.13.19/" + b.archive;
    }
    void point_at(const std::string& base, bool trust_test_ca = true) {
        Json endpoints = {{"releases", base}};
        if (trust_test_ca) endpoints["ca_bundle"] = ca.write_bundle(home.path()).string();
        files::write_atomic(paths::settings_file(), Json{{"endpoints", endpoints}}.dump());
        reload_endpoints();
        net::reset_trust_for_tests();
    }
    void SetUp() override { point_at(server.base_url()); }
    void TearDown() override {
        fs::remove(paths::settings_file());
        reload_endpoints();
        net::reset_trust_for_tests();
    }
};

TEST_F(DownloadTest, OneVerifiedGetInstallsTheEngine) {
    TestBuild t = make_build(false);
    server.route(release_path(t.build), HttpReply::text(t.archive, "application/gzip"));
    std::size_t last = 0;
    int calls = 0;
    fs::path exe = install_engine(t.build, [&](std::size_t got) {
        EXPECT_GE(got, last);
        last = got;
        ++calls;
    });
    EXPECT_EQ(exe, paths::engine_file());
    EXPECT_EQ(engine_path(t.build), exe);
    EXPECT_EQ(last, t.archive.size());
    EXPECT_GE(calls, 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "larkway");
    EXPECT_TRUE(requests[0].tls);
}

TEST_F(DownloadTest, RedirectToAnotherHostIsFollowed) {
    TestBuild t = make_build(true);
    HttpServer objects({.tls = true, .cert = ca.issue()});
    objects.route("/blob", HttpReply::text(t.archive, "application/zip"));
    server.route(release_path(t.build), HttpReply::redirect(objects.url("/blob")));
    EXPECT_EQ(install_engine(t.build), paths::engine_file());
    EXPECT_EQ(engine_path(t.build), paths::engine_file());
    EXPECT_EQ(objects.count("/blob"), 1u);
}

TEST_F(DownloadTest, FailedDownloadsAreIoErrorsAndWriteNothing) {
    TestBuild t = make_build(false);
    std::string flipped = t.archive;
    flipped[10] ^= 0x01;
    server.route(release_path(t.build), HttpReply::text(flipped, "application/gzip"));
    EXPECT_EQ(error_of<IoError>([&] { install_engine(t.build); }), BAD_ARCHIVE);

    server.route(release_path(t.build), HttpReply::status_only(404));
    EXPECT_EQ(error_of<IoError>([&] { install_engine(t.build); }), "http: HTTP 404");

    HttpReply cut = HttpReply::text(t.archive, "application/gzip");
    cut.cut_after = t.archive.size() / 2;
    server.route(release_path(t.build), cut);
    EXPECT_THROW(install_engine(t.build), IoError);

    // A host whose certificate is not from the trusted roots is never believed.
    server.route(release_path(t.build), HttpReply::text(t.archive, "application/gzip"));
    point_at(server.base_url(), false);
    std::string tls = error_of<IoError>([&] { install_engine(t.build); });
    EXPECT_EQ(tls.rfind("tls: ", 0), 0u) << tls;

    EXPECT_FALSE(fs::exists(paths::engine_file()));
    EXPECT_TRUE(fs::is_empty(paths::bin_dir()));
}

}  // namespace
}  // namespace larkway::engine

// Engine documents carry node credentials: they live in the app folder's run/, owner-only, for
// as long as their scope, and what a killed program left is cleared by the next one.
#include "core/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "temp_home.h"

namespace larkway::files {
namespace {

namespace fs = std::filesystem;

TEST(TempFile, LivesInRunOwnerOnlyAndGoesWithItsScope) {
    test::TempHome home;
    fs::path kept;
    {
        TempFile file("{\"secret\": 1}");
        kept = file.path();
        EXPECT_EQ(kept.parent_path(), paths::run_dir());
        EXPECT_EQ(kept.extension(), ".json");
        EXPECT_EQ(files::read(kept).value_or(""), "{\"secret\": 1}");
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempFile, WhatAKilledProgramLeftIsClearedAndNothingElse) {
    test::TempHome home;
    paths::ensure_dirs();
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(30);
    struct Case {
        const char* name;
        bool old;
        bool cleared;
    };
    const Case cases[] = {
        {"document-AbC123.json", true, true},    // left by a killed scan
        {"document-XyZ789.json", false, false},  // another program's, about to be read
        {"larkway.log", true, false},            // the folder's own files stay
        {"session.json", true, false},          {"active.json", true, false},
    };
    for (const Case& c : cases) {
        files::write_atomic(paths::run_dir() / c.name, "{}");
        if (c.old) fs::last_write_time(paths::run_dir() / c.name, long_ago);
    }
    fs::create_directory(paths::run_dir() / "document-folder");
    fs::last_write_time(paths::run_dir() / "document-folder", long_ago);

    clear_left_documents();
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(paths::run_dir() / c.name), !c.cleared) << c.name;
    EXPECT_TRUE(fs::exists(paths::run_dir() / "document-folder"));
}

TEST(TempFile, AFolderWithoutRunIsNoError) {
    test::TempHome home;
    fs::remove_all(paths::run_dir());
    clear_left_documents();
    EXPECT_FALSE(fs::exists(paths::run_dir()));
    TempFile file("x");  // makes run/ when it is missing
    EXPECT_TRUE(fs::exists(file.path()));
}

}  // namespace
}  // namespace larkway::files

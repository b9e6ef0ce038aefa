// The tests' temporary folders: removed only by the process that made them and only while the
// recorded path still names the folder made; a relative TMPDIR still gives an absolute path;
// files are written inside the folder only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/design_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace dunmo;
namespace fs = std::filesystem;

namespace {

// A folder holding one file, so that a removal shows.
testref::MadeDir filled_dir(const char* prefix) {
    const testref::MadeDir d = testref::make_temp_dir(prefix);
    std::ofstream(fs::path(d.path) / "keep") << "x";
    return d;
}

bool intact(const testref::MadeDir& d) { return fs::exists(fs::path(d.path) / "keep"); }

TEST(TempDir, ForkedChildsExitLeavesTheParentsFolders) {
    const fs::path shared = testref::temp_dir();  // its exit handler is registered
    const testref::MadeDir own = filled_dir("dunmo_fork_");
    std::fflush(nullptr);  // the child's exit() flushes inherited buffers
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        const bool refused = !testref::remove_made_dir(own);
        std::exit(refused ? 0 : 1);  // runs the exit handlers, as a child's normal end does
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child removed a folder of its parent";
    EXPECT_TRUE(fs::is_directory(shared));
    EXPECT_TRUE(intact(own));
    EXPECT_TRUE(testref::remove_made_dir(own));
    EXPECT_FALSE(fs::exists(own.path));
}

TEST(TempDir, AFolderOtherThanTheOneMadeIsNeverRemoved) {
    const testref::MadeDir other = filled_dir("dunmo_other_");
    {  // the record's name altered to name another folder
        testref::MadeDir made = filled_dir("dunmo_made_");
        const testref::MadeDir original = made;
        std::snprintf(made.path, sizeof made.path, "%s", other.path);
        EXPECT_FALSE(testref::remove_made_dir(made));
        EXPECT_TRUE(intact(other));
        EXPECT_TRUE(testref::remove_made_dir(original));
    }
    {  // the folder made was moved away and another one now has its name
        const testref::MadeDir made = filled_dir("dunmo_moved_");
        const testref::MadeDir stand_in = filled_dir("dunmo_stand_in_");
        const std::string moved = std::string(made.path) + "_away";
        fs::rename(made.path, moved);
        fs::rename(stand_in.path, made.path);
        EXPECT_FALSE(testref::remove_made_dir(made));
        EXPECT_TRUE(fs::exists(fs::path(made.path) / "keep"));
        fs::rename(made.path, stand_in.path);
        fs::rename(moved, made.path);
        EXPECT_TRUE(testref::remove_made_dir(stand_in));
        EXPECT_TRUE(testref::remove_made_dir(made));
    }
    {  // a link to a folder in place of the folder made
        const testref::MadeDir made = filled_dir("dunmo_linked_");
        const std::string moved = std::string(made.path) + "_away";
        fs::rename(made.path, moved);
        fs::create_directory_symlink(other.path, made.path);
        EXPECT_FALSE(testref::remove_made_dir(made));
        EXPECT_TRUE(intact(other));
        fs::remove(made.path);  // the link this test made
        fs::rename(moved, made.path);
        EXPECT_TRUE(testref::remove_made_dir(made));
    }
    {  // a record of another process, and a relative name
        testref::MadeDir made = other;
        made.owner = getppid();
        EXPECT_FALSE(testref::remove_made_dir(made));
        made = other;
        const std::string relative = fs::path(other.path).lexically_relative(fs::current_path());
        std::snprintf(made.path, sizeof made.path, "%s", relative.c_str());
        EXPECT_FALSE(testref::remove_made_dir(made));
        EXPECT_TRUE(intact(other));
    }
    EXPECT_TRUE(testref::remove_made_dir(other));
    EXPECT_FALSE(fs::exists(other.path));
}

TEST(TempDir, ARelativeTmpdirGivesAnAbsolutePath) {
    const testref::MadeDir made = [] {
        const testref::ScopedEnv relative("TMPDIR", ".");
        return testref::make_temp_dir("dunmo_relative_");
    }();
    const fs::path path(made.path);
    EXPECT_TRUE(path.is_absolute()) << made.path;
    EXPECT_EQ(path.parent_path(), fs::current_path().lexically_normal());
    EXPECT_TRUE(testref::remove_made_dir(made));
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, FilesAreWrittenInsideTheFolderOnly) {
    const testref::MadeDir outside = testref::make_temp_dir("dunmo_outside_");
    const std::string target = std::string(outside.path) + "/victim";
    const std::string up = "../" + fs::path(outside.path).filename().string() + "/victim";
    const char* names[] = {"", ".", "..", up.c_str(), "a/b", target.c_str()};
    for (const char* name : names) {
        EXPECT_THROW(testref::write_bytes(name, 8), std::invalid_argument) << name;
        EXPECT_THROW(testref::write_matrix_file<double>(name, Matrix(2, 2)), std::invalid_argument)
            << name;
    }
    EXPECT_FALSE(fs::exists(target));
    const std::string inside = testref::write_bytes("plain.bin", 8);
    EXPECT_EQ(fs::path(inside).parent_path(), testref::temp_dir());
    EXPECT_EQ(fs::file_size(inside), 8u);
    EXPECT_TRUE(testref::remove_made_dir(outside));
}

}  // namespace

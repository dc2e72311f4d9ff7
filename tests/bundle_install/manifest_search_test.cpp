/*
 * Tests find_file_recursive, which searches the tree below an open directory descriptor for an
 * exact file name and returns a heap string that the caller frees, or nullptr. Each test builds a
 * tree with shell commands in a fresh mkdtemp directory, which is removed when the test ends.
 * search opens the directory as the installer opens its update directory, and search_fd passes the
 * descriptor together with the path text used to build results. The tests cover nesting, exact
 * names, symbolic links, a descriptor that is not a directory, renames after opening, and paths
 * longer than kTextSize allows.
 */
#include "manifest_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bundle_layout.hpp"
#include "support/sandbox.hpp"

namespace {

// A scratch directory on the host; the search takes any directory, so no sandbox is needed.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char templ[] = "/tmp/zu-search-XXXXXX";
        path = mkdtemp(templ);
    }
    // Removes the whole scratch tree even when an assertion ended the test early.
    ~ScratchDir() { zu_test::host_shell("rm -rf '" + path + "'"); }
    void sh(const std::string &command) const {
        ASSERT_EQ(zu_test::host_shell("cd '" + path + "' && " + command), 0) << command;
    }
};

// Searches the directory through a descriptor opened as the installer opens the update directory.
std::string search_fd(int fd, const std::string &directory, const char *name = "manifest.txt") {
    // The path in the result is built from the directory text, while the reading goes through the
    // descriptor, as the test at 761 shows.
    char *found = find_file_recursive(fd, directory.c_str(), name);
    if (found == nullptr)
        return "<none>";
    std::string result = found;
    std::free(found);
    return result;
}

std::string search(const std::string &directory, const char *name = "manifest.txt") {
    // O_NOFOLLOW makes a directory path that is itself a link fail to open; the failure is only
    // expected, and search_fd is still called.
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(fd, 0) << directory;
    std::string found = search_fd(fd, directory, name);
    close(fd);
    return found;
}

TEST(ManifestSearch, FindsInNestedDirectories) {
    ScratchDir dir;
    dir.sh("mkdir -p a/b/c && touch a/b/c/manifest.txt a/b/other.txt");
    EXPECT_EQ(search(dir.path), dir.path + "/a/b/c/manifest.txt");
}

TEST(ManifestSearch, NameMatchesExactlyAndDirectoriesAreSearchedNotMatched) {
    ScratchDir dir;
    // Only "manifest.txt" exactly matches; a folder of that name is entered but never returned.
    dir.sh("touch Manifest.txt manifest.txt.bak xmanifest.txt && mkdir -p manifest.txt/inner");
    EXPECT_EQ(search(dir.path), "<none>");
    dir.sh("touch manifest.txt/inner/manifest.txt");
    EXPECT_EQ(search(dir.path), dir.path + "/manifest.txt/inner/manifest.txt");
}

TEST(ManifestSearch, SymlinkNamedLikeTheManifestMatchesButLinkedDirectoriesAreNotEntered) {
    ScratchDir outside;
    outside.sh("mkdir d && touch d/manifest.txt");
    ScratchDir dir;
    dir.sh("ln -s '" + outside.path + "/d' linked");
    EXPECT_EQ(search(dir.path), "<none>");
    // A dangling link named manifest.txt is returned, so a match does not depend on its target
    // existing.
    dir.sh("ln -s /nonexistent manifest.txt");
    EXPECT_EQ(search(dir.path), dir.path + "/manifest.txt");
}

TEST(ManifestSearch, DirectoryThatCannotBeReadIsReported) {
    ScratchDir dir;
    dir.sh("touch plain");
    int fd = open((dir.path + "/plain").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    // A descriptor of a plain file fails when read as a directory; the error is printed and the
    // search returns nothing.
    EXPECT_EQ(search_fd(fd, dir.path), "<none>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "opendir: Not a directory\n");
    close(fd);
}

// The tree searched is the one that was opened: a folder put in its place by name afterwards,
// or a link where a subfolder was, is never read.
TEST(ManifestSearch, SearchesTheTreeThatWasOpenedNotWhatItsPathNowNames) {
    ScratchDir dir;
    dir.sh(
        "mkdir -p update/a && touch update/a/manifest.txt && mkdir -p elsewhere/a/b && "
        "touch elsewhere/a/b/manifest.txt");
    std::string update = dir.path + "/update";
    int fd = open(update.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The renames happen after opening, so the descriptor still holds the first tree under its new
    // name.
    dir.sh("mv update opened && mv elsewhere update");
    EXPECT_EQ(search_fd(fd, update), update + "/a/manifest.txt");
    // Replacing the subfolder with a link to a tree that does hold a manifest gives nothing, since
    // links to folders are not entered.
    dir.sh("rm -r opened/a && ln -s ../update/a opened/a");
    EXPECT_EQ(search_fd(fd, update), "<none>");
    close(fd);
}

TEST(ManifestSearch, SkipsEntriesWhosePathDoesNotFit) {
    ScratchDir dir;
    // Two levels of 200-character names: the second level's paths pass 511 characters.
    std::string name(200, 'n');
    dir.sh("mkdir -p " + name + "/" + name + "/" + name + " && touch " + name + "/" + name + "/" +
           name + "/manifest.txt");
    std::string too_long = dir.path + "/" + name + "/" + name + "/" + name;
    // Guards the premise: the deepest folder's path must be too long, or the test would prove
    // nothing.
    ASSERT_GT(too_long.size(), kTextSize - 1);
    testing::internal::CaptureStderr();
    std::string found = search(dir.path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, "<none>");
    EXPECT_EQ(err, "Path too long: " + too_long + "\n");
}

TEST(ManifestSearch, ManifestPathThatDoesNotFitIsSkipped) {
    ScratchDir dir;
    // The directory's own path fits, but not with "/manifest.txt" after it.
    std::string deep = dir.path;
    std::string rel;
    // Adds 100-character folders until one more would come within eight characters of the limit.
    // The last name then fills the path to exactly kTextSize - 1 characters, at least seven of
    // them, so only the added "/manifest.txt" overflows.
    while (deep.size() + 1 + 100 < kTextSize - 8) {
        rel += (rel.empty() ? "" : "/") + std::string(100, 'd');
        deep += "/" + std::string(100, 'd');
    }
    std::string last(kTextSize - 1 - deep.size() - 1, 'e');
    rel += "/" + last;
    deep += "/" + last;
    ASSERT_EQ(deep.size(), kTextSize - 1);
    dir.sh("mkdir -p " + rel + " && touch " + rel + "/manifest.txt");
    testing::internal::CaptureStderr();
    std::string found = search(dir.path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, "<none>");
    EXPECT_EQ(err, "Path too long: " + deep + "/manifest.txt\n");
}

}  // namespace

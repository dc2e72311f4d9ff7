// The installer's main paths and its reported failures, end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace bi_test {
namespace {

// The manifest, not the archive, decides install order: pkg-b is installed first, though pkg-a is
// extracted before it.
TEST_F(BundleInstall, InstallsEveryPackageInOrderWithOutputInOrder) {
    make_bundle(
        "/tmp/bundle.tar.gz",
        {
            {"bundle/manifest.txt", R"({"version":"1.2","order":["pkg-b.ipk","pkg-a.ipk"]})"},
            {"bundle/pkg-a.ipk", "a"},
            {"bundle/pkg-b.ipk", "b"},
        });
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0);
    // stdout is a file here: our lines and the children's must still come in order.
    EXPECT_EQ(r.out,
              "bundle/\n"
              "bundle/manifest.txt\n"
              "bundle/pkg-a.ipk\n"
              "bundle/pkg-b.ipk\n"
              "Found manifest file at: /tmp/update/bundle/manifest.txt\n"
              "opkg: installing pkg-b.ipk\n"
              "opkg: installing pkg-a.ipk\n"
              "Update successful\n");
    EXPECT_EQ(r.err, "");
    // Each opkg_log line is one stub opkg run with its arguments bracketed, and each path is the
    // update folder, the archive's base name and the element.
    EXPECT_EQ(opkg_log(),
              "[install][/tmp/update/bundle/pkg-b.ipk]\n"
              "[install][/tmp/update/bundle/pkg-a.ipk]\n");
    // The package's bytes reach /tmp/update unchanged.
    EXPECT_EQ(box.read("/tmp/update/bundle/pkg-a.ipk"), "a");
}

TEST_F(BundleInstall, RelativeArchivePathAndNestedElements) {
    make_bundle("/mnt/usb/fw-1.2.tar.gz",
                {
                    {"fw-1.2/manifest.txt", R"({"order":["sub/pkg-b","/pkg-c"]})"},
                });
    // A relative archive name is resolved from cwd, and its base name fw-1.2 becomes the folder.
    // Elements are joined after a slash as given, so sub/pkg-b keeps its subfolder and /pkg-c
    // gives a double slash rather than an absolute path.
    RunResult r = install({"fw-1.2.tar.gz"}, {.cwd = "/mnt/usb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opkg_log(),
              "[install][/tmp/update/fw-1.2/sub/pkg-b]\n"
              "[install][/tmp/update/fw-1.2//pkg-c]\n");
}

TEST_F(BundleInstall, UsageWithoutExactlyOneArgument) {
    // Both no argument and two arguments give the usage line and status 1, and neither creates
    // /tmp/update.
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        RunResult r = install(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Usage: ") + kProgram + " <tar.gz file>\n");
    }
    EXPECT_FALSE(box.exists("/tmp/update"));
}

TEST_F(BundleInstall, CorruptArchiveFailsToExtract) {
    box.write("/tmp/bundle.tar.gz", "this is not gzip data\n");
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The cause comes first, then the generic extract failure, and opkg never runs.
    EXPECT_EQ(r.err, "The bundle is not gzip-compressed\nFailed to extract tar.gz file\n");
    EXPECT_EQ(opkg_log(), "<no opkg run>");
}

TEST_F(BundleInstall, MissingArchiveFailsToExtract) {
    RunResult r = install({"/mnt/usb/none.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Cannot open archive: /mnt/usb/none.tar.gz: No such file or directory\n"
              "Failed to extract tar.gz file\n");
    // A missing archive fails before the update folder is made.
    EXPECT_FALSE(box.exists("/tmp/update"));
}

TEST_F(BundleInstall, BundleWithoutManifest) {
    // Only a file named exactly manifest.txt counts; manifest.json is extracted and listed but not
    // taken.
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/pkg-a.ipk", "a"}, {"bundle/manifest.json", "{}"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bundle/\nbundle/manifest.json\nbundle/pkg-a.ipk\n");
    EXPECT_EQ(r.err, "Failed to find manifest file\n");
}

// Each case fails after the manifest is found: text that does not parse, a top level that is not
// an object, an order key that is missing, spelt Order, or not an array, and an item that is not a
// string.
TEST_F(BundleInstall, ManifestFailures) {
    struct Case {
        const char *manifest;
        const char *err;
    } cases[] = {
        {"{\"order\":", "Failed to parse JSON manifest\n"},
        {"[\"a\",\"b\"]", "Failed to parse JSON manifest\n"},
        {"", "Failed to parse JSON manifest\n"},
        {"{\"other\":[\"a\"]}", "Invalid manifest format: 'order' is not an array\n"},
        {"{\"Order\":[\"a\"]}", "Invalid manifest format: 'order' is not an array\n"},
        {"{\"order\":{\"a\":\"b\"}}", "Invalid manifest format: 'order' is not an array\n"},
        {"{\"order\":\"a\"}", "Invalid manifest format: 'order' is not an array\n"},
        {"{\"order\":5}", "Invalid manifest format: 'order' is not an array\n"},
        {"{\"order\":[null]}", "Invalid manifest format: 'order' item is not a string\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.manifest);
        make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", c.manifest}});
        RunResult r = install({"/tmp/bundle.tar.gz"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "bundle/\nbundle/manifest.txt\n"
                  "Found manifest file at: /tmp/update/bundle/manifest.txt\n");
        EXPECT_EQ(r.err, std::string(c.err) + "Update failed\n");
        EXPECT_EQ(opkg_log(), "<no opkg run>");
    }
}

TEST_F(BundleInstall, ManifestIsReadOnlyUpToANulByte) {
    make_bundle("/tmp/bundle.tar.gz",
                {{"bundle/manifest.txt", std::string("{\"order\":[\"a\"]}\0garbage", 24)}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/bundle/a]\n");
}

TEST_F(BundleInstall, ElementNotAStringAfterAGoodOne) {
    make_bundle("/tmp/bundle.tar.gz",
                {{"bundle/manifest.txt", R"({"order":["pkg-a",5,"pkg-c"]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid manifest format: 'order' item is not a string\nUpdate failed\n");
    // Items are installed as they are read, so pkg-a is installed before the 5 ends the run, and
    // pkg-c never is.
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/bundle/pkg-a]\n");
}

TEST_F(BundleInstall, StopsAtTheFirstPackageThatFails) {
    // /stub/fail names packages the stub opkg fails on; pkg-b fails first, so pkg-c is never tried
    // although it is listed too.
    box.write("/stub/fail", "pkg-b\npkg-c\n");
    make_bundle("/tmp/bundle.tar.gz",
                {{"bundle/manifest.txt", R"({"order":["pkg-a","sub/pkg-b","pkg-c"]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "bundle/\nbundle/manifest.txt\n"
              "Found manifest file at: /tmp/update/bundle/manifest.txt\n"
              "opkg: installing pkg-a\n"
              "opkg: installing pkg-b\n");
    // The installer's failure line names the manifest element sub/pkg-b, while the stub prints
    // only the file name.
    EXPECT_EQ(r.err, "opkg: cannot install pkg-b\nFailed to install sub/pkg-b\nUpdate failed\n");
    EXPECT_EQ(opkg_log(),
              "[install][/tmp/update/bundle/pkg-a]\n"
              "[install][/tmp/update/bundle/sub/pkg-b]\n");
}

TEST_F(BundleInstall, MissingPackageManagerFailsTheInstall) {
    box.remove("/stub/opkg");
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", R"({"order":["pkg-a"]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    const std::string tail = "Failed to install pkg-a\nUpdate failed\n";
    ASSERT_GE(r.err.size(), tail.size());
    // Only the tail of stderr is fixed here; what comes before it is not checked.
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

TEST_F(BundleInstall, EmptyOrderInstallsNothing) {
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", R"({"order":[]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "bundle/\nbundle/manifest.txt\n"
              "Found manifest file at: /tmp/update/bundle/manifest.txt\n"
              "Update successful\n");
    EXPECT_EQ(r.err, "");
    // An empty order succeeds without any opkg run.
    EXPECT_EQ(opkg_log(), "<no opkg run>");
}

TEST_F(BundleInstall, PackagesComeFromTheArchiveNameNotTheManifestPlace) {
    // The manifest sits in other/, yet packages are taken from bundle/, the archive's base name.
    make_bundle("/tmp/bundle.tar.gz", {{"other/manifest.txt", R"({"order":["pkg-a"]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found manifest file at: /tmp/update/other/manifest.txt\n"),
              std::string::npos);
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/bundle/pkg-a]\n");
}

// The search over what earlier installers left in the update directory (bundles themselves hold
// only files and folders now): links and FIFOs planted there beforehand.
class Leftovers : public BundleInstall {
  protected:
    // Creates the link's parent folder first; the link's target is kept as given, relative or
    // absolute.
    void plant_link(const std::string &inside, const std::string &target) {
        box.mkdir(inside.substr(0, inside.rfind('/')), 0755);
        ASSERT_EQ(::symlink(target.c_str(), box.host(inside).c_str()), 0) << inside;
    }
    void SetUp() override {
        BundleInstall::SetUp();
        // The bundle holds no manifest, so any manifest found must be one the test planted.
        make_bundle("/tmp/bundle.tar.gz", {{"bundle/pkg-a", "a"}});
    }
};

TEST_F(Leftovers, SymlinkNamedManifestIsUsed) {
    // The relative target is followed from the link's own folder, to /tmp/update/meta/order.json.
    plant_link("/tmp/update/old/manifest.txt", "../meta/order.json");
    box.write("/tmp/update/meta/order.json", R"({"order":["pkg-a"]})");
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found manifest file at: /tmp/update/old/manifest.txt\n"),
              std::string::npos);
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/bundle/pkg-a]\n");
}

TEST_F(Leftovers, SymlinkedDirectoryIsNotSearched) {
    box.write("/mnt/usb/elsewhere/manifest.txt", R"({"order":["evil"]})");
    // A link to a folder is not descended into, so a manifest outside /tmp/update is never found.
    plant_link("/tmp/update/link", "/mnt/usb/elsewhere");
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to find manifest file\n");
    EXPECT_EQ(opkg_log(), "<no opkg run>");
}

TEST_F(Leftovers, ManifestThatCannotBeReadIsReported) {
    struct {
        const char *what, *target, *err;
    } cases[] = {
        // A link named like the manifest may point at something that cannot be read as a file.
        {"a folder", "/tmp", "Failed to read manifest file\nUpdate failed\n"},
        {"nothing", "/nonexistent", "fopen: No such file or directory\nUpdate failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plant_link("/tmp/update/old/manifest.txt", c.target);
        RunResult r = install({"/tmp/bundle.tar.gz"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(opkg_log(), "<no opkg run>");
        // The cases share one sandbox, so reset clears the planted link between them.
        reset();
    }
}

// Read as the manifest, a FIFO would hold the installer forever.
TEST_F(Leftovers, ManifestThatIsAFifoIsRefused) {
    box.mkdir("/tmp/update/old", 0755);
    // A FIFO named like the manifest must be refused rather than opened and waited on.
    ASSERT_EQ(::mkfifo(box.host("/tmp/update/old/manifest.txt").c_str(), 0644), 0);
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to read manifest file\nUpdate failed\n");
    EXPECT_EQ(opkg_log(), "<no opkg run>");
}

TEST_F(BundleInstall, ManifestSizeThatCannotBeDeterminedIsReported) {
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", R"({"order":["pkg-a"]})"}});
    // Only the installer itself is traced, so the shell and tar seek as usual.
    RunResult r =
        install({"/tmp/bundle.tar.gz"},
                {.strace = {"-o", "/dev/null", "-e", "trace=lseek", "-e", "inject=lseek:error=EIO"},
                 // The leak checker cannot run under ptrace.
                 .env = {"LSAN_OPTIONS=detect_leaks=0"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to read manifest file\nUpdate failed\n");
    EXPECT_EQ(opkg_log(), "<no opkg run>");
}

// Texts from the bundle and the command line reach the shell as single words.
TEST_F(BundleInstall, ElementsCannotInjectShellCommands) {
    make_bundle(
        "/tmp/bundle.tar.gz",
        {{"bundle/manifest.txt", R"j({"order":["a.ipk; touch /tmp/pwned","$(touch /tmp/pwned)",)j"
                                 R"j("it's `touch /tmp/pwned`",""]})j"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each element reaches opkg as one argument, kept whole with its semicolon, $( ), quote and
    // backticks, and no /tmp/pwned appears; the empty element gives the bundle folder itself.
    EXPECT_EQ(opkg_log(),
              "[install][/tmp/update/bundle/a.ipk; touch /tmp/pwned]\n"
              "[install][/tmp/update/bundle/$(touch /tmp/pwned)]\n"
              "[install][/tmp/update/bundle/it's `touch /tmp/pwned`]\n"
              "[install][/tmp/update/bundle/]\n");
    EXPECT_FALSE(box.exists("/tmp/pwned"));
}

TEST_F(BundleInstall, ArchivePathWithBlanks) {
    make_bundle("/mnt/usb/my bundle.tar.gz", {{"my bundle/manifest.txt", R"({"order":["a b"]})"}});
    RunResult r = install({"/mnt/usb/my bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found manifest file at: /tmp/update/my bundle/manifest.txt\n"),
              std::string::npos);
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/my bundle/a b]\n");
}

TEST_F(BundleInstall, TooLongTextsAreRefusedBeforeRunning) {
    // 520 p's make /tmp/update/bundle/ plus the element too long for a path; 200 single quotes fit
    // as a path, but each one grows when escaped for the shell, so the command no longer fits.
    const std::string long_name(520, 'p');
    const std::string quotes(200, '\'');
    struct Case {
        std::string element;
        std::string err;
    } cases[] = {
        {long_name, "Path too long: /tmp/update/bundle/" + long_name + "\n"},
        // The path fits, but not once every quote is escaped for the shell.
        {quotes, "Command too long: opkg install /tmp/update/bundle/" + quotes + "\n"},
    };
    for (const auto &c : cases) {
        make_bundle("/tmp/bundle.tar.gz",
                    {{"bundle/manifest.txt", "{\"order\":[\"" + c.element + "\",\"pkg-b\"]}"}});
        RunResult r = install({"/tmp/bundle.tar.gz"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "Failed to install " + c.element + "\nUpdate failed\n");
        EXPECT_EQ(opkg_log(), "<no opkg run>");
    }
}

// The archive's path goes into no command text: only the package paths must fit.
TEST_F(BundleInstall, ArchivePathOfAnyLengthInstalls) {
    const std::string dir = "/mnt/usb/" + std::string(250, 'd') + "/" + std::string(250, 'e');
    const std::string archive = dir + "/b.tar.gz";
    // Two 250-character folders push the archive path past 511 bytes, and it still installs, since
    // only /tmp/update/b/pkg-a goes into a command.
    ASSERT_GT(archive.size(), 511u);
    make_bundle(archive, {{"b/manifest.txt", R"({"order":["pkg-a"]})"}});
    RunResult r = install({archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "b/\nb/manifest.txt\nFound manifest file at: /tmp/update/b/manifest.txt\n"
              "opkg: installing pkg-a\nUpdate successful\n");
    EXPECT_EQ(opkg_log(), "[install][/tmp/update/b/pkg-a]\n");
}

TEST_F(BundleInstall, PlantedUpdateDirectoryIsRefused) {
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", R"({"order":["pkg-a"]})"}});
    struct Case {
        const char *what;
        const char *setup;  // run on the host with $T the sandbox's /tmp
    } cases[] = {
        {"symlink", "mkdir \"$T/chosen\" && ln -s chosen \"$T/update\""},
        {"other owner", "mkdir \"$T/update\" && chown 1000:1000 \"$T/update\""},
        {"regular file", "touch \"$T/update\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = box.host("/tmp");
        ASSERT_EQ(
            zu_test::host_shell("T='" + t + "'; rm -rf \"$T/update\" \"$T/chosen\"; " + c.setup),
            0);
        RunResult r = install({"/tmp/bundle.tar.gz"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refusing unsafe update directory: /tmp/update\n");
        EXPECT_FALSE(box.exists("/tmp/chosen/bundle"));
        EXPECT_FALSE(box.exists("/tmp/update/bundle"));
    }
}

TEST_F(BundleInstall, ExistingUpdateDirectoryOfRootIsReused) {
    // An existing 0700 folder is accepted, and what it already holds is left in place.
    box.mkdir("/tmp/update", 0700);
    box.write("/tmp/update/old/keep", "kept");
    make_bundle("/tmp/bundle.tar.gz", {{"bundle/manifest.txt", R"({"order":[]})"}});
    RunResult r = install({"/tmp/bundle.tar.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/tmp/update/old/keep"), "kept");
}

TEST(BundleInstallFootprint, NeedsNoCxxRuntime) {
#ifdef ZU_SANITIZE
    GTEST_SKIP() << "the sanitizer build links its own runtime";
#else
    std::string out;
    // readelf -d lists the binary's dynamic dependencies: there must be some, so that the check
    // means something, and none may be the C++ runtime or libgcc_s.
    FILE *pipe = ::popen((std::string("readelf -d '") + kProgram + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[4096];
    // fread returns 0 at the end of the pipe's output, which ends the loop.
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_NE(out.find("(NEEDED)"), std::string::npos) << out;
    EXPECT_EQ(out.find("libstdc++"), std::string::npos) << out;
    EXPECT_EQ(out.find("libgcc_s"), std::string::npos) << out;
#endif
}

}  // namespace
}  // namespace bi_test

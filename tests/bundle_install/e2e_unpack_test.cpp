// The unpack itself: a refused bundle leaves the update directory exactly as it found it, what an
// earlier installer left there never redirects a write, the bundle must fit the filesystem with
// room to spare, and one run at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace bi_test {
namespace {

constexpr const char *kArchive = "/tmp/fw.tar.gz";
constexpr const char *kPasswd = "root:x:0:0::/root:/bin/sh\n";

class Unpack : public BundleInstall {
  protected:
    void SetUp() override {
        BundleInstall::SetUp();
        box.write("/etc/passwd", kPasswd);
    }

    // Every path below the update directory with its kind and content, for before and after.
    std::string tree() {
        std::string listing;
        zu_test::host_shell("cd " + box.host("/tmp/update") +
                            " && find . | sort | while read -r p; do "
                            "if [ -L \"$p\" ]; then echo \"$p -> $(readlink \"$p\")\"; "
                            "elif [ -f \"$p\" ]; then echo \"$p = $(cat \"$p\")\"; "
                            "else echo \"$p\"; fi; done > " +
                            box.root() + "/tree");
        listing = zu_test::read_host_file(box.root() + "/tree");
        return listing;
    }

    // An earlier bundle's files, installed for real.
    void install_earlier() {
        make_bundle("/tmp/old.tar.gz",
                    {{"old/manifest.txt", R"({"order":["o.ipk"]})"}, {"old/o.ipk", "o"}});
        ASSERT_EQ(install({"/tmp/old.tar.gz"}).status, 0);
        box.remove("/tmp/opkg.log");
    }
};

// The first pass finds the bad member before anything is written: the good members before it in
// the archive are not unpacked either, and the earlier bundle's files stay as they were.
TEST_F(Unpack, RefusedBundleLeavesTheDirectoryAsItFoundIt) {
    struct Case {
        const char *what;
        BundleFiles files;
        std::string err;
    } cases[] = {
        {"a link after good members",
         {{"fw/a.ipk", "a"}, {"fw/manifest.txt", R"({"order":["a.ipk"]})"}, {"fw/z", "->/etc"}},
         "Unsupported member type '2' (symbolic link): fw/z\n"},
        {"a file where the bundle has a folder", {{"fw/a.ipk", "a"}, {"fw/b/c", "c"}}, ""},
    };
    install_earlier();
    const std::string before = tree();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_bundle(kArchive, c.files);
        if (c.err.empty()) {
            // tar cannot make this one: a file "fw/b" beside the folder of the same name.
            ASSERT_EQ(zu_test::host_shell(
                          "cd " + box.root() +
                          " && rm -rf clash && mkdir -p clash/fw/b && "
                          "echo c > clash/fw/b/c && echo f > clash/b && "
                          "tar --owner=0 --group=0 -cf clash.tar -C clash fw && "
                          "tar --owner=0 --group=0 --transform=s,^b,fw/b, -rf clash.tar -C clash b"
                          " && gzip -c clash.tar > " +
                          box.host(kArchive)),
                      0);
        }
        RunResult r = install({kArchive});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (c.err.empty() ? "Member is both a file and a folder: fw/b\n" : c.err) +
                             "Failed to extract tar.gz file\n");
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(opkg_log(), "<no opkg run>");
    }
}

// A leftover that is in the bundle's way refuses it, named; nothing is written through a link,
// and a leftover hard link is replaced, never written through.
TEST_F(Unpack, LeftoversNeverRedirectAWrite) {
    struct Case {
        const char *what;
        const char *setup;  // on the host, in the update directory
        std::string err;
    } cases[] = {
        {"a link to /etc", "ln -s \"$E\" fw", "/tmp/update/fw (a symbolic link)"},
        {"a link below", "mkdir fw && ln -s \"$E\" fw/a.ipk",
         "/tmp/update/fw/a.ipk (a symbolic link)"},
        {"a file where a folder is needed", "echo x > fw", "/tmp/update/fw (a file)"},
        {"a folder where a file is needed", "mkdir -p fw/a.ipk", "/tmp/update/fw/a.ipk (a folder)"},
        {"a folder others can write", "mkdir fw && chmod 0777 fw",
         "/tmp/update/fw (a folder others can write)"},
        {"a FIFO", "mkdir fw && mkfifo fw/a.ipk", "/tmp/update/fw/a.ipk (a special file)"},
    };
    make_bundle(kArchive, {{"fw/a.ipk", "new"},
                           {"fw/manifest.txt", R"({"order":["a.ipk"]})"},
                           {"fw/passwd", "evil"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        box.mkdir("/tmp/update", 0755);
        ASSERT_EQ(zu_test::host_shell("cd " + box.host("/tmp/update") +
                                      " && E=" + box.host("/etc") + " && " + c.setup),
                  0);
        const std::string before = tree();
        RunResult r = install({kArchive});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refusing leftover in the update directory: " + c.err +
                             "\nFailed to extract tar.gz file\n");
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(box.read("/etc/passwd"), kPasswd);
        EXPECT_FALSE(box.exists("/etc/a.ipk"));
        reset();
    }

    // A hard link an older installer honoured: the new file takes the name, the other stays.
    box.mkdir("/tmp/update/fw", 0755);
    ASSERT_EQ(::link(box.host("/etc/passwd").c_str(), box.host("/tmp/update/fw/passwd").c_str()),
              0);
    RunResult r = install({kArchive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/tmp/update/fw/passwd"), "evil");
    EXPECT_EQ(box.read("/etc/passwd"), kPasswd);
}

// The bundle's files must fit with a reserve kept for the rest of the system: the larger of 4 MiB
// and a tenth of the filesystem, and of 256 entries and a tenth of them. Figures from a shim.
TEST_F(Unpack, BundleMustFitWithRoomToSpare) {
    box.write("/shim/libstatvfs.so", zu_test::read_host_file(STATVFS_SHIM_PATH), 0755);
    make_bundle(kArchive, {{"fw/a.ipk", std::string(40 * 1024, 'a')},
                           {"fw/manifest.txt", R"({"order":["a.ipk"]})"}});
    // 32 MiB of 4 KiB blocks keeps 1,024 blocks; 10,000 entries keep 1,000. The bundle needs
    // 12 blocks (a.ipk 10, the manifest 1, the folder 1) and 3 entries.
    struct Case {
        const char *statvfs;
        std::string err;
    } cases[] = {
        {"8192 1030 10000 9000",
         "Not enough room in /tmp/update: the bundle needs 48 KiB in 3 entries, 24 KiB and 8000 "
         "entries are free beyond what is kept for the system\n"},
        {"8192 1036 10000 1002",
         "Not enough room in /tmp/update: the bundle needs 48 KiB in 3 entries, 48 KiB and 2 "
         "entries are free beyond what is kept for the system\n"},
        {"8192 1036 10000 1003", ""},
        // A filesystem of 2 MiB still keeps 4 MiB free.
        {"512 500 10000 9000",
         "Not enough room in /tmp/update: the bundle needs 48 KiB in 3 entries, 0 KiB and 8000 "
         "entries are free beyond what is kept for the system\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statvfs);
        RunResult r = install({kArchive}, {.env = {"LD_PRELOAD=/shim/libstatvfs.so",
                                                   std::string("ZU_STATVFS=") + c.statvfs,
                                                   "ASAN_OPTIONS=verify_asan_link_order=0"}});
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(opkg_log(), "[install][/tmp/update/fw/a.ipk]\n");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err + "Failed to extract tar.gz file\n");
            EXPECT_EQ(tree(), ".\n");
        }
        reset();
    }
}

// While one run holds the update directory, another ends at once and touches nothing.
TEST_F(Unpack, OneRunAtATime) {
    make_bundle(kArchive, {{"fw/a.ipk", "a"}, {"fw/manifest.txt", R"({"order":["a.ipk"]})"}});
    box.mkdir("/tmp/update", 0755);
    int held = ::open(box.host("/tmp/update").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    RunResult r = install({kArchive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Another update is in progress: /tmp/update\n");
    EXPECT_EQ(tree(), ".\n");
    EXPECT_EQ(opkg_log(), "<no opkg run>");
    ::close(held);
    EXPECT_EQ(install({kArchive}).status, 0);
}

// A member that repeats an earlier name replaces it, as tar would: the last one's bytes are what
// the package manager gets, in a new file with the usual mode.
TEST_F(Unpack, MemberRepeatingANameReplacesIt) {
    ASSERT_EQ(
        zu_test::host_shell(
            "python3 -c 'import io, sys, tarfile\n"
            "with tarfile.open(sys.argv[1], \"w:gz\") as t:\n"
            "    for name, data in ((\"fw/manifest.txt\", b\"{\\\"order\\\":[\\\"a.ipk\\\"]}\"),"
            " (\"fw/a.ipk\", b\"an earlier, longer copy\"), (\"fw/a.ipk\", b\"last\")):\n"
            "        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o666\n"
            "        t.addfile(info, io.BytesIO(data))\n' " +
            box.host(kArchive)),
        0);
    RunResult r = install({kArchive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("Found")), "fw/manifest.txt\nfw/a.ipk\nfw/a.ipk\n");
    EXPECT_EQ(tree(), ".\n./fw\n./fw/a.ipk = last\n./fw/manifest.txt = {\"order\":[\"a.ipk\"]}\n");
    struct stat st {};
    ASSERT_EQ(::stat(box.host("/tmp/update/fw/a.ipk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace bi_test

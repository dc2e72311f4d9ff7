// First boots of the keyed build: the passwords come from the device's own key, and a key file
// that is not the board's private, well-formed file fails the boot with nothing written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "e2e_support.hpp"

namespace fb_test {
namespace {

const std::string kKeyedProgram = FIRSTBOOT_PASSWORD_KEYED_PATH;
const std::string kKeyPath = "/tmp/sysinfo/password-key";
// The key a factory with master key 00 01 .. 1f writes for MAC aa:bb:cc:dd:ee:ff, and what the
// label then carries (worked out with Python's hmac and hashlib).
const std::string kDeviceKey = "d19cc324fb445e6ba65513ded421b8c5280012266b1b07019a6ecbfa7ba05631";
const char *const kKeyedRoot = "CZDIPlFiAt52Jm5u";
const char *const kKeyedAdmin = "p1iTinC3G5B3hzyt";

void give_key(Sandbox &box, const std::string &content = kDeviceKey + "\n", mode_t mode = 0600) {
    box.write(kKeyPath, content, mode);
    ASSERT_EQ(::chmod(box.host(kKeyPath).c_str(), mode), 0);
    ASSERT_EQ(::chown(box.host(kKeyPath).c_str(), 0, 0), 0);
}

void expect_untouched(Sandbox &box) {
    EXPECT_EQ(box.read("/etc/shadow"), kShadow);
    EXPECT_FALSE(box.exists(kMarker));
    EXPECT_FALSE(box.exists(kTemp));
}

// The device's facts as the edge cases give them; each row's passwords from the known answers.
TEST(KeyedFirstBoot, StoresHashesOfTheKeyedPasswords) {
    const std::string digits300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += static_cast<char>('0' + i % 10);
        return s;
    }();
    const struct {
        const char *what;
        std::function<void(Sandbox &)> device;
        const char *root, *admin;
    } rows[] = {
        {"the factory's device", [](Sandbox &) {}, kKeyedRoot, kKeyedAdmin},
        {"CR LF line ends and a key without a line feed",
         [](Sandbox &b) {
             b.write("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\r\n");
             b.write("/tmp/sysinfo/model", "RT-2400\r\n");
             give_key(b, kDeviceKey);
         },
         kKeyedRoot, kKeyedAdmin},
        {"a model of 300 bytes without a line end: its first 255 count",
         [&](Sandbox &b) { b.write("/tmp/sysinfo/model", digits300); }, "1k1PPzwGWsa5SJjj",
         "iFzTDgob9pKP9BOB"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox box;
        provision(box);
        give_key(box);
        row.device(box);
        RunResult r = run_program_at(kKeyedProgram, box);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.log.empty()) << r.log[0].raw;
        const std::string shadow = box.read("/etc/shadow");
        const std::string root = password_field(shadow, "root");
        const std::string admin = password_field(shadow, "admin");
        EXPECT_TRUE(is_hash_of(root, row.root)) << root;
        EXPECT_TRUE(is_hash_of(admin, row.admin)) << admin;
        EXPECT_FALSE(is_hash_of(root, kRootPassword)) << "the unkeyed password";
        EXPECT_EQ(shadow, with_field(with_field(kShadow, "root", root), "admin", admin));
        EXPECT_TRUE(box.exists(kMarker));
        EXPECT_FALSE(box.exists(kTemp));
    }
}

TEST(KeyedFirstBoot, UserNameOf63Characters) {
    const std::string name(63, 'r');
    Sandbox box;
    provision(box);
    box.write("/etc/passwd", name + ":x:0:0::/root:/bin/ash\nadmin:x:100:100::/:/bin/ash\n");
    box.write("/etc/shadow", name + ":!:0:0:::::\nadmin:!:0:0:::::\n", 0640);
    give_key(box);
    RunResult r = run_program_at(kKeyedProgram, box);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_hash_of(password_field(box.read("/etc/shadow"), name), "LRAD8xcvkpawBwdO"));
    EXPECT_TRUE(is_hash_of(password_field(box.read("/etc/shadow"), "admin"), kKeyedAdmin));
}

// Each refusal is one message, exit 1, and a device as the firmware shipped it: no fallback to
// the unkeyed passwords, which anyone with the MAC and model computes.
TEST(KeyedFirstBoot, KeyFilesThatAreRefused) {
    const struct {
        const char *what;
        std::function<void(Sandbox &)> plant;
        const char *message;
    } rows[] = {
        {"no key", [](Sandbox &) {}, "failed to read device key"},
        {"a directory", [](Sandbox &b) { b.mkdir(kKeyPath, 0700); }, "failed to read device key"},
        {"a FIFO", [](Sandbox &b) { ASSERT_EQ(::mkfifo(b.host(kKeyPath).c_str(), 0600), 0); },
         "failed to read device key"},
        {"a link to a FIFO",
         [](Sandbox &b) {
             ASSERT_EQ(::mkfifo(b.host("/tmp/fifo").c_str(), 0600), 0);
             ASSERT_EQ(::symlink("/tmp/fifo", b.host(kKeyPath).c_str()), 0);
         },
         "failed to read device key"},
        {"readable by the group", [](Sandbox &b) { give_key(b, kDeviceKey, 0640); },
         "device key is open to other accounts"},
        {"readable by everyone", [](Sandbox &b) { give_key(b, kDeviceKey, 0644); },
         "device key is open to other accounts"},
        {"owned by the web account",
         [](Sandbox &b) {
             give_key(b);
             ASSERT_EQ(::chown(b.host(kKeyPath).c_str(), 100, 100), 0);
         },
         "device key is not owned by root"},
        {"63 digits", [](Sandbox &b) { give_key(b, kDeviceKey.substr(1)); },
         "device key is not 64 lower-case hex digits"},
        {"upper case", [](Sandbox &b) { give_key(b, "D19CC324" + kDeviceKey.substr(8)); },
         "device key is not 64 lower-case hex digits"},
        {"erased factory data", [](Sandbox &b) { give_key(b, std::string(65, '\xff')); },
         "device key is not 64 lower-case hex digits"},
        {"empty", [](Sandbox &b) { give_key(b, ""); },
         "device key is not 64 lower-case hex digits"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox box;
        provision(box);
        row.plant(box);
        // A writer stands ready at a FIFO: a program that waited would be seen waiting.
        pid_t writer = start_host({"sh", "-c", "sleep 20; echo \"$1\" > \"$2\"", "sh", kDeviceKey,
                                   box.host("/tmp/fifo")});
        const auto start = std::chrono::steady_clock::now();
        RunResult r = run_program_at(
            kKeyedProgram, box,
            RunOptions{.strace = {"-y", "-o", "/tmp/zu.strace", "-e", "trace=%file,%desc"}});
        const auto took = std::chrono::steady_clock::now() - start;
        stop_host(writer);
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 1);
        expect_one_message(r, row.message);
        // Refused before "/etc/shadow" is even opened.
        EXPECT_EQ(box.read("/tmp/zu.strace").find("/etc/shadow"), std::string::npos);
        expect_untouched(box);
    }
}

TEST(KeyedFirstBoot, UpgradeBootNeedsNoKey) {
    Sandbox box;
    provision(box);
    box.write("/sysupgrade.tgz", "an upgrade's saved configuration");
    RunResult r = run_program_at(kKeyedProgram, box);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.log.empty()) << r.log[0].raw;
    EXPECT_EQ(box.read("/etc/shadow"), kShadow);
    EXPECT_TRUE(box.exists(kMarker));
}

// The default build knows no key: a key file on the device changes nothing.
TEST(KeyedFirstBoot, TheDefaultBuildIgnoresAKey) {
    Sandbox box;
    provision(box);
    give_key(box);
    ASSERT_EQ(run_program(box).status, 0);
    expect_provisioned(box.read("/etc/shadow"));
}

}  // namespace
}  // namespace fb_test

// Labels for a production batch: the passwords a device sets at first boot, line by line, and with
// the factory's master key each device's own key beside its keyed passwords.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace fb_test {
namespace {

// The tool's exit status and what it wrote to standard output and standard error.
struct LabelRun {
    int status;
    std::string out;
    std::string err;
};

// A path as one word of a shell command.
std::string shell_word(const std::string &path) {
    // Single quotes keep blanks and commas in a path together as one word for the shell.
    std::string word = "'";
    word += path;
    word += "'";
    return word;
}

// Runs the label tool on the host (it touches no system file) with `input` as standard input.
LabelRun label(Sandbox &box, const std::string &input, const std::string &args) {
    // Input and both outputs go through files under the sandbox's /label, which the host shell
    // reaches by their host paths, so the two output streams stay apart.
    box.write("/label/in", input);
    std::string dir = box.host("/label");
    int status = zu_test::host_shell(shell_word(FACTORY_LABEL_PATH) + " " + args + " < " +
                                     shell_word(dir + "/in") + " > " + shell_word(dir + "/out") +
                                     " 2> " + shell_word(dir + "/err"));
    return {status, box.read("/label/out"), box.read("/label/err")};
}

TEST(FactoryLabel, BatchLinesCarryTheDevicePasswords) {
    Sandbox box;
    // The same device three times: the tool gives the same line whatever line end each input line
    // has, even none.
    LabelRun r = label(box,
                       "aa:bb:cc:dd:ee:ff,RT-2400\n"
                       "aa:bb:cc:dd:ee:ff,RT-2400\r\n"  // a spreadsheet's line end
                       "aa:bb:cc:dd:ee:ff,RT-2400",     // and none at the end
                       "--batch root admin");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each output line is the input line, then a comma, a user name, a blank and that user's
    // password for each name given.
    const std::string line = std::string("aa:bb:cc:dd:ee:ff,RT-2400,root ") + kRootPassword +
                             ",admin " + kAdminPassword + "\n";
    EXPECT_EQ(r.out, line + line + line);

    // Empty input labels nothing and is no error.
    LabelRun empty = label(box, "", "--batch root");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}

// The label of a device that really booted verifies against what it stored, for a model the
// device reads with a comma and blanks in it.
TEST(FactoryLabel, BatchAgreesWithAProvisionedDevice) {
    Sandbox box;
    // The device boots with its own MAC and model lines before its shadow is read.
    provision(box);
    box.write("/sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    box.write("/tmp/sysinfo/model", "ZU Router, rev 2 \n");
    ASSERT_EQ(run_program(box).status, 0);
    std::string shadow = box.read("/etc/shadow");

    // The tool splits at the first comma only, and the prefix keeps the model's trailing blank as
    // well.
    LabelRun r = label(box, "00:1a:2b:3c:4d:5e,ZU Router, rev 2 \n", "--batch root admin");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = "00:1a:2b:3c:4d:5e,ZU Router, rev 2 ,root ";
    // The prefix, a 16-character root password, ",admin " (7 characters), a 16-character admin
    // password and the line feed.
    ASSERT_EQ(r.out.size(), prefix.size() + 16 + 7 + 16 + 1) << r.out;
    ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.out.substr(prefix.size() + 16, 7), ",admin ");
    std::string root = r.out.substr(prefix.size(), 16);
    std::string admin = r.out.substr(prefix.size() + 16 + 7, 16);
    // Another MAC and model give a different password from the RT-2400 one.
    EXPECT_NE(root, kRootPassword);
    // The printed passwords must verify against the hashes the device stored.
    EXPECT_TRUE(is_hash_of(password_field(shadow, "root"), root.c_str()));
    EXPECT_TRUE(is_hash_of(password_field(shadow, "admin"), admin.c_str()));
}

// Every malformed line is named by its number; the good ones around it are still labelled.
TEST(FactoryLabel, MalformedLinesAreReportedAndTheRestLabelled) {
    Sandbox box;
    const std::string good = "aa:bb:cc:dd:ee:ff,RT-2400";
    const std::string input = good + "\n" +                                             // 1
                              "aa:bb:cc:dd:ee:ff\n" +                                   // 2
                              "\n" +                                                    // 3
                              "AA:BB:CC:DD:EE:FF,RT-2400\n" +                           // 4
                              "aabbccddeeff,RT-2400\n" +                                // 5
                              "aa:bb:cc:dd:ee:ff,\n" +                                  // 6
                              "aa:bb:cc:dd:ee:ff," + std::string(256, 'm') + "\n" +     // 7
                              "aa:bb:cc:dd:ee:ff,RT\r2400\n" +                          // 8
                              "aa:bb:cc:dd:ee:ff," + std::string(100000, 'x') + "\n" +  // 9
                              good + "\n";                                              // 10
    LabelRun r = label(box, input, "--batch root");
    EXPECT_EQ(r.status, 1);
    const std::string line = good + ",root " + kRootPassword + "\n";
    EXPECT_EQ(r.out, line + line);
    EXPECT_EQ(r.err,
              "zu-factory-label: line 2: no comma between MAC and model\n"
              "zu-factory-label: line 3: empty line\n"
              "zu-factory-label: line 4: the MAC is not six lower-case hex pairs joined by colons,"
              " as the device holds it\n"
              "zu-factory-label: line 5: the MAC is not six lower-case hex pairs joined by colons,"
              " as the device holds it\n"
              "zu-factory-label: line 6: empty model\n"
              "zu-factory-label: line 7: the model is longer than the 255 characters the device "
              "reads\n"
              "zu-factory-label: line 8: the model holds a NUL or carriage return, which ends the "
              "device's line\n"
              "zu-factory-label: line 9: too long to be a MAC and a model\n");
}

TEST(FactoryLabel, BatchRefusesUserNamesTheDeviceCannotHave) {
    Sandbox box;
    // No name, an empty name, a comma, a blank and 64 characters are each refused with status 2
    // and no output, though the input line is good.
    for (const std::string &args :
         {std::string("--batch"), std::string("--batch root ''"), std::string("--batch 'a,b'"),
          std::string("--batch 'a b'"), "--batch " + std::string(64, 'u')}) {
        SCOPED_TRACE(args);
        LabelRun r = label(box, "aa:bb:cc:dd:ee:ff,RT-2400\n", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // One character less, 63, is accepted.
    LabelRun longest = label(box, "aa:bb:cc:dd:ee:ff,RT-2400\n", "--batch " + std::string(63, 'u'));
    EXPECT_EQ(longest.status, 0) << longest.err;
}

TEST(FactoryLabel, OutputThatCannotBeWrittenIsAnError) {
    Sandbox box;
    // /dev/full fails every write, so the status must show that the labels never reached the
    // output.
    int status =
        zu_test::host_shell("echo aa:bb:cc:dd:ee:ff,RT-2400 | '" + std::string(FACTORY_LABEL_PATH) +
                            "' --batch root > /dev/full 2> /dev/null");
    EXPECT_EQ(status, 2);
}

// Keyed answers worked out with Python's hmac and hashlib from the written rule, for model RT-2400.
const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKey025a = "25ad5dc2c2c9912d87612e6de3f61a53d8b0f892a9963b3a383ccd57902ff850";
const std::string kKeyAabb = "d19cc324fb445e6ba65513ded421b8c5280012266b1b07019a6ecbfa7ba05631";
// For the same MAC and model, the keyed passwords differ from kRootPassword and kAdminPassword,
// which the unkeyed batch labels carry.
const std::string kKeyedRootAabb = "CZDIPlFiAt52Jm5u";
const std::string kKeyedAdminAabb = "p1iTinC3G5B3hzyt";

// The master key file as the factory keeps it, owned by whoever runs the tests; its host path.
std::string write_master_key(Sandbox &box, const std::string &hex = kMasterHex) {
    // Mode 0600, since a key open to group or others is refused.
    box.write("/label/master.key", hex + "\n", 0600);
    return box.host("/label/master.key");
}

// A device's MAC and model files; their host paths, quoted for the shell.
std::string write_device(Sandbox &box, const std::string &mac, const std::string &model) {
    // Each file ends in a line feed, like the device's own files; the two quoted paths are the
    // positional arguments of the one-device forms.
    box.write("/label/mac", mac + "\n");
    box.write("/label/model", model + "\n");
    return shell_word(box.host("/label/mac")) + " " + shell_word(box.host("/label/model"));
}

TEST(FactoryLabel, KeyedLabelOfOneDevice) {
    // The second row changes only the master key, and with it the device key and both passwords.
    const struct {
        std::string master, mac, out;
    } rows[] = {
        {kMasterHex, "02:5a:75:c0:ff:ee",
         "device-key " + kKey025a + "\nroot 9j9OLSszMeRTOtNB\nadmin 6QSBz7DJV3i3jlKE\n"},
        {std::string(64, 'f'), "02:5a:75:c0:ff:ee",
         "device-key 23287c8513077264e8bf629c6a4d0a4d9dd10a86122e1f574cec194985df9ba7\n"
         "root cpET3ARU4uTcM6nc\nadmin ldZRHVyWEuI5kDwS\n"},
        {kMasterHex, "aa:bb:cc:dd:ee:ff",
         "device-key " + kKeyAabb + "\nroot " + kKeyedRootAabb + "\nadmin " + kKeyedAdminAabb +
             "\n"},
    };
    // A fresh sandbox for each row, so no key or device file is left over from the row before.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.master + " " + row.mac);
        Sandbox box;
        std::string master = write_master_key(box, row.master);
        std::string files = write_device(box, row.mac, "RT-2400");
        LabelRun r =
            label(box, "", "--master-key " + shell_word(master) + " " + files + " root admin");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, row.out);
    }
}

// Each device's line carries its own key, whatever came before it.
TEST(FactoryLabel, KeyedBatchLines) {
    Sandbox box;
    std::string master = write_master_key(box);
    LabelRun r = label(box,
                       "02:5a:75:c0:ff:ee,RT-2400\n"
                       "aa:bb:cc:dd:ee:ff,RT-2400\r\n"
                       "aa:bb:cc:dd:ee:ff\n"
                       "02:5a:75:c0:ff:ee,RT-2400",
                       "--master-key " + shell_word(master) + " --batch root admin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zu-factory-label: line 3: no comma between MAC and model\n");
    const std::string first = "02:5a:75:c0:ff:ee,RT-2400,device-key " + kKey025a +
                              ",root 9j9OLSszMeRTOtNB,admin 6QSBz7DJV3i3jlKE\n";
    EXPECT_EQ(r.out, first + "aa:bb:cc:dd:ee:ff,RT-2400,device-key " + kKeyAabb + ",root " +
                         kKeyedRootAabb + ",admin " + kKeyedAdminAabb + "\n" + first);
}

// --verify with the master key checks the keyed passwords: a device that stored the unkeyed ones
// fails.
TEST(FactoryLabel, KeyedVerify) {
    // A fixed salt of sixteen characters makes the stored hashes repeatable.
    const std::string salt = "$6$0123456789abcdef$";
    auto hash = [&](const std::string &password) {
        return std::string(::crypt(password.c_str(), salt.c_str()));
    };
    const struct {
        std::string root, admin;  // the passwords whose hashes the shadow file holds
        int status;
        std::string verdict;
    } rows[] = {
        {kKeyedRootAabb, kKeyedAdminAabb, 0, "stored hash verifies"},
        {kRootPassword, kAdminPassword, 1, "stored hash does NOT verify"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.root);
        Sandbox box;
        std::string master = write_master_key(box);
        std::string files = write_device(box, "aa:bb:cc:dd:ee:ff", "RT-2400");
        // kShadow with the root and admin fields set to hashes of the row's passwords.
        box.write("/label/shadow", with_field(with_field(kShadow, "root", hash(row.root)), "admin",
                                              hash(row.admin)));
        LabelRun r = label(box, "",
                           "--master-key " + shell_word(master) + " --verify " +
                               shell_word(box.host("/label/shadow")) + " " + files + " root admin");
        // Either way the output names the keyed passwords; a failed check shows in the status and
        // the verdict, never on standard error.
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "device-key " + kKeyAabb + "\nroot " + kKeyedRootAabb + ": " +
                             row.verdict + "\nadmin " + kKeyedAdminAabb + ": " + row.verdict +
                             "\n");
    }
}

#ifdef KEYED_FIRSTBOOT_PASSWORD_PATH
// The factory's flow: the printed key goes into the device's factory data, the device sets the
// keyed passwords at first boot, and the label verifies against what it stored.
TEST(FactoryLabel, KeyedLabelAgreesWithAKeyedDevice) {
    // Skipped unless the tests run as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the device's key file must belong to root";
    Sandbox box;
    provision(box);
    box.write("/sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    std::string master = write_master_key(box);
    std::string device = shell_word(box.host("/sys/class/net/eth0/address")) + " " +
                         shell_word(box.host("/tmp/sysinfo/model"));
    LabelRun r =
        label(box, "", "--master-key " + shell_word(master) + " " + device + " root admin");
    ASSERT_EQ(r.status, 0) << r.err;
    // The key the label prints for this MAC and the provisioned model; it goes into the device's
    // factory data next.
    const std::string key = "387a71f62e8db985760c09fc1086d9b12f99b641404417c473b6f1177b7e8f63";
    ASSERT_EQ(r.out, "device-key " + key + "\nroot JKpWu0LLDvOK4oXy\nadmin XFXwZJHrbY9WlnhJ\n");

    // Mode 0600, like the factory's own key; the keyed provisioner then boots with it and stores
    // its passwords' hashes.
    box.write("/tmp/sysinfo/password-key", key + "\n", 0600);
    ASSERT_EQ(run_program_at(KEYED_FIRSTBOOT_PASSWORD_PATH, box).status, 0);
    // Verify against the shadow the keyed device has just written.
    LabelRun v = label(box, "",
                       "--master-key " + shell_word(master) + " --verify " +
                           shell_word(box.host("/etc/shadow")) + " " + device + " root admin");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out, "device-key " + key +
                         "\nroot JKpWu0LLDvOK4oXy: stored hash verifies\n"
                         "admin XFXwZJHrbY9WlnhJ: stored hash verifies\n");
}
#endif

// A refused master key ends every form before it prints anything.
TEST(FactoryLabel, MasterKeyRefusals) {
    // How the master key path is set up: a file, nothing, a directory, a FIFO, or a file given to
    // another user.
    enum class Kind { kFile, kMissing, kFolder, kFifo, kOtherOwner };
    const std::string hex = kMasterHex;
    // Mode 0602 is refused for the others' write bit alone; 63 digits, and a carriage return
    // before the line feed, are refused for their content, the latter even at mode 0400.
    const struct {
        Kind kind;
        std::string content;
        mode_t mode;
        std::string reason;
    } rows[] = {
        {Kind::kMissing, "", 0600, "No such file or directory"},
        {Kind::kFolder, "", 0700, "not a regular file"},
        {Kind::kFifo, "", 0600, "not a regular file"},
        {Kind::kOtherOwner, hex, 0600, "not owned by the user running zu-factory-label"},
        {Kind::kFile, hex, 0640, "open to group or others, who must have no permissions on it"},
        {Kind::kFile, hex, 0602, "open to group or others, who must have no permissions on it"},
        {Kind::kFile, hex.substr(1), 0600,
         "not 64 lower-case hex digits and an optional line feed"},
        {Kind::kFile, hex + "\r\n", 0400, "not 64 lower-case hex digits and an optional line feed"},
    };
    for (const auto &row : rows) {
        // The content size tells apart the rows that share a reason.
        SCOPED_TRACE(row.reason + " " + std::to_string(row.content.size()));
        Sandbox box;
        std::string files = write_device(box, "02:5a:75:c0:ff:ee", "RT-2400");
        box.write("/label/shadow", kShadow);
        const std::string key = box.host("/label/master.key");
        if (row.kind == Kind::kFile || row.kind == Kind::kOtherOwner)
            box.write("/label/master.key", row.content, row.mode);
        if (row.kind == Kind::kFolder)
            box.mkdir("/label/master.key", row.mode);
        if (row.kind == Kind::kFifo) {
            ASSERT_EQ(::mkfifo(key.c_str(), row.mode), 0);
        }
        // chown to another user fails unless the tests run as root, and then the row is skipped.
        if (row.kind == Kind::kOtherOwner && ::chown(key.c_str(), ::geteuid() + 1, -1) != 0)
            continue;  // only root can give a file away
        // The one-device, verify and batch forms must each stop with status 2 and print nothing;
        // only the batch form reads the input line.
        for (const std::string &form :
             {files + " root",
              "--verify " + shell_word(box.host("/label/shadow")) + " " + files + " root",
              std::string("--batch root")}) {
            SCOPED_TRACE(form);
            LabelRun r = label(box, "02:5a:75:c0:ff:ee,RT-2400\n",
                               "--master-key " + shell_word(key) + " " + form);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zu-factory-label: master key " + key + ": " + row.reason + "\n");
        }
    }
}

// The master key belongs to whoever labels at the factory, not to root.
TEST(FactoryLabel, MasterKeyOfTheUserRunningTheTool) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the key to another account needs root";
    // An ordinary account that runs the tool; root gives it the key below.
    const uid_t clerk = 1000;
    Sandbox box;
    box.write("/label/mac", "02:5a:75:c0:ff:ee\n");
    box.write("/label/model", "RT-2400\n");
    box.write("/label/master.key", kMasterHex + "\n", 0600);
    const std::vector<std::string> argv = {FACTORY_LABEL_PATH, "--master-key", "/label/master.key",
                                           "/label/mac",       "/label/model", "root"};
    const std::string refused = "zu-factory-label: master key /label/master.key: ";

    // As the clerk, the root-owned 0600 key cannot be opened, so the reason given is the open's
    // error.
    RunResult roots = box.run(argv, RunOptions{.uid = clerk});
    EXPECT_EQ(roots.status, 2);
    EXPECT_EQ(roots.out, "");
    EXPECT_EQ(roots.err, refused + "Permission denied\n");

    // Once the clerk owns the key, the same command labels the device.
    ASSERT_EQ(::chown(box.host("/label/master.key").c_str(), clerk, clerk), 0);
    RunResult own = box.run(argv, RunOptions{.uid = clerk});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "device-key " + kKey025a + "\nroot 9j9OLSszMeRTOtNB\n");

    // Run as root, the clerk's key is refused for its owner, although root could read it.
    RunResult by_root = box.run(argv);
    EXPECT_EQ(by_root.status, 2);
    EXPECT_EQ(by_root.out, "");
    EXPECT_EQ(by_root.err, refused + "not owned by the user running zu-factory-label\n");
}

// The key written into a device is for good: a MAC the device would never read gets none.
TEST(FactoryLabel, KeyedLabelRefusesAMacTheDeviceCannotHold) {
    Sandbox box;
    std::string master = write_master_key(box);
    std::string files = write_device(box, "AA:BB:CC:DD:EE:FF", "RT-2400");
    // An upper-case MAC gets status 2 and no key, and the message names the MAC file's host path.
    LabelRun r = label(box, "", "--master-key " + shell_word(master) + " " + files + " root");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zu-factory-label: " + box.host("/label/mac") +
                  ": the MAC is not six lower-case hex pairs joined by colons, as the device "
                  "holds it\n");
}

// Inside the sandbox, whose /dev/log is the test's: a name too long for the device is refused
// before any derivation could log about it.
TEST(FactoryLabel, OneDeviceRefusesUserNamesTheDeviceCannotHave) {
    Sandbox box;
    box.write("/label/mac", "aa:bb:cc:dd:ee:ff\n");
    box.write("/label/model", "RT-2400\n");
    box.write("/label/shadow", kShadow);
    box.write("/label/master.key", kMasterHex + "\n", 0600);
    // 400 characters, far beyond the 63 a batch accepts.
    const std::string user(400, 'u');
    const std::vector<std::string> forms[] = {
        {},
        {"--verify", "/label/shadow"},
        {"--master-key", "/label/master.key"},
    };
    // The plain, verify and master-key forms each refuse the name with status 2 and no output.
    for (const auto &form : forms) {
        SCOPED_TRACE(form.empty() ? "plain" : form[0]);
        std::vector<std::string> argv = {FACTORY_LABEL_PATH};
        argv.insert(argv.end(), form.begin(), form.end());
        argv.insert(argv.end(), {"/label/mac", "/label/model", "root", user});
        RunResult r = box.run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zu-factory-label: \"" + user + "\" is not a user name of the device\n");
        // The streamed text is evaluated only when the expectation fails, and then log holds at
        // least one entry.
        EXPECT_TRUE(r.log.empty()) << r.log[0].raw;
    }
}

}  // namespace
}  // namespace fb_test

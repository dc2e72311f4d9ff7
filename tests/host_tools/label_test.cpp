// zu-factory-label's pieces: the device's rules for a label's inputs, a batch line in and a label
// line out, and the check of stored hashes. The passwords, device key and hash are answers worked
// out once outside this code (the first with the written derivation, the key with Python's hmac,
// the hash being the published SHA-512 crypt example).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "label_batch.hpp"
#include "label_rules.hpp"
#include "label_verify.hpp"
#include "support/sandbox.hpp"

namespace {

using zu_test::Sandbox;

// The expected refusal for a bad MAC, shared by the line-parsing table (through c_str) and the
// batch's error text; being a namespace-scope string, its c_str pointer stays valid while the
// tables are used.
const std::string kMacProblem =
    "the MAC is not six lower-case hex pairs joined by colons, as the device holds it";

// User names are accepted up to 63 bytes, including non-ASCII UTF-8 bytes, and refused when empty,
// at 64 bytes, or holding a blank, comma, colon, tab or DEL.
TEST(LabelRules, UserNamesAndMacsAsTheDeviceHoldsThem) {
    const struct {
        std::string user;
        bool valid;
    } users[] = {
        {"root", true},
        {std::string(63, 'u'), true},
        {"\xc3\xa4rger", true},
        {"", false},
        {std::string(64, 'u'), false},
        {"a b", false},
        {"a,b", false},
        {"a:b", false},
        {"a\tb", false},
        {"a\x7f", false},
    };
    for (const auto &u : users)
        EXPECT_EQ(valid_user(u.user.c_str()), u.valid) << u.user;

    // A MAC must be exactly six lower-case hex pairs separated by colons: upper case, dashes, a
    // short last pair, a trailing colon, a non-hex letter or a misplaced colon are all refused.
    const struct {
        const char *mac;
        bool valid;
    } macs[] = {
        {"aa:bb:cc:dd:ee:ff", true},  {"00:1a:2b:3c:4d:5e", true},  {"AA:BB:CC:DD:EE:FF", false},
        {"aa-bb-cc-dd-ee-ff", false}, {"aa:bb:cc:dd:ee:f", false},  {"aa:bb:cc:dd:ee:ff:", false},
        {"aa:bb:cc:dd:ee:fg", false}, {"aab:b:cc:dd:ee:ff", false}, {"", false},
    };
    for (const auto &m : macs)
        EXPECT_EQ(valid_mac(m.mac), m.valid) << m.mac;
}

TEST(LabelRules, BatchLineParsedOrRefused) {
    // 255 model characters are the most accepted; the row with one more "m" is refused.
    const std::string model_255(255, 'm');
    // The last row's line is built with an explicit length of 25 (18 for the MAC and comma, 2 for
    // "RT", 1 NUL, 4 for "2400") so the NUL stays inside the string.
    const struct {
        std::string line;
        const char *problem;  // null: parsed
        std::string mac, model;
    } rows[] = {
        {"aa:bb:cc:dd:ee:ff,RT-2400", nullptr, "aa:bb:cc:dd:ee:ff", "RT-2400"},
        {"aa:bb:cc:dd:ee:ff,ZU Router, rev 2 ", nullptr, "aa:bb:cc:dd:ee:ff", "ZU Router, rev 2 "},
        {"aa:bb:cc:dd:ee:ff," + model_255, nullptr, "aa:bb:cc:dd:ee:ff", model_255},
        {"aa:bb:cc:dd:ee:ff," + model_255 + "m",
         "the model is longer than the 255 characters the device reads"},
        {"", "empty line"},
        {"aa:bb:cc:dd:ee:ff", "no comma between MAC and model"},
        {"AA:BB:CC:DD:EE:FF,RT-2400", kMacProblem.c_str()},
        {" aa:bb:cc:dd:ee:ff,RT-2400", kMacProblem.c_str()},
        {"aa:bb:cc:dd:ee:ff,", "empty model"},
        {"aa:bb:cc:dd:ee:ff,RT\r2400",
         "the model holds a NUL or carriage return, which ends the device's line"},
        {std::string("aa:bb:cc:dd:ee:ff,RT\0"
                     "2400",
                     25),
         "the model holds a NUL or carriage return, which ends the device's line"},
    };
    // Unparsed rows leave mac and model unset in the table, so those fields are compared only when
    // the line is expected to parse.
    for (const auto &row : rows) {
        std::string_view mac, model;
        const char *problem = line_problem(row.line, &mac, &model);
        if (row.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << row.line << ": " << problem;
            EXPECT_EQ(mac, row.mac);
            EXPECT_EQ(model, row.model);
        } else {
            // EXPECT_STREQ compares the text, so a problem string that holds the same words at
            // another address still matches.
            EXPECT_STREQ(problem, row.problem) << row.line;
        }
    }
}

// The child's exit status, or -1 when it did not exit normally, and the full text it wrote to
// standard output and error.
struct BatchRun {
    int status;
    std::string out, err;
};

// label_batch in a child of its own, as the tool's main runs it: standard input from a file,
// standard output and error into files.
BatchRun run_batch(Sandbox &box, const std::string &input, const char *master,
                   std::vector<std::string> users) {
    // The input file is written before the fork, so the child opens it complete.
    box.write("/batch/in", input);
    // The pointers refer to the characters of users, which is taken by value so data() is
    // writable; no null entry is added, because label_batch is given the count.
    std::vector<char *> argv;
    for (std::string &user : users)
        argv.push_back(user.data());
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(box.host("/batch/in").c_str(), O_RDONLY);
        int out = ::open(box.host("/batch/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(box.host("/batch/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 99 marks a failed redirection, distinct from the statuses label_batch returns in
        // these tests (0, 1 and 2).
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(99);
        ::_exit(label_batch(master, argv.data(), static_cast<int>(argv.size())));
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    // Both files are read only after waitpid, when the child has finished writing them.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, box.read("/batch/out"),
            box.read("/batch/err")};
}

// A label line is the MAC, the model, then one "user password" pair per user name, in the order
// the names were given.
TEST(LabelBatch, LinesInLabelsOut) {
    Sandbox box;
    // A spreadsheet's line end is taken off; a bad line is named and the rest still labelled.
    BatchRun r = run_batch(box,
                           "aa:bb:cc:dd:ee:ff,RT-2400\r\n"
                           "AA:BB:CC:DD:EE:FF,RT-2400\n"
                           "aa:bb:cc:dd:ee:ff,RT-2400",
                           nullptr, {"root", "admin"});
    // Status 1 because one line was refused, even though the other two were labelled.
    EXPECT_EQ(r.status, 1);
    const std::string label =
        "aa:bb:cc:dd:ee:ff,RT-2400,root Q91KX3qIkFdZ0K0W,admin I5J9Z7f8R70gM2mq\n";
    // Lines one and three hold the same MAC and model, so with no key they give the same
    // passwords.
    EXPECT_EQ(r.out, label + label);
    EXPECT_EQ(r.err, "zu-factory-label: line 2: " + kMacProblem + "\n");

    // Keyed: the device's key first, then the passwords under it.
    const std::string master = box.host("/batch/master");
    // The key file holds 64 hex digits and a newline.
    box.write("/batch/master", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n",
              0600);
    ASSERT_EQ(::chmod(master.c_str(), 0600), 0);
    BatchRun keyed = run_batch(box, "aa:bb:cc:dd:ee:ff,RT-2400\n", master.c_str(), {"root"});
    EXPECT_EQ(keyed.status, 0) << keyed.err;
    // With a key, a "device-key" field of 64 hex digits comes before the passwords, and root's
    // password differs from the unkeyed run for the same MAC.
    EXPECT_EQ(keyed.out,
              "aa:bb:cc:dd:ee:ff,RT-2400,device-key "
              "d19cc324fb445e6ba65513ded421b8c5280012266b1b07019a6ecbfa7ba05631,root "
              "CZDIPlFiAt52Jm5u\n");
    EXPECT_EQ(keyed.err, "");

    // A bad user name gives status 2 and no label at all, not even for the valid line, so names
    // are checked before any input is labelled.
    BatchRun bad_user = run_batch(box, "aa:bb:cc:dd:ee:ff,RT-2400\n", nullptr, {"root", "a:b"});
    EXPECT_EQ(bad_user.status, 2);
    EXPECT_EQ(bad_user.out, "");
    EXPECT_EQ(bad_user.err, "zu-factory-label: \"a:b\" is not a user name of the device\n");
}

// Three stored entries: a SHA-512 crypt hash, an MD5 crypt hash and a locked account marked with
// "!".
TEST(LabelVerify, StoredHashesAgainstPasswords) {
    const std::string shadow =
        "root:$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbY"
        "EdFCoEOfaS35inz1:19000:0:99999:7:::\n"
        "md5:$1$saltstri$YMyguxXMBpd2TEZ.vS/3q1:19000:0:99999:7:::\n"
        "locked:!:19000:0:99999:7:::\n";
    const struct {
        const char *user;
        const char *password;
        int result;
    } rows[] = {
        {"root", "Hello world!", 0}, {"root", "Hello world", -1}, {"roo", "Hello world!", -1},
        {"md5", "Hello world!", -1}, {"locked", "", -1},          {"nobody", "", -1},
    };
    // Only the exact user with the exact password returns 0: a missing "!", the name prefix "roo",
    // the $1$ entry, the locked account and an absent user all return -1.
    for (const auto &row : rows)
        EXPECT_EQ(verify_stored_hash(shadow, row.user, row.password), row.result)
            << row.user << " " << row.password;

    // The whole file is read, up to a byte less than the limit.
    Sandbox box;
    // kMaxShadowSize - 1 bytes are read back whole; kMaxShadowSize bytes and a missing file both
    // give a null pointer.
    box.write("/largest", std::string(kMaxShadowSize - 1, 's'));
    box.write("/too-large", std::string(kMaxShadowSize, 's'));
    std::size_t length = 0;
    // The returned buffer belongs to the caller and is released with std::free; its length comes
    // back through the last argument.
    char *largest = read_shadow_copy(box.host("/largest").c_str(), &length);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(std::string(largest, length), std::string(kMaxShadowSize - 1, 's'));
    std::free(largest);
    EXPECT_EQ(read_shadow_copy(box.host("/too-large").c_str(), &length), nullptr);
    EXPECT_EQ(read_shadow_copy(box.host("/missing").c_str(), &length), nullptr);
}

}  // namespace

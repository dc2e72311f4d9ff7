// The judge of what a boot left, which the sandboxed crash tests and the emulated router's power
// cuts both rely on: each promise broken alone, and the kinds of the sound states.
#include "device_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fb_test::Found;

// Three lines, with daemon's between the two accounts' lines, so a change outside them can be made
// and caught; "!" is the field each account shipped with.
const std::string kShipped =
    "root:!:19000:0:99999:7:::\n"
    "daemon:*:0:0:99999:7:::\n"
    "admin:!:19000:0:99999:7:::\n";
// SHA-512 crypt of the two passwords, worked out by openssl passwd -6, not by this tree.
const char *const kRootPassword = "Q96VP1zDcXqY1K6Y";
const char *const kAdminPassword = "I5G9M1b4D83lI4oj";
// Each salt has sixteen characters from the crypt alphabet, so is_hash_of's form check passes and
// only verification decides.
const std::string kRootHash =
    "$6$abcdefghijklmnop$63xJkgvzbXpTzeJN.644xghBBOHzd73zo7XvyuwacfYjaHU3kOnwxgGU4i01jpjXYmHmOSTkLh"
    "S7UlnFuEJ0o0";
const std::string kAdminHash =
    "$6$ABCDEFGHIJKLMNOP$IPW/POn0VU/6I8n9rIdOUtFnFwjX//h.iMJdUJ5Mqm4J7nUR0uUHj0i/HFzktuxxvG/yvVMnO"
    "eTBVlxS8b0NW.";

// A sound state: the shipped text with the two fields put in, and owner and mode as shipped, so
// each row's own change is all that can break a promise. Passing "!" leaves a field as shipped.
Found found(const std::string &root, const std::string &admin) {
    Found f;
    f.shipped = kShipped;
    f.shipped_owner = {0640, 0, 42};
    f.shadow = true;
    f.shadow_text =
        fb_test::with_field(fb_test::with_field(kShipped, "root", root), "admin", admin);
    f.owner = f.shipped_owner;
    f.root_password = kRootPassword;
    f.admin_password = kAdminPassword;
    return f;
}

struct Row {
    const char *name;
    Found found;
    std::string kind;
    std::vector<std::string> faults;
};

// Each helper takes a copy and returns it changed, so they nest, as in
// as_upgrade(with_marker(...)).
Found with_marker(Found f) {
    f.marker = true;
    return f;
}
Found with_temp(Found f) {
    f.temp = true;
    return f;
}
Found as_upgrade(Found f) {
    f.upgrade = true;
    return f;
}

TEST(DeviceState, EachPromiseAndEachKind) {
    Found mode = found(kRootHash, "!");
    mode.owner.mode = 0644;
    Found owner = found("!", "!");
    owner.owner.gid = 0;
    Found missing = found("!", "!");
    missing.shadow = false;
    Found byte = found(kRootHash, kAdminHash);
    // Only daemon's field changes, outside both accounts' lines, so the sole fault is about other
    // bytes.
    byte.shadow_text.replace(byte.shadow_text.find("daemon:*"), 8, "daemon:!");
    Found no_admin = found("!", "!");
    // Without admin's line judge stops after that fault, so both flags stay false and the kind is
    // "untouched".
    no_admin.shadow_text = "root:!:19000:0:99999:7:::\ndaemon:*:0:0:99999:7:::\n";
    Found no_end = found(kRootHash, kAdminHash);
    // Dropping the final line feed removes a byte that the rebuilt text still has.
    no_end.shadow_text.pop_back();
    const std::string marker_alone = "the marker exists without both new lines";
    // In the row with the other account's hash, the field is well formed, but crypt with root's
    // password and that salt gives a different hash.
    const Row rows[] = {
        {"untouched", found("!", "!"), "untouched", {}},
        {"temporary file", with_temp(found("!", "!")), "temporary file present", {}},
        {"root's line", found(kRootHash, "!"), "root's line new", {}},
        {"admin's line",
         with_temp(found("!", kAdminHash)),
         "admin's line new, temporary file present",
         {}},
        {"both lines", found(kRootHash, kAdminHash), "both new, no marker", {}},
        {"done", with_marker(found(kRootHash, kAdminHash)), "done", {}},
        {"marker beside one old line",
         with_marker(found(kRootHash, "!")),
         "root's line new, marker",
         {marker_alone}},
        {"marker beside both old lines", with_marker(found("!", "!")), "marker", {marker_alone}},
        {"a field that is no hash",
         found("x", "!"),
         "root's line new",
         {"root's field is neither the old one nor its password's hash: x"}},
        {"the other account's hash",
         found(kAdminHash, "!"),
         "root's line new",
         {"root's field is neither the old one nor its password's hash: " + kAdminHash}},
        {"another byte", byte, "both new, no marker", {"other bytes of /etc/shadow changed"}},
        {"the last line end",
         no_end,
         "both new, no marker",
         {"other bytes of /etc/shadow changed"}},
        {"mode", mode, "root's line new", {"/etc/shadow owner 0:42, mode 0644"}},
        {"group", owner, "untouched", {"/etc/shadow owner 0:0, mode 0640"}},
        {"no shadow file", missing, "untouched", {"no /etc/shadow"}},
        {"a line missing", no_admin, "untouched", {"a line is missing from /etc/shadow"}},
        {"upgrade done", as_upgrade(with_marker(found("!", "!"))), "done", {}},
        {"upgrade touching a line",
         as_upgrade(with_marker(found(kRootHash, "!"))),
         "root's line new, marker",
         {"an upgrade boot touched the passwords"}},
    };
    for (const Row &row : rows) {
        fb_test::DeviceState state = fb_test::judge(row.found);
        EXPECT_EQ(fb_test::kind_of(state), row.kind) << row.name;
        // Faults are compared as a whole vector, so they must come in the order judge adds them.
        EXPECT_EQ(state.faults, row.faults) << row.name;
    }
}

}  // namespace

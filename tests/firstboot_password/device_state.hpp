// What a boot, finished or cut short, left of the provisioner's files, and whether that keeps the
// promise that holds at every moment of a boot. One judge for the sandboxed crash tests and for
// crash_state_check, which the emulated router's power cuts are judged by.
#pragma once

#include <string>
#include <vector>

namespace fb_test {

// The password field of `user`'s first line ("" when there is none).
std::string password_field(const std::string &shadow, const std::string &user);
// `shadow` with `user`'s password field replaced by `field`.
std::string with_field(const std::string &shadow, const std::string &user,
                       const std::string &field);
// A "$6$" hash with 16 salt characters from the crypt alphabet that verifies against `password`.
bool is_hash_of(const std::string &hash, const char *password);

struct Owner {
    unsigned mode = 0, uid = 0, gid = 0;
};

// What was found on the device, beside what it shipped with.
struct Found {
    std::string shipped;  // /etc/shadow as shipped
    Owner shipped_owner;
    bool shadow = false;  // /etc/shadow is there, a regular file
    std::string shadow_text;
    Owner owner;
    bool temp = false, temp_is_shadow = false, marker = false;
    const char *root_password = "";
    const char *admin_password = "";
    bool upgrade = false;             // judged as an upgrade boot
    std::vector<std::string> faults;  // what the caller found wrong outside /etc/shadow
};

struct DeviceState {
    bool root_new = false, admin_new = false;   // the line carries a new hash
    bool temp = false, temp_is_shadow = false;  // the temporary name; a second name of the shadow
    bool marker = false;
    bool upgrade = false;             // checked as an upgrade boot
    std::vector<std::string> faults;  // each way it breaks the promise; none when sound
};

// Each account's line is as it was or carries a hash of its password, every other byte of the
// shadow file is as shipped, so are its owner, group and mode, and the marker stands only beside
// both new lines. During an upgrade only the marker may appear.
DeviceState judge(const Found &found);

// The state's kind, such as "untouched", "root's line new, temporary file present" or "done".
std::string kind_of(const DeviceState &state);

}  // namespace fb_test

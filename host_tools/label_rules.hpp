// What zu-factory-label checks and derives before it prints a label: the device's rules for user
// names, MACs and model lines, the master key, and each device's own key.
#pragma once

#include <cstddef>
#include <string_view>

#include "device_key.hpp"
#include "hmac_sha256.hpp"
#include "sha256.hpp"

constexpr const char *kProgram = "zu-factory-label";
constexpr std::size_t kMacTextLength = 17;  // "aa:bb:cc:dd:ee:ff", as the kernel writes it

// What a keyed label prints before a device's passwords, and factory scripts look for: the key the
// factory writes into the device's factory data, in the key file's form.
constexpr std::string_view kDeviceKeyTag = "device-key ";

// A user name as the device's password database would hold it, and safe in a label line.
bool valid_user(const char *user);

// Checks every user name before anything is derived; false after saying which one is wrong.
bool valid_users(char **users, int user_count);

// The kernel's form of a MAC address; any other spelling hashes to another password.
bool valid_mac(std::string_view mac);

// What is wrong with one "MAC,model" line as the device's two files would hold it; null if
// nothing.
const char *line_problem(std::string_view line, std::string_view *mac, std::string_view *model);

// Reads the master key, which only the user running the tool may own and touch, and prepares it;
// -1 after saying why it was refused. Its bytes never outlive this call.
int load_master_key(const char *path, HmacSha256Key *master);

// One device's key under the master key and that key made ready for its passwords. Secret.
struct DeviceKey {
    KeyBytes bytes;
    KeyHex hex;
    HmacSha256Key hmac;
};

// Derives the device's key from its MAC line, its key-file form and its prepared HMAC state;
// `work` is left holding secrets.
void make_device_key(const HmacSha256Key *master, Sha256Context *work, const char *mac,
                     DeviceKey *key);

#include "label_rules.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "account.hpp"
#include "device_password.hpp"
#include "secrets.hpp"

namespace {

// Why the master key file was refused.
const char *master_key_problem(KeyFileStatus status) {
    switch (status) {
        case KeyFileStatus::kOk:
            break;
        case KeyFileStatus::kUnreadable:
            return std::strerror(errno);
        case KeyFileStatus::kNotRegular:
            return "not a regular file";
        case KeyFileStatus::kWrongOwner:
            return "not owned by the user running zu-factory-label";
        case KeyFileStatus::kOpenToOthers:
            return "open to group or others, who must have no permissions on it";
        case KeyFileStatus::kMalformed:
            return "not 64 lower-case hex digits and an optional line feed";
    }
    return "cannot be read";
}

}  // namespace

// A user name as the device's password database would hold it, and safe in a label line.
bool valid_user(const char *user) {
    std::size_t length = std::strlen(user);
    if (length == 0 || length >= kUsernameSize)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(user[i]);
        if (c <= ' ' || c == ',' || c == ':' || c == 0x7f)
            return false;
    }
    return true;
}

// Checks every user name before anything is derived; false after saying which one is wrong.
bool valid_users(char **users, int user_count) {
    for (int i = 0; i < user_count; ++i) {
        if (!valid_user(users[i])) {
            std::fprintf(stderr, "%s: \"%s\" is not a user name of the device\n", kProgram,
                         users[i]);
            return false;
        }
    }
    return true;
}

// Reads the master key, which only the user running the tool may own and touch, and prepares it;
// -1 after saying why it was refused. Its bytes never outlive this call.
int load_master_key(const char *path, HmacSha256Key *master) {
    KeyBytes key;
    KeyFileStatus status = read_key_file(path, geteuid(), &key);
    if (status != KeyFileStatus::kOk) {
        std::fprintf(stderr, "%s: master key %s: %s\n", kProgram, path, master_key_problem(status));
        return -1;
    }
    hmac_sha256_key(master, key.data(), key.size());
    wipe(key.data(), key.size());
    return 0;
}

void make_device_key(const HmacSha256Key *master, Sha256Context *work, const char *mac,
                     DeviceKey *key) {
    derive_device_key(master, work, mac, &key->bytes);
    key_to_hex(key->bytes, &key->hex);
    hmac_sha256_key(&key->hmac, key->bytes.data(), key->bytes.size());
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The kernel's form of a MAC address; any other spelling hashes to another password.
bool valid_mac(std::string_view mac) {
    if (mac.size() != kMacTextLength)
        return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        bool ok = i % 3 == 2 ? mac[i] == ':' : is_lower_hex(mac[i]);
        if (!ok)
            return false;
    }
    return true;
}

// What is wrong with one "MAC,model" line as the device's two files would hold it; null if
// nothing.
const char *line_problem(std::string_view line, std::string_view *mac, std::string_view *model) {
    auto comma = line.find(',');
    if (line.empty())
        return "empty line";
    if (comma == std::string_view::npos)
        return "no comma between MAC and model";
    *mac = line.substr(0, comma);
    *model = line.substr(comma + 1);
    if (!valid_mac(*mac))
        return "the MAC is not six lower-case hex pairs joined by colons, as the device holds it";
    if (model->empty())
        return "empty model";
    if (model->size() >= kModelLineSize)
        return "the model is longer than the 255 characters the device reads";
    if (model->find('\0') != std::string_view::npos || model->find('\r') != std::string_view::npos)
        return "the model holds a NUL or carriage return, which ends the device's line";
    return nullptr;
}

/*
 * Reads the device key from its file, checking the open descriptor's type, owner and mode before
 * any byte is read, then parses 64 lower-case hex digits into the caller's key. The key is zeroed
 * on entry and again on any refusal, and the text buffer is wiped after parsing, so only a kOk
 * result leaves key bytes anywhere. derive_device_key computes a key as an HMAC over the MAC line,
 * and key_to_hex writes a key back into the file's text form.
 */
#include "device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io_loops.hpp"
#include "secrets.hpp"

namespace {

constexpr const char *kHexDigits = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Upper-case digits give -1, so a key written as "A5" is refused as kMalformed.
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The file's bytes: the digits, a line feed perhaps, and one byte more to see a longer file.
using KeyText = std::array<char, kKeyHexLength + 2>;

KeyFileStatus parse_key_text(const KeyText &text, std::size_t length, KeyBytes *key) {
    // The buffer holds 66 bytes: 64 digits pass, and so do 65 ending in a line feed. A longer file
    // fills all 66 places (kFull) and fails here.
    if (length != kKeyHexLength && !(length == kKeyHexLength + 1 && text[kKeyHexLength] == '\n'))
        return KeyFileStatus::kMalformed;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return KeyFileStatus::kMalformed;
        (*key)[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return KeyFileStatus::kOk;
}

}  // namespace

KeyFileStatus read_key_file(const char *path, uid_t owner, KeyBytes *key) {
    // Zeroing first means every early return below leaves the key zero.
    wipe(key->data(), key->size());
    // Regular files ignore O_NONBLOCK; a FIFO put in the key's place must not hold the boot.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return KeyFileStatus::kUnreadable;
    struct stat st {};
    KeyFileStatus status = KeyFileStatus::kOk;
    // The checks use the descriptor, so they apply to the same file that is then read, not to
    // whatever the path names later.
    if (fstat(fd, &st) != 0)
        status = KeyFileStatus::kUnreadable;
    else if (!S_ISREG(st.st_mode))
        status = KeyFileStatus::kNotRegular;
    else if (st.st_uid != owner)
        status = KeyFileStatus::kWrongOwner;
    else if ((st.st_mode & 077) != 0)
        status = KeyFileStatus::kOpenToOthers;
    KeyText text;
    if (status == KeyFileStatus::kOk) {
        std::size_t length = 0;
        // Both kEnd and kFull go on to parsing; the length check there refuses a file that filled
        // the buffer.
        status = read_whole(fd, text.data(), text.size(), &length) == ReadWhole::kFailed
                     ? KeyFileStatus::kUnreadable
                     : parse_key_text(text, length, key);
        wipe(text.data(), text.size());
    }
    // close can overwrite errno, which still holds the cause from fstat or read.
    int saved = errno;  // for whoever words kUnreadable
    close(fd);
    errno = saved;
    if (status != KeyFileStatus::kOk)
        wipe(key->data(), key->size());
    return status;
}

void derive_device_key(const HmacSha256Key *master, Sha256Context *work, const char *mac_line,
                       KeyBytes *device_key) {
    // A device key is the MAC itself, written in place.
    hmac_sha256(master, work, mac_line, std::strlen(mac_line), device_key);
}

void key_to_hex(const KeyBytes &key, KeyHex *hex) {
    // Each byte gives two digits, high nibble first: 0xa5 becomes "a5".
    for (std::size_t i = 0; i < key.size(); ++i) {
        (*hex)[2 * i] = kHexDigits[key[i] >> 4];
        (*hex)[2 * i + 1] = kHexDigits[key[i] & 0xf];
    }
    (*hex)[kKeyHexLength] = '\0';
}

/*
 * Derives a device's factory password from its MAC line, model line and user name. Unkeyed builds
 * hash "mac|model|username" with SHA-256, write the digest in base 62 and keep its 16 most
 * significant digits. Builds with a key file instead read the root-owned device key and hand it to
 * the keyed derivation. Every buffer that held the identifier, digest, digits or key is wiped once
 * the password is written.
 */
#include "device_password.hpp"

#include <cstdint>
#include <cstdio>

#include "base62_digits.hpp"
#include "device_paths.hpp"
#include "first_line.hpp"
#include "secrets.hpp"
#ifdef ZU_PASSWORD_KEY_FILE
#include "keyed_password.hpp"
#endif

#ifdef ZU_PASSWORD_KEY_FILE
namespace {

// The firmware's build names where the board puts the device's own key.
constexpr const char *kDeviceKeyPath = ZU_PASSWORD_KEY_FILE;

// A refused key file fails the boot: no fallback to the unkeyed derivation, whose password anyone
// with the MAC and model computes while the label says otherwise.
Failure key_failure(KeyFileStatus status) {
    // Unreadable and not-regular files both leave the switch and become kKeyUnreadable below.
    switch (status) {
        case KeyFileStatus::kOk:
            return Failure::kNone;
        case KeyFileStatus::kUnreadable:
        case KeyFileStatus::kNotRegular:
            break;
        case KeyFileStatus::kWrongOwner:
            return Failure::kKeyNotRoots;
        case KeyFileStatus::kOpenToOthers:
            return Failure::kKeyOpenToOthers;
        case KeyFileStatus::kMalformed:
            return Failure::kKeyMalformed;
    }
    return Failure::kKeyUnreadable;
}

}  // namespace
#endif

int base62_encode(const Sha256Digest &digest, Base62Text *text) {
    // The digit helpers write least significant first; the loop below reverses them into the text.
    std::array<char, kBase62TextSize> digits;  // least significant first
    std::size_t count = 0;
#if UINTPTR_MAX > 0xffffffffu
    // The limb version is chosen wherever pointers are wider than 32 bits; both give the same
    // digits.
    int result = base62_digits_by_limbs(digest, digits.data(), digits.size(), &count);
#else
    int result = base62_digits_bytewise(digest, digits.data(), digits.size(), &count);
#endif
    // The text keeps a place for its terminator.
    if (result != 0 || count == digits.size())
        return -1;
    // Reversal example: digits "cba" with count 3 become text "abc" and a terminator at place 3.
    for (std::size_t i = 0; i < count; ++i)
        (*text)[i] = digits[count - 1 - i];
    (*text)[count] = '\0';
    wipe(digits.data(), digits.size());
    return 0;
}

Failure derive_password_in(PasswordWork *work, const char *mac_line, const char *model_line,
                           const char *username, char *password) {
    // snprintf returns the length it needed, so a length of 384 or more means the identifier was
    // cut short.
    int length = std::snprintf(work->identifier.data(), work->identifier.size(), "%s|%s|%s",
                               mac_line, model_line, username);
    if (length < 0 || static_cast<std::size_t>(length) >= work->identifier.size())
        return Failure::kIdentifierTooLong;
    sha256_init(&work->ctx);
    sha256_update(&work->ctx, work->identifier.data(), static_cast<std::size_t>(length));
    sha256_final(&work->ctx, &work->digest);
    if (base62_encode(work->digest, &work->text) != 0)
        return Failure::kBase62Encode;
    // A 16-digit password needs a digest of at least 62^15; a smaller number gives fewer digits
    // and kBase62Short.
    std::size_t digits = 0;
    while (digits < kPasswordLength && work->text[digits] != '\0')
        ++digits;
    if (digits != kPasswordLength)
        return Failure::kBase62Short;
    // The password is written only after every check, which is why a failure leaves it untouched.
    for (std::size_t i = 0; i < kPasswordLength; ++i)
        password[i] = work->text[i];
    password[kPasswordLength] = '\0';
    return Failure::kNone;
}

void wipe_password_work(PasswordWork *work) {
    wipe(work->identifier.data(), work->identifier.size());
    wipe(work->text.data(), work->text.size());
    wipe(work->digest.data(), work->digest.size());
    wipe(&work->ctx, sizeof work->ctx);
}

Failure compute_device_password(const char *mac_line, const char *model_line, const char *username,
                                char *password) {
    PasswordWork work{};
    Failure result = derive_password_in(&work, mac_line, model_line, username, password);
    // Wiped on success and failure alike.
    wipe_password_work(&work);
    return result;
}

Failure derive_device_password(AccountEntry *entry) {
    std::array<char, kMacLineSize> mac;
    std::array<char, kModelLineSize> model;
    if (read_first_line(kMacPath, mac.data(), mac.size()) != 0)
        return Failure::kMacUnreadable;
    if (read_first_line(kModelPath, model.data(), model.size()) != 0)
        return Failure::kModelUnreadable;
#ifdef ZU_PASSWORD_KEY_FILE
    KeyBytes key;
    // The key must be owned by uid 0.
    Failure result = key_failure(read_key_file(kDeviceKeyPath, 0, &key));
    if (result == Failure::kNone) {
        result = compute_keyed_password(key, mac.data(), model.data(), entry->username.data(),
                                        entry->password.data());
        // Wiped whether or not the keyed derivation succeeded.
        wipe(key.data(), key.size());
    }
#else
    Failure result = compute_device_password(mac.data(), model.data(), entry->username.data(),
                                             entry->password.data());
#endif
    wipe(mac.data(), mac.size());
    wipe(model.data(), model.size());
    return result;
}

#include "device_password.hpp"

#include <cstdint>
#include <cstdio>

#include "base62_digits.hpp"
#include "first_line.hpp"
#include "report.hpp"
#ifdef ZU_PASSWORD_KEY_FILE
#include "keyed_password.hpp"
#endif

#ifdef ZU_PASSWORD_KEY_FILE
namespace {

// The firmware's build names where the board puts the device's own key.
constexpr const char *kDeviceKeyPath = ZU_PASSWORD_KEY_FILE;

// What a refused key file logs; no fallback to the unkeyed derivation, whose password anyone with
// the MAC and model computes while the label says otherwise.
const char *key_file_message(KeyFileStatus status) {
    switch (status) {
        case KeyFileStatus::kOk:
            break;
        case KeyFileStatus::kUnreadable:
        case KeyFileStatus::kNotRegular:
            return "failed to read device key";
        case KeyFileStatus::kWrongOwner:
            return "device key is not owned by root";
        case KeyFileStatus::kOpenToOthers:
            return "device key is open to other accounts";
        case KeyFileStatus::kMalformed:
            return "device key is not 64 lower-case hex digits";
    }
    return "failed to read device key";
}

}  // namespace
#endif

int base62_encode(const Sha256Digest &digest, Base62Text *text) {
    std::array<char, kBase62TextSize> digits;  // least significant first
    std::size_t count = 0;
#if UINTPTR_MAX > 0xffffffffu
    int result = base62_digits_by_limbs(digest, digits.data(), digits.size(), &count);
#else
    int result = base62_digits_bytewise(digest, digits.data(), digits.size(), &count);
#endif
    // The text keeps a place for its terminator.
    if (result != 0 || count == digits.size()) {
        report_error("failed to base62 encode password digest");
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i)
        (*text)[i] = digits[count - 1 - i];
    (*text)[count] = '\0';
    wipe(digits.data(), digits.size());
    return 0;
}

int derive_password_in(PasswordWork *work, const char *mac_line, const char *model_line,
                       const char *username, char *password) {
    int length = std::snprintf(work->identifier.data(), work->identifier.size(), "%s|%s|%s",
                               mac_line, model_line, username);
    if (length < 0 || static_cast<std::size_t>(length) >= work->identifier.size()) {
        report_error("identifier input is too long");
        return -1;
    }
    sha256_init(&work->ctx);
    sha256_update(&work->ctx, work->identifier.data(), static_cast<std::size_t>(length));
    sha256_final(&work->ctx, &work->digest);
    if (base62_encode(work->digest, &work->text) != 0)
        return -1;
    std::size_t digits = 0;
    while (digits < kPasswordLength && work->text[digits] != '\0')
        ++digits;
    if (digits != kPasswordLength) {
        report_error("base62 digest was unexpectedly short");
        return -1;
    }
    for (std::size_t i = 0; i < kPasswordLength; ++i)
        password[i] = work->text[i];
    password[kPasswordLength] = '\0';
    return 0;
}

void wipe_password_work(PasswordWork *work) {
    wipe(work->identifier.data(), work->identifier.size());
    wipe(work->text.data(), work->text.size());
    wipe(work->digest.data(), work->digest.size());
    wipe(&work->ctx, sizeof work->ctx);
}

int compute_device_password(const char *mac_line, const char *model_line, const char *username,
                            char *password) {
    PasswordWork work{};
    int result = derive_password_in(&work, mac_line, model_line, username, password);
    wipe_password_work(&work);
    return result;
}

int derive_device_password(AccountEntry *entry) {
    std::array<char, kMacLineSize> mac;
    std::array<char, kModelLineSize> model;
    if (read_first_line(kMacPath, mac.data(), mac.size()) != 0) {
        report_error("failed to read %s", kMacPath);
        return -1;
    }
    if (read_first_line(kModelPath, model.data(), model.size()) != 0) {
        report_error("failed to read %s", kModelPath);
        return -1;
    }
#ifdef ZU_PASSWORD_KEY_FILE
    int result = -1;
    KeyBytes key;
    KeyFileStatus status = read_key_file(kDeviceKeyPath, 0, &key);
    if (status == KeyFileStatus::kOk) {
        result = compute_keyed_password(key, mac.data(), model.data(), entry->username.data(),
                                        entry->password.data());
        wipe(key.data(), key.size());
    } else {
        report_error("%s", key_file_message(status));
    }
#else
    int result = compute_device_password(mac.data(), model.data(), entry->username.data(),
                                         entry->password.data());
#endif
    wipe(mac.data(), mac.size());
    wipe(model.data(), model.size());
    return result;
}

/*
 * Derives a keyed factory password. The MAC line, model line and user name are joined with "|" in
 * the work area and MACed with HMAC-SHA256 under a prepared key. The result is base-62 encoded,
 * and its first 16 characters are copied out. compute_keyed_password prepares the key from the
 * device key's bytes, runs the derivation, and wipes both the key and the work area whatever the
 * result.
 */
#include "keyed_password.hpp"

#include <cstdio>

#include "secrets.hpp"

// Formatting and the 16-digit rule as in derive_password_in, which keeps its own copy in one
// piece: split into routines both could call, the unkeyed program grows by 1.2%.
Failure derive_keyed_password_in(PasswordWork *work, const HmacSha256Key *key, const char *mac_line,
                                 const char *model_line, const char *username, char *password) {
    int length = std::snprintf(work->identifier.data(), work->identifier.size(), "%s|%s|%s",
                               mac_line, model_line, username);
    // A negative result, or one that fills the whole buffer, means the joined text was cut short;
    // such an identifier is refused, never hashed.
    if (length < 0 || static_cast<std::size_t>(length) >= work->identifier.size())
        return Failure::kIdentifierTooLong;
    hmac_sha256(key, &work->ctx, work->identifier.data(), static_cast<std::size_t>(length),
                &work->digest);
    if (base62_encode(work->digest, &work->text) != 0)
        return Failure::kBase62Encode;
    std::size_t digits = 0;
    while (digits < kPasswordLength && work->text[digits] != '\0')
        ++digits;
    // Text shorter than 16 characters before its terminator is refused rather than padded.
    if (digits != kPasswordLength)
        return Failure::kBase62Short;
    for (std::size_t i = 0; i < kPasswordLength; ++i)
        password[i] = work->text[i];
    password[kPasswordLength] = '\0';
    return Failure::kNone;
}

Failure compute_keyed_password(const KeyBytes &device_key, const char *mac_line,
                               const char *model_line, const char *username, char *password) {
    HmacSha256Key key;
    hmac_sha256_key(&key, device_key.data(), device_key.size());
    PasswordWork work{};
    Failure result =
        derive_keyed_password_in(&work, &key, mac_line, model_line, username, password);
    wipe_password_work(&work);
    wipe(&key, sizeof key);
    return result;
}

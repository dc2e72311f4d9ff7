// The keyed factory password: 16 base-62 characters of HMAC-SHA256 under the device's own key over
// "mac|model|username". Only a firmware built with a key file compiles it in.
#pragma once

#include "device_key.hpp"
#include "device_password.hpp"
#include "hmac_sha256.hpp"

// The keyed derivation in caller-provided storage, which it leaves holding secrets; fails as the
// unkeyed derivation does, leaving `password` untouched.
Failure derive_keyed_password_in(PasswordWork *work, const HmacSha256Key *key, const char *mac_line,
                                 const char *model_line, const char *username, char *password);

// The same from the device key's bytes, with every secret of the way wiped.
Failure compute_keyed_password(const KeyBytes &device_key, const char *mac_line,
                               const char *model_line, const char *username, char *password);

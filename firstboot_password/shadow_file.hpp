// Storing a hash in "/etc/shadow": one field of one line replaced, the file swapped in atomically.
#pragma once

#include <cstddef>
#include <string_view>

#include "account.hpp"
#include "failure.hpp"

enum class FieldLookup { kFound, kNoEntry, kMalformed };

// Offsets into the content: `start` just after the ":" that ends the name, `end` at the ":" that
// ends the password field.
struct PasswordField {
    std::size_t start;
    std::size_t end;
};

// Finds the password field of the first line whose name is exactly `username`. Pure: used on
// the bytes read, so whatever they hold (even zero bytes) is only looked at, never trusted.
FieldLookup find_password_field(std::string_view content, std::string_view username,
                                PasswordField *field);

// Replaces entry's password field with entry->shadow_hash through a temporary file and rename,
// keeping owner, group and permission bits. After a failure "/etc/shadow" is as it was.
Failure replace_shadow_password(const AccountEntry *entry);

/*
 * Reads a shadow file into memory and checks a user's stored hash against a password by hashing
 * the password again with crypt, using the stored hash as its salt and settings.
 */
#include "label_verify.hpp"

#include <crypt.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "holders.hpp"
#include "io_loops.hpp"
#include "shadow_file.hpp"
#include "account.hpp"

char *read_shadow_copy(const char *path, std::size_t *length) {
    FdHolder file{open(path, O_RDONLY | O_CLOEXEC)};
    // No buffer is allocated when the open failed, so the single null check below covers both
    // failures.
    HeapHolder<char> data{file.fd < 0 ? nullptr : static_cast<char *>(std::malloc(kMaxShadowSize))};
    *length = 0;
    if (data.data == nullptr ||
        read_whole(file.fd, data.data, kMaxShadowSize, length) != ReadWhole::kEnd)
        return nullptr;
    return data.release();
}

int verify_stored_hash(std::string_view shadow, const char *user, const char *password) {
    PasswordField field{};
    if (find_password_field(shadow, user, &field) != FieldLookup::kFound)
        return -1;
    char stored[kShadowHashSize];
    int n = std::snprintf(stored, sizeof stored, "%.*s", static_cast<int>(field.end - field.start),
                          shadow.data() + field.start);
    // A hash too long to fit in stored with its NUL is refused rather than compared cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof stored)
        return -1;
    if (std::strncmp(stored, "$6$", 3) != 0)
        return -1;
    // crypt takes its salt and rounds from stored, so an equal result means password hashes to the
    // very value stored.
    const char *again = crypt(password, stored);
    return again != nullptr && std::strcmp(again, stored) == 0 ? 0 : -1;
}

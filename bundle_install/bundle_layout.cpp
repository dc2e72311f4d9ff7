/*
 * Builds an archive's package directory from the update directory and the archive's base name,
 * refusing truncation.
 */
#include "bundle_layout.hpp"

#include <cstdio>

#include "archive_name.hpp"

static_assert(kTextSize == 512, "kTextLimitWords spells the limit out");

int package_dir_of(std::string_view archive, char *out, std::size_t size) {
    auto base = archive_base_name(archive);
    int n =
        std::snprintf(out, size, "%s/%.*s", kUpdateDir, static_cast<int>(base.size()), base.data());
    // snprintf reports the full length it wanted, so with size 512 an n of 512 means the path was
    // cut.
    return n >= 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

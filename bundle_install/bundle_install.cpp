#include "bundle_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>

#include "archive_name.hpp"
#include "bundle_extract.hpp"
#include "bundle_layout.hpp"
#include "holders.hpp"
#include "manifest.hpp"
#include "manifest_search.hpp"
#include "signature.hpp"

namespace {

constexpr const char *kProgramName = "bundle-install";

// The unsigned bundle, opened without waiting on a FIFO; only a regular file can be read twice.
int open_bundle(const char *archive) {
    int fd = open(archive, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "Cannot open archive: %s: %s\n", archive, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Archive is not a regular file: %s\n", archive);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int bundle_install_main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <tar.gz file>\n",
                     argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName);
        return 1;
    }
    const char *archive = argv[1];
    // Before anything is created or unpacked: a refused bundle leaves no trace.
    int verified_fd = -1;
    if (check_bundle_signature(archive, kKeyDir, &verified_fd) != 0)
        return 1;
    // An unsigned bundle is opened once too: both passes of the unpack read the same file.
    FdHolder bundle{verified_fd >= 0 ? verified_fd : open_bundle(archive)};
    if (bundle.fd < 0) {
        std::fputs("Failed to extract tar.gz file\n", stderr);
        return 1;
    }
    // Held until the run ends: the lock keeps other runs out of the tree this one installs from.
    FdHolder dir{open_update_dir(kUpdateDir)};
    if (dir.fd < 0)
        return 1;
    if (unpack_bundle(bundle.fd, dir.fd, kUpdateDir) != 0) {
        std::fputs("Failed to extract tar.gz file\n", stderr);
        return 1;
    }
    // Searched and read through the descriptor that was checked and locked, never by path again.
    HeapHolder<char> manifest{find_file_recursive(dir.fd, kUpdateDir, kManifestName)};
    if (manifest.data == nullptr) {
        std::fputs("Failed to find manifest file\n", stderr);
        return 1;
    }
    std::printf("%s%s\n", kFoundManifestLabel, manifest.data);

    char package_dir[kTextSize];
    bool fits = package_dir_of(archive, package_dir, sizeof package_dir) == 0;
    if (!fits) {
        auto base = archive_base_name(archive);
        std::fprintf(stderr, "Path too long: %s/%.*s\n", kUpdateDir, static_cast<int>(base.size()),
                     base.data());
    }
    const char *below = manifest.data + std::strlen(kUpdateDir) + 1;
    if (!fits || process_manifest(dir.fd, below, package_dir) != 0) {
        std::fputs("Update failed\n", stderr);
        return 1;
    }
    std::puts("Update successful");
    return 0;
}

#include "manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "msg_lookup.hpp"
#include "bundle_layout.hpp"
#include "holders.hpp"
#include "io_loops.hpp"
#include "shell_command.hpp"

namespace {

constexpr const char *kOrderName = "order";

// Frees the buffer on every path once it has been set up.
struct BufHolder {
    struct blob_buf buf;
    BufHolder() : buf{} {}
    ~BufHolder() { blob_buf_free(&buf); }
    BufHolder(const BufHolder &) = delete;
    BufHolder &operator=(const BufHolder &) = delete;
};

// Whole file as a NUL-terminated text in a malloc'ed buffer; null after a message.
char *read_manifest(int dir_fd, const char *path) {
    // Opened without blocking and checked first: a FIFO planted as the manifest would otherwise
    // hold the installer forever. The failure to open is worded as fopen's.
    FdHolder file{openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        std::perror("fopen");
        return nullptr;
    }
    // Read to the size found at the end: a file that shrinks meanwhile is refused, and what a
    // growing one gains is left unread.
    struct stat st {};
    off_t size = -1;
    if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode))
        size = lseek(file.fd, 0, SEEK_END);
    if (size < 0 || size > kManifestMaxSize || lseek(file.fd, 0, SEEK_SET) != 0) {
        std::fputs("Failed to read manifest file\n", stderr);
        return nullptr;
    }
    auto length = static_cast<std::size_t>(size);
    HeapHolder<char> text{static_cast<char *>(std::malloc(length + 1))};
    std::size_t have = 0;
    if (text.data == nullptr || read_whole(file.fd, text.data, length, &have) != ReadWhole::kFull) {
        std::fputs("Failed to read manifest file\n", stderr);
        return nullptr;
    }
    text.data[length] = '\0';
    return text.release();
}

}  // namespace

int install_command(const char *package_path, char *command) {
    char quoted[kTextSize];
    bool fits = shell_quote(package_path, quoted, sizeof quoted) == 0;
    if (fits) {
        int n = std::snprintf(command, kTextSize, "opkg install %s", quoted);
        fits = n >= 0 && static_cast<unsigned>(n) < kTextSize;
    }
    if (!fits) {
        std::fprintf(stderr, "Command too long: opkg install %s\n", package_path);
        return -1;
    }
    return 0;
}

namespace {

int install_package(const char *package_path) {
    char command[kTextSize];
    if (install_command(package_path, command) != 0)
        return -1;
    return run_shell_command(command);
}

// Reads and parses the manifest into buf, which the caller zero-fills first and frees with
// blob_buf_free on every path; 0, or -1 after printing why not.
int load_manifest(int dir_fd, const char *manifest_path, struct blob_buf *buf) {
    HeapHolder<char> text{read_manifest(dir_fd, manifest_path)};
    if (text.data == nullptr)
        return -1;
    // A buffer that cannot be set up cannot take the manifest either.
    bool parsed = blob_buf_init(buf, 0) == 0 && blobmsg_add_json_from_string(buf, text.data);
    if (!parsed) {
        std::fputs("Failed to parse JSON manifest\n", stderr);
        return -1;
    }
    return 0;
}

// Installs each package of the loaded manifest's "order" array in turn, stopping at the first
// that fails or that the manifest's shape stops; 0 when every one was installed.
int install_order(struct blob_buf *buf, const char *package_dir) {
    struct blob_attr *order = msg_find(buf->head, kOrderName);
    if (order == nullptr || blob_id(order) != BLOBMSG_TYPE_ARRAY) {
        std::fputs("Invalid manifest format: 'order' is not an array\n", stderr);
        return -1;
    }
    MsgWalk walk = msg_walk_start(order);
    while (struct blob_attr *element = msg_walk_next(&walk)) {
        const char *package = msg_string_of(element);
        if (package == nullptr) {
            std::fputs("Invalid manifest format: 'order' item is not a string\n", stderr);
            return -1;
        }
        char path[kTextSize];
        int n = std::snprintf(path, sizeof path, "%s/%s", package_dir, package);
        bool fits = n >= 0 && static_cast<unsigned>(n) < sizeof path;
        if (!fits)
            std::fprintf(stderr, "Path too long: %s/%s\n", package_dir, package);
        if (!fits || install_package(path) != 0) {
            std::fprintf(stderr, "Failed to install %s\n", package);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int process_manifest(int dir_fd, const char *manifest_path, const char *package_dir) {
    BufHolder holder{};
    if (load_manifest(dir_fd, manifest_path, &holder.buf) != 0)
        return -1;
    return install_order(&holder.buf, package_dir);
}

#include "shadow_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_paths.hpp"
#include "holders.hpp"
#include "io_loops.hpp"
#include "secrets.hpp"

namespace {

// Room beyond the size fstat gave, for a file that grows while we read it.
constexpr std::size_t kShadowSlack = 4096;

// Reads the whole shadow file into `buffer`; -1 when it cannot (the caller reports).
int read_shadow(HeapHolder<char> *buffer, std::size_t *length, struct stat *st) {
    // A FIFO or a device here would hold the boot in open or read: only a regular file is read,
    // and the open itself never waits (regular files ignore O_NONBLOCK).
    FdHolder file{open(kShadowPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return -1;
    if (fstat(file.fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size < 0 ||
        static_cast<std::uint64_t>(st->st_size) > SIZE_MAX - kShadowSlack)
        return -1;
    std::size_t size = static_cast<std::size_t>(st->st_size);
    buffer->data = static_cast<char *>(std::malloc(size + kShadowSlack));
    if (buffer->data == nullptr)
        return -1;
    // size + kShadowSlack - 1 bytes would leave no room for the terminator: treat it as a
    // file still growing under us. Any failed read, EINTR included, fails the whole read.
    *length = 0;
    if (read_whole(file.fd, buffer->data, size + kShadowSlack - 1, length) != ReadWhole::kEnd)
        return -1;
    buffer->data[*length] = '\0';
    return 0;
}

}  // namespace

FieldLookup find_password_field(std::string_view content, std::string_view username,
                                PasswordField *field) {
    std::size_t line = 0;
    while (line < content.size()) {
        std::size_t newline = content.find('\n', line);
        std::size_t line_end = newline == std::string_view::npos ? content.size() : newline;
        std::string_view text = content.substr(line, line_end - line);
        if (text.size() > username.size() && text.substr(0, username.size()) == username &&
            text[username.size()] == ':') {
            std::size_t second = text.find(':', username.size() + 1);
            if (second == std::string_view::npos)
                return FieldLookup::kMalformed;
            field->start = line + username.size() + 1;
            field->end = line + second;
            return FieldLookup::kFound;
        }
        if (newline == std::string_view::npos)
            break;
        line = newline + 1;
    }
    return FieldLookup::kNoEntry;
}

Failure replace_shadow_password(const AccountEntry *entry) {
    HeapHolder<char> buffer;
    std::size_t length = 0;
    struct stat st {};
    if (read_shadow(&buffer, &length, &st) != 0)
        return Failure::kShadowUnreadable;
    // From here every failure removes the temporary path, whether or not this call made it.
    ScopeGuard remove_temp{[] { unlink(kShadowTempPath); }};
    std::string_view content(buffer.data, length);
    PasswordField field{};
    switch (find_password_field(content, entry->username.data(), &field)) {
        case FieldLookup::kFound:
            break;
        case FieldLookup::kNoEntry:
            return Failure::kShadowNoEntry;
        case FieldLookup::kMalformed:
            return Failure::kShadowMalformed;
    }

    // Never write through what already sits at the temporary path: a symbolic link would send
    // the shadow content elsewhere, a FIFO would hold the boot, and a second name of the shadow
    // file (left by a cut between the two halves of a rename on some flash filesystems) would
    // have the live file truncated and rewritten in place. A directory stays and fails the create.
    unlink(kShadowTempPath);
    FdHolder temp{
        open(kShadowTempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (temp.fd < 0)
        return Failure::kTempOpen;
    const char *hash = entry->shadow_hash.data();
    if (fchown(temp.fd, st.st_uid, st.st_gid) != 0 || fchmod(temp.fd, st.st_mode & 0777) != 0 ||
        write_all(temp.fd, buffer.data, field.start) != 0 ||
        write_all(temp.fd, hash, std::strlen(hash)) != 0 ||
        write_all(temp.fd, buffer.data + field.end, length - field.end) != 0 || fsync(temp.fd) != 0)
        return Failure::kTempWrite;
    if (close(temp.release()) != 0)
        return Failure::kTempWrite;
    if (rename(kShadowTempPath, kShadowPath) != 0)
        return Failure::kShadowReplace;
    remove_temp.dismiss();
    return Failure::kNone;
}

#include "bundle_extract.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "holders.hpp"
#include "io_loops.hpp"
#include "bundle_layout.hpp"
#include "tar_reader.hpp"

namespace {

// Kept free on the update directory's filesystem for the rest of the system (RAM on a router,
// shared with the logs and the package manager's own temporary files): the larger of a floor
// and a tenth of the filesystem, in bytes and in entries.
constexpr std::uint64_t kReserveBytesFloor = 4u << 20;
constexpr std::uint64_t kReserveEntriesFloor = 256;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// The first pass keeps every path it has seen; a bundle needing more is not an update bundle.
constexpr std::size_t kIndexMax = 8u << 20;

void refuse(const char *path) {
    std::fprintf(stderr, "Refusing unsafe update directory: %s\n", path);
}

bool owner_is_us(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

bool folder_is_safe(const struct stat &st) {
    return owner_is_us(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Reader {
    TarReader tar;
    Reader() : tar{} {}
    ~Reader() { tar_close(&tar); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
};

// Every path of the bundle (members and the folders they imply) with what it is.
struct Entry {
    std::uint32_t offset;
    std::uint16_t length;
    bool folder;
};

struct Index {
    char *names;
    std::size_t used, room;
    Entry *entries;
    std::size_t count, capacity;
    Index() : names(nullptr), used(0), room(0), entries(nullptr), count(0), capacity(0) {}
    ~Index() {
        std::free(names);
        std::free(entries);
    }
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;
};

bool index_add(Index *index, const char *path, std::size_t length, bool folder) {
    if (index->used + length > kIndexMax)
        return false;
    if (index->used + length > index->room) {
        std::size_t room = index->room == 0 ? 4096 : index->room * 2;
        while (room < index->used + length)
            room *= 2;
        auto *names = static_cast<char *>(std::realloc(index->names, room));
        if (names == nullptr)
            return false;
        index->names = names;
        index->room = room;
    }
    if (index->count == index->capacity) {
        std::size_t capacity = index->capacity == 0 ? 256 : index->capacity * 2;
        auto *entries =
            static_cast<Entry *>(std::realloc(index->entries, capacity * sizeof(Entry)));
        if (entries == nullptr)
            return false;
        index->entries = entries;
        index->capacity = capacity;
    }
    std::memcpy(index->names + index->used, path, length);
    index->entries[index->count++] = {static_cast<std::uint32_t>(index->used),
                                      static_cast<std::uint16_t>(length), folder};
    index->used += length;
    return true;
}

// Paths in an order where a folder's contents follow it at once: '/' sorts before any other byte
// a name may hold.
const char *g_sort_names;
int compare_entries(const void *a, const void *b) {
    const auto *x = static_cast<const Entry *>(a);
    const auto *y = static_cast<const Entry *>(b);
    std::size_t n = x->length < y->length ? x->length : y->length;
    for (std::size_t i = 0; i < n; ++i) {
        auto cx = static_cast<unsigned char>(g_sort_names[x->offset + i]);
        auto cy = static_cast<unsigned char>(g_sort_names[y->offset + i]);
        cx = cx == '/' ? 1 : cx;
        cy = cy == '/' ? 1 : cy;
        if (cx != cy)
            return cx < cy ? -1 : 1;
    }
    return x->length < y->length ? -1 : x->length > y->length ? 1 : 0;
}

// Sorts the index and finds a path that is both a file and a folder; counts distinct paths.
bool index_consistent(Index *index, std::uint64_t *distinct, char *clash, std::size_t clash_size) {
    g_sort_names = index->names;
    std::qsort(index->entries, index->count, sizeof(Entry), compare_entries);
    *distinct = 0;
    for (std::size_t i = 0; i < index->count; ++i) {
        const Entry &e = index->entries[i];
        const char *name = index->names + e.offset;
        std::size_t j = i + 1;
        bool same = j < index->count && index->entries[j].length == e.length &&
                    std::memcmp(index->names + index->entries[j].offset, name, e.length) == 0;
        bool inside = j < index->count && index->entries[j].length > e.length &&
                      index->names[index->entries[j].offset + e.length] == '/' &&
                      std::memcmp(index->names + index->entries[j].offset, name, e.length) == 0;
        if ((same && index->entries[j].folder != e.folder) || (!same && inside && !e.folder)) {
            std::snprintf(clash, clash_size, "%.*s", static_cast<int>(e.length), name);
            return false;
        }
        if (!same)
            ++*distinct;
    }
    return true;
}

// What stands at a path already, when it may not stay in a bundle's way; null when it may.
const char *in_the_way(const struct stat &st, bool want_folder) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISDIR(st.st_mode))
        return !want_folder          ? "a folder"
               : !folder_is_safe(st) ? "a folder others can write"
                                     : nullptr;
    if (!S_ISREG(st.st_mode))
        return "a special file";
    return want_folder ? "a file" : nullptr;
}

// Checks what the directory already holds along path: nothing may be a link, a folder others can
// write, or of the other kind than the bundle needs. 0, or -1 after a message.
int check_leftovers(int dir_fd, const char *dir_path, const char *path, bool folder) {
    char part[kMemberNameSize];
    std::size_t length = std::strlen(path);
    FdHolder parent{-1};
    int at = dir_fd;
    for (std::size_t start = 0; start < length;) {
        const char *slash =
            static_cast<const char *>(std::memchr(path + start, '/', length - start));
        std::size_t end = slash != nullptr ? static_cast<std::size_t>(slash - path) : length;
        std::memcpy(part, path + start, end - start);
        part[end - start] = '\0';
        bool last = end == length;
        struct stat st {};
        if (fstatat(at, part, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return 0;
            std::fprintf(stderr, "Cannot read %s/%.*s: %s\n", dir_path, static_cast<int>(end), path,
                         std::strerror(errno));
            return -1;
        }
        if (const char *why = in_the_way(st, last ? folder : true)) {
            std::fprintf(stderr, "Refusing leftover in the update directory: %s/%.*s (%s)\n",
                         dir_path, static_cast<int>(end), path, why);
            return -1;
        }
        if (last)
            return 0;
        parent = openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent.fd < 0) {
            std::fprintf(stderr, "Cannot read %s/%.*s: %s\n", dir_path, static_cast<int>(end), path,
                         std::strerror(errno));
            return -1;
        }
        at = parent.fd;
        start = end + 1;
    }
    return 0;
}

// The folder at the first length bytes of path, made where missing, opened without following a
// link, mode 0755. A descriptor, or -1 with errno set.
int make_folders(int dir_fd, const char *path, std::size_t length) {
    char part[kMemberNameSize];
    int at = dup(dir_fd);
    for (std::size_t start = 0; at >= 0 && start < length;) {
        const char *slash =
            static_cast<const char *>(std::memchr(path + start, '/', length - start));
        std::size_t end = slash != nullptr ? static_cast<std::size_t>(slash - path) : length;
        std::memcpy(part, path + start, end - start);
        part[end - start] = '\0';
        if (mkdirat(at, part, kFolderMode) != 0 && errno != EEXIST) {
            int saved = errno;
            close(at);
            errno = saved;
            return -1;
        }
        int next = openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(at);
        errno = saved;
        at = next;
        struct stat st {};
        if (at >= 0 && fstat(at, &st) == 0 && (st.st_mode & 07777) != kFolderMode &&
            fchmod(at, kFolderMode) != 0) {
            saved = errno;
            close(at);
            errno = saved;
            return -1;
        }
        start = end + 1;
    }
    return at;
}

int write_file(int dir_fd, const TarMember &m, TarReader *tar) {
    const char *slash = std::strrchr(m.path, '/');
    std::size_t parent_length = slash != nullptr ? static_cast<std::size_t>(slash - m.path) : 0;
    const char *leaf = slash != nullptr ? slash + 1 : m.path;
    FdHolder parent{make_folders(dir_fd, m.path, parent_length)};
    if (parent.fd < 0)
        return -1;
    // A new file, never the old one opened: a leftover hard link must not carry the data away.
    if (unlinkat(parent.fd, leaf, 0) != 0 && errno != ENOENT)
        return -1;
    FdHolder file{
        openat(parent.fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode)};
    if (file.fd < 0 || fchmod(file.fd, kFileMode) != 0)
        return -1;
    static char buffer[65536];
    for (;;) {
        long n = tar_read(tar, buffer, sizeof buffer);
        if (n < 0) {
            errno = EIO;
            return -2;
        }
        if (n == 0)
            break;
        if (write_all(file.fd, buffer, static_cast<std::size_t>(n)) != 0)
            return -1;
    }
    return close(file.release());
}

std::uint64_t kib(std::uint64_t bytes) {
    return (bytes + 1023) / 1024;
}

// Room on the directory's filesystem for bytes of files and a number of entries, beyond the
// reserve. 0, or -1 after a message giving both figures.
int check_room(int dir_fd, const char *path, std::uint64_t bytes, std::uint64_t entries) {
    struct statvfs vfs {};
    if (fstatvfs(dir_fd, &vfs) != 0) {
        std::fprintf(stderr, "Cannot read the free space of %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
    std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    std::uint64_t reserve_bytes = total / 10 > kReserveBytesFloor ? total / 10 : kReserveBytesFloor;
    std::uint64_t reserve_entries =
        vfs.f_files / 10 > kReserveEntriesFloor ? vfs.f_files / 10 : kReserveEntriesFloor;
    // A filesystem that reports no size or no entry count has no such limit to check.
    std::uint64_t spare_bytes = vfs.f_blocks == 0            ? UINT64_MAX
                                : free_bytes > reserve_bytes ? free_bytes - reserve_bytes
                                                             : 0;
    std::uint64_t spare_entries = vfs.f_files == 0                 ? UINT64_MAX
                                  : vfs.f_favail > reserve_entries ? vfs.f_favail - reserve_entries
                                                                   : 0;
    if (bytes <= spare_bytes && entries <= spare_entries)
        return 0;
    std::fprintf(stderr,
                 "Not enough room in %s: the bundle needs %llu KiB in %llu entries, %llu KiB and "
                 "%llu entries are free beyond what is kept for the system\n",
                 path, static_cast<unsigned long long>(kib(bytes)),
                 static_cast<unsigned long long>(entries),
                 static_cast<unsigned long long>(spare_bytes == UINT64_MAX ? kib(free_bytes)
                                                                           : kib(spare_bytes)),
                 static_cast<unsigned long long>(spare_entries == UINT64_MAX ? vfs.f_favail
                                                                             : spare_entries));
    return -1;
}

// The first pass: every member read and checked, nothing written.
int check_bundle(int archive_fd, int dir_fd, const char *path) {
    Reader reader{};
    std::size_t room = kTextSize - 1 - std::strlen(path) - 1;
    if (tar_open(&reader.tar, archive_fd, room) != 0) {
        std::fprintf(stderr, "%s\n", reader.tar.error);
        return -1;
    }
    struct statvfs vfs {};
    std::uint64_t block = fstatvfs(dir_fd, &vfs) == 0 && vfs.f_bsize != 0 ? vfs.f_bsize : 4096;
    std::uint64_t bytes = 0;
    Index index{};
    TarMember m;
    int got;
    while ((got = tar_next(&reader.tar, &m)) > 0) {
        if (m.kind == MemberKind::Skip)
            continue;
        bool folder = m.kind == MemberKind::Folder;
        if (check_leftovers(dir_fd, path, m.path, folder) != 0)
            return -1;
        std::size_t length = std::strlen(m.path);
        bool added = index_add(&index, m.path, length, folder);
        for (std::size_t i = length; added && i-- > 0;)
            if (m.path[i] == '/')
                added = index_add(&index, m.path, i, true);
        if (!added) {
            std::fputs("The bundle has too many members\n", stderr);
            return -1;
        }
        std::uint64_t blocks = (m.size + block - 1) / block;
        bytes += blocks * block + (folder ? block : 0);
    }
    if (got < 0) {
        std::fprintf(stderr, "%s\n", reader.tar.error);
        return -1;
    }
    std::uint64_t entries = 0;
    char clash[kMemberNameSize];
    if (!index_consistent(&index, &entries, clash, sizeof clash)) {
        std::fprintf(stderr, "Member is both a file and a folder: %s\n", clash);
        return -1;
    }
    return check_room(dir_fd, path, bytes, entries);
}

}  // namespace

int open_update_dir(const char *path) {
    // Creating it ourselves closes the gap between the check and the unpack: in a sticky /tmp no
    // other account can swap a directory we own. A directory we could not make is one someone
    // else may make meanwhile (an account that filled /tmp and then freed an entry).
    if (mkdir(path, kFolderMode) != 0 && errno != EEXIST) {
        std::perror("mkdir");
        refuse(path);
        return -1;
    }
    // What is checked is what is written below: the descriptor, never the path again.
    FdHolder dir{open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0) {
        if (errno != ELOOP && errno != ENOTDIR)
            std::perror(dir.fd < 0 ? "open" : "fstat");
        refuse(path);
        return -1;
    }
    if (!folder_is_safe(st)) {
        refuse(path);
        return -1;
    }
    // A umask narrows the mode of a directory we made; an earlier installer's archive could too.
    if ((st.st_mode & 07777) != kFolderMode && fchmod(dir.fd, kFolderMode) != 0) {
        std::perror("fchmod");
        refuse(path);
        return -1;
    }
    if (flock(dir.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            std::fprintf(stderr, "Another update is in progress: %s\n", path);
        else
            std::perror("flock");
        return -1;
    }
    return dir.release();
}

int unpack_bundle(int archive_fd, int dir_fd, const char *path) {
    if (check_bundle(archive_fd, dir_fd, path) != 0)
        return -1;
    Reader reader{};
    std::size_t room = kTextSize - 1 - std::strlen(path) - 1;
    if (tar_open(&reader.tar, archive_fd, room) != 0) {
        std::fprintf(stderr, "%s\n", reader.tar.error);
        return -1;
    }
    TarMember m;
    int got;
    while ((got = tar_next(&reader.tar, &m)) > 0) {
        if (m.kind == MemberKind::Skip)
            continue;
        std::printf("%s\n", m.name);
        int written = 0;
        if (m.kind == MemberKind::Folder) {
            int fd = make_folders(dir_fd, m.path, std::strlen(m.path));
            written = fd < 0 ? -1 : close(fd);
        } else {
            written = write_file(dir_fd, m, &reader.tar);
        }
        if (written == -2)
            break;
        if (written != 0) {
            std::fprintf(stderr, "Cannot unpack %s/%s: %s\n", path, m.path, std::strerror(errno));
            return -1;
        }
    }
    if (got < 0 || reader.tar.error[0] != '\0') {
        // The archive changed since the first pass read it.
        std::fprintf(stderr, "%s\n", reader.tar.error);
        return -1;
    }
    return 0;
}

#include "manifest_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_layout.hpp"
#include "holders.hpp"

namespace {

// Joins directory and entry; false (with a message) when the path does not fit, since a cut
// path could name another entry or the directory itself and the search would never end.
bool join_path(char *out, std::size_t size, const char *directory, const char *entry) {
    int n = std::snprintf(out, size, "%s/%s", directory, entry);
    if (n >= 0 && static_cast<unsigned>(n) < size)
        return true;
    std::fprintf(stderr, "Path too long: %s/%s\n", directory, entry);
    return false;
}

}  // namespace

namespace {

// The search below the directory that dir_fd (taken over) names.
char *search_dir(int dir_fd, const char *directory, const char *name) {
    DirHolder holder{dir_fd >= 0 ? fdopendir(dir_fd) : nullptr};
    if (holder.dir == nullptr) {
        std::perror("opendir");
        if (dir_fd >= 0)
            close(dir_fd);
        return nullptr;
    }
    while (struct dirent *entry = readdir(holder.dir)) {
        if (entry->d_type == DT_DIR) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            char subdir[kTextSize];
            if (!join_path(subdir, sizeof subdir, directory, entry->d_name))
                continue;
            int fd = openat(dirfd(holder.dir), entry->d_name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (char *found = search_dir(fd, subdir, name))
                return found;
        } else if (std::strcmp(entry->d_name, name) == 0) {
            char path[kTextSize];
            if (!join_path(path, sizeof path, directory, entry->d_name))
                continue;
            char *result = static_cast<char *>(std::malloc(kTextSize));
            if (result == nullptr) {
                std::perror("malloc");
                return nullptr;
            }
            std::memcpy(result, path, kTextSize);
            return result;
        }
    }
    return nullptr;
}

}  // namespace

char *find_file_recursive(int dir_fd, const char *directory, const char *name) {
    return search_dir(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), directory, name);
}

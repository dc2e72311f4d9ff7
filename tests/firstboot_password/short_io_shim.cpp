// Preloaded into the program by tests that need real partial transfers, which strace's injection
// cannot give (an injected return value skips the call): writes to regular files and reads of
// "/etc/shadow" move at most 7 bytes, and the first blocking getrandom delivers 5 bytes.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {

bool is_shadow(int fd) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && stat("/etc/shadow", &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void *data, size_t count) {
    if (count > 7 && is_shadow(fd))
        count = 7;
    return static_cast<ssize_t>(syscall(SYS_read, fd, data, count));
}

ssize_t write(int fd, const void *data, size_t count) {
    struct stat st;
    if (count > 7 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        count = 7;
    return static_cast<ssize_t>(syscall(SYS_write, fd, data, count));
}

ssize_t getrandom(void *data, size_t length, unsigned int flags) {
    static bool shortened = false;
    if (flags == 0 && length > 5 && !shortened) {
        shortened = true;
        length = 5;
    }
    return static_cast<ssize_t>(syscall(SYS_getrandom, data, length, flags));
}
}

// Stands for a small filesystem under the update directory: fstatvfs reports the figures in
// ZU_STATVFS ("BLOCKS AVAILABLE FILES AVAILABLE_FILES", blocks of 4096 bytes).
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Stat>
int fake(Stat *st) {
    const char *figures = std::getenv("ZU_STATVFS");
    unsigned long long blocks = 0, avail = 0, files = 0, favail = 0;
    if (figures == nullptr ||
        std::sscanf(figures, "%llu %llu %llu %llu", &blocks, &avail, &files, &favail) != 4) {
        errno = ENOSYS;
        return -1;
    }
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = blocks;
    st->f_bfree = st->f_bavail = avail;
    st->f_files = files;
    st->f_ffree = st->f_favail = favail;
    st->f_namemax = 255;
    return 0;
}

}  // namespace

// With 64-bit file offsets the header already names fstatvfs64 for fstatvfs.
#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
extern "C" int fstatvfs(int, struct statvfs *st) {
    return fake(st);
}
#endif

extern "C" int fstatvfs64(int, struct statvfs64 *st) {
    return fake(st);
}

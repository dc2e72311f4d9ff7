// One holder for an open descriptor: closed when the holder goes, on every path.
#pragma once

#include <unistd.h>

struct FdHolder {
    int fd;
    explicit FdHolder(int f) : fd(f) {}
    ~FdHolder() {
        if (fd >= 0)
            close(fd);
    }
    // Holds another descriptor, closing the one held.
    FdHolder &operator=(int other) {
        if (fd >= 0)
            close(fd);
        fd = other;
        return *this;
    }
    // Gives the descriptor up to the caller.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
};

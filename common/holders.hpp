// Scoped holders for what a routine opens or allocates: each gives its resource back on every path
// out of the scope that owns it. None can be copied, since a copy would give it back twice.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// An open descriptor, closed when the holder goes.
struct FdHolder {
    int fd;
    explicit FdHolder(int f = -1) : fd(f) {}
    ~FdHolder() {
        if (fd >= 0)
            close(fd);
    }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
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
};

// An open directory stream, closed when the holder goes.
struct DirHolder {
    DIR *dir;
    explicit DirHolder(DIR *d = nullptr) : dir(d) {}
    ~DirHolder() {
        if (dir != nullptr)
            closedir(dir);
    }
    DirHolder(const DirHolder &) = delete;
    DirHolder &operator=(const DirHolder &) = delete;
};

// An open stdio stream, closed when the holder goes.
struct FileHolder {
    std::FILE *file;
    explicit FileHolder(std::FILE *f = nullptr) : file(f) {}
    ~FileHolder() {
        if (file != nullptr)
            std::fclose(file);
    }
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
};

// A malloc'ed buffer, freed when the holder goes unless given up.
template <typename T>
struct HeapHolder {
    T *data;
    explicit HeapHolder(T *d = nullptr) : data(d) {}
    ~HeapHolder() { std::free(data); }
    HeapHolder(const HeapHolder &) = delete;
    HeapHolder &operator=(const HeapHolder &) = delete;
    T *release() {
        T *d = data;
        data = nullptr;
        return d;
    }
};

// Runs its clean-up when the scope ends, unless dismissed first (the step it undoes succeeded).
template <typename Cleanup>
struct ScopeGuard {
    Cleanup cleanup;
    bool armed = true;
    explicit ScopeGuard(Cleanup c) : cleanup(c) {}
    ~ScopeGuard() {
        if (armed)
            cleanup();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    void dismiss() { armed = false; }
};

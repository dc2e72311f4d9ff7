// The system-call loops both programs need, written once: a whole read, a whole write and a
// directory sync.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

enum class ReadWhole { kEnd, kFull, kFailed };

// Reads into buffer from *length on until end of file (kEnd) or until capacity bytes are held
// (kFull: the file may have more, which is never read). *length counts what the buffer holds on
// every outcome. kFailed leaves errno as read set it; EINTR among them, so that a caller for whom
// an interrupted read is no failure calls again and resumes where it stopped.
inline ReadWhole read_whole(int fd, char *buffer, std::size_t capacity, std::size_t *length) {
    while (*length < capacity) {
        ssize_t got = read(fd, buffer + *length, capacity - *length);
        if (got < 0)
            return ReadWhole::kFailed;
        if (got == 0)
            return ReadWhole::kEnd;
        *length += static_cast<std::size_t>(got);
    }
    return ReadWhole::kFull;
}

// Writes every byte, resuming after partial writes and EINTR; -1 on any other error. A write that
// moves nothing counts as EIO, or the loop would spin for ever.
inline int write_all(int fd, const void *data, std::size_t length) {
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t done = write(fd, bytes, length);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (done == 0) {
            errno = EIO;
            return -1;
        }
        bytes += done;
        length -= static_cast<std::size_t>(done);
    }
    return 0;
}

// Syncs the directory at path, so that names made or replaced in it reach the disk. A filesystem
// that cannot sync directories answers EINVAL: there is nothing more to do there. 0 or -1.
inline int sync_dir(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
    close(fd);
    return result;
}

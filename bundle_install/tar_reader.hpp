// Reading a bundle in-process: one or more gzip members holding a tar archive, read from an open
// descriptor (never its path again). Only regular files and folders with safe relative names are
// members; anything else ends the read with a reason.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

// A member's name as stored (for the transcript) or as a path below the update directory.
constexpr std::size_t kMemberNameSize = 512;

enum class MemberKind { File, Folder, Skip };

struct TarMember {
    MemberKind kind;
    std::uint64_t size;          // data bytes of a file
    char name[kMemberNameSize];  // as stored, after long-name and pax records
    char path[kMemberNameSize];  // without "./", empty or "." components and trailing '/'
};

struct TarReader {
    int fd;
    off_t offset;       // next compressed byte
    bool stream_ended;  // the last gzip member ended
    z_stream z;
    bool z_ready;
    std::uint64_t position;   // bytes of the tar stream consumed
    std::uint64_t data_left;  // of the current member
    std::uint64_t pad_left;   // to its next 512-byte boundary
    std::size_t path_room;    // longest member path accepted
    unsigned char in[16384];
    char error[kMemberNameSize + 128];  // why the read stopped
};

// Starts reading the archive open on fd from its first byte; paths longer than path_room are
// refused. 0, or -1 with reader->error set.
int tar_open(TarReader *reader, int fd, std::size_t path_room);

// Ends a read; safe to call after a failed tar_open.
void tar_close(TarReader *reader);

// The next member (its data, if any, is then read with tar_read). 1 for a member, 0 at the
// archive's end (nothing but zeros follows), -1 with reader->error set.
int tar_next(TarReader *reader, TarMember *member);

// Reads up to size bytes of the current member's data; the count (0 once all is read), or -1
// with reader->error set.
long tar_read(TarReader *reader, void *buffer, std::size_t size);

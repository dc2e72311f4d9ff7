#include "tar_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 512;
// Gzip only, never zlib or raw deflate: 15-bit window, plus 16.
constexpr int kGzipWindow = 15 + 16;
// Extended headers carry a path and a few times and owners; anything larger is not ours.
constexpr std::uint64_t kPaxMax = 65536;

// Header fields (offset, length) of the ustar layout; GNU headers share the first ones.
constexpr std::size_t kName = 0, kNameLen = 100;
constexpr std::size_t kSize = 124, kSizeLen = 12;
constexpr std::size_t kChecksum = 148, kChecksumLen = 8;
constexpr std::size_t kType = 156;
constexpr std::size_t kMagic = 257;
constexpr std::size_t kPrefix = 345, kPrefixLen = 155;

__attribute__((format(printf, 2, 3))) void fail(TarReader *r, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(r->error, sizeof r->error, format, args);
    va_end(args);
}

// A name as it may appear in a message: bytes a terminal could act on are shown as \xHH.
void quote(const char *name, std::size_t length, char *out, std::size_t size) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < length && o + 5 < size; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f)
            o += static_cast<std::size_t>(std::snprintf(out + o, size - o, "\\x%02x", c));
        else
            out[o++] = static_cast<char>(c);
    }
    out[o] = '\0';
}

// More compressed bytes into the inflate input; false at the end of the file or on an error.
bool refill(TarReader *r) {
    for (;;) {
        ssize_t n = pread(r->fd, r->in, sizeof r->in, r->offset);
        if (n > 0) {
            r->offset += n;
            r->z.next_in = r->in;
            r->z.avail_in = static_cast<uInt>(n);
            return true;
        }
        if (n == 0)
            return false;
        if (errno != EINTR) {
            fail(r, "Cannot read the bundle: %s", std::strerror(errno));
            return false;
        }
    }
}

// What follows a gzip member: another member, zeros to the end (as gzip -d allows), or data
// that is refused. True when another member starts.
bool next_gzip_member(TarReader *r) {
    for (;;) {
        if (r->z.avail_in == 0 && !refill(r))
            return false;
        if (r->z.next_in[0] == 0) {
            ++r->z.next_in;
            --r->z.avail_in;
            continue;
        }
        if (r->z.next_in[0] != 0x1f) {
            fail(r, "Data after the end of the gzip stream in the bundle");
            return false;
        }
        if (inflateReset(&r->z) != Z_OK) {
            fail(r, "Corrupt gzip data in the bundle");
            return false;
        }
        return true;
    }
}

// Up to size bytes of the tar stream into out; *got is short only where the gzip stream ends.
// false (error set) on corrupt or unreadable data.
bool inflate_some(TarReader *r, unsigned char *out, std::size_t size, std::size_t *got) {
    r->z.next_out = out;
    r->z.avail_out = static_cast<uInt>(size);
    while (r->z.avail_out > 0 && !r->stream_ended) {
        if (r->z.avail_in == 0 && !refill(r)) {
            if (r->error[0] == '\0')
                fail(r, "The bundle is truncated");
            return false;
        }
        int status = inflate(&r->z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            // Zeros after the last member end the stream, as gzip -d allows.
            if (!next_gzip_member(r)) {
                if (r->error[0] != '\0')
                    return false;
                r->stream_ended = true;
            }
        } else if (status != Z_OK && !(status == Z_BUF_ERROR && r->z.avail_in == 0)) {
            if (status == Z_DATA_ERROR && r->position == 0 && r->z.total_out == 0)
                fail(r, "The bundle is not gzip-compressed");
            else
                fail(r, "Corrupt gzip data in the bundle: %s",
                     r->z.msg != nullptr ? r->z.msg : "inflate failed");
            return false;
        }
    }
    *got = size - r->z.avail_out;
    r->position += *got;
    return true;
}

// Exactly size bytes of the tar stream into out; false (error set) when the bundle ends first.
bool inflate_exact(TarReader *r, unsigned char *out, std::size_t size) {
    std::size_t got = 0;
    if (!inflate_some(r, out, size, &got))
        return false;
    if (got < size) {
        fail(r, "The bundle is truncated");
        return false;
    }
    return true;
}

// Skips count bytes of the tar stream.
bool skip(TarReader *r, std::uint64_t count) {
    unsigned char scratch[4096];
    while (count > 0) {
        std::size_t n = count < sizeof scratch ? static_cast<std::size_t>(count) : sizeof scratch;
        if (!inflate_exact(r, scratch, n))
            return false;
        count -= n;
    }
    return true;
}

std::size_t field_length(const unsigned char *field, std::size_t length) {
    std::size_t n = 0;
    while (n < length && field[n] != '\0')
        ++n;
    return n;
}

// An octal number field: optional leading blanks, digits, then NUL or blanks to the end.
// Base-256 (first byte 0x80) for large sizes. false when the field is not a number.
bool parse_number(const unsigned char *field, std::size_t length, std::uint64_t *out) {
    std::uint64_t value = 0;
    if (field[0] == 0x80) {
        for (std::size_t i = 1; i < length; ++i) {
            if (value >> 56 != 0)
                return false;
            value = value << 8 | field[i];
        }
        *out = value;
        return true;
    }
    std::size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    std::size_t digits = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value >> 60 != 0)
            return false;
        value = value << 3 | static_cast<unsigned>(field[i] - '0');
    }
    for (; i < length; ++i)
        if (field[i] != '\0' && field[i] != ' ')
            return false;
    *out = value;
    return digits > 0;
}

// The checksum counts its own field as blanks; old tars summed signed bytes, both are taken.
bool checksum_matches(const unsigned char *block) {
    std::uint64_t stored = 0;
    if (!parse_number(block + kChecksum, kChecksumLen, &stored))
        return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        unsigned char c = i >= kChecksum && i < kChecksum + kChecksumLen ? ' ' : block[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

bool all_zero(const unsigned char *data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

// What long-name and pax records say about the next member.
struct Pending {
    bool has_name;
    bool has_size;
    std::uint64_t size;
    char name[kMemberNameSize];
};

bool set_name(TarReader *r, Pending *p, const char *name, std::size_t length) {
    if (length >= sizeof p->name || std::memchr(name, '\0', length) != nullptr) {
        char shown[200];
        quote(name, length < 120 ? length : 120, shown, sizeof shown);
        fail(r, "Member name too long: %s%s", shown, length < 120 ? "" : "...");
        return false;
    }
    std::memcpy(p->name, name, length);
    p->name[length] = '\0';
    p->has_name = true;
    return true;
}

// The data of a long-name ('L') or pax ('x', 'g') record, read whole.
bool read_record(TarReader *r, std::uint64_t size, char *buffer) {
    if (!inflate_exact(r, reinterpret_cast<unsigned char *>(buffer),
                       static_cast<std::size_t>(size)))
        return false;
    std::uint64_t rest = (kBlock - size % kBlock) % kBlock;
    return skip(r, rest);
}

// Pax records, "LENGTH KEY=VALUE\n" each: path and size are taken (from a member's own header
// only), sparse data is refused, the rest (times, owners, attributes) does not change where or
// what is written and is ignored.
bool parse_pax(TarReader *r, const char *data, std::size_t size, bool global, std::uint64_t header,
               Pending *p) {
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = 0, i = at;
        while (i < size && data[i] >= '0' && data[i] <= '9' && length < size)
            length = length * 10 + static_cast<std::size_t>(data[i++] - '0');
        if (i == at || i >= size || data[i] != ' ' || length > size - at || length < i - at + 3 ||
            data[at + length - 1] != '\n') {
            fail(r, "Malformed pax header at byte %llu of the archive",
                 static_cast<unsigned long long>(header));
            return false;
        }
        const char *key = data + i + 1;
        const char *end = data + at + length - 1;
        const char *equals =
            static_cast<const char *>(std::memchr(key, '=', static_cast<std::size_t>(end - key)));
        if (equals == nullptr) {
            fail(r, "Malformed pax header at byte %llu of the archive",
                 static_cast<unsigned long long>(header));
            return false;
        }
        std::size_t key_length = static_cast<std::size_t>(equals - key);
        const char *value = equals + 1;
        std::size_t value_length = static_cast<std::size_t>(end - value);
        auto is = [&](const char *name) {
            return key_length == std::strlen(name) && std::memcmp(key, name, key_length) == 0;
        };
        if (key_length >= 10 && std::memcmp(key, "GNU.sparse", 10) == 0) {
            fail(r, "Unsupported member type (sparse file) at byte %llu of the archive",
                 static_cast<unsigned long long>(header));
            return false;
        }
        if ((is("path") || is("size")) && global) {
            fail(r, "Unsupported global pax record at byte %llu of the archive",
                 static_cast<unsigned long long>(header));
            return false;
        }
        if (is("path") && !set_name(r, p, value, value_length))
            return false;
        if (is("size")) {
            std::uint64_t n = 0;
            std::size_t k = 0;
            for (; k < value_length && value[k] >= '0' && value[k] <= '9' && n < (1ull << 60); ++k)
                n = n * 10 + static_cast<unsigned>(value[k] - '0');
            if (k == 0 || k != value_length) {
                fail(r, "Malformed pax header at byte %llu of the archive",
                     static_cast<unsigned long long>(header));
                return false;
            }
            p->size = n;
            p->has_size = true;
        }
        at += length;
    }
    return true;
}

// The stored name made a path below the update directory: no leading "./", no empty or "."
// components, no trailing '/'. Refuses absolute names, "..", control characters and names
// that do not fit.
bool normalise(TarReader *r, TarMember *m) {
    const char *name = m->name;
    std::size_t length = std::strlen(name);
    char shown[200];
    quote(name, length < 120 ? length : 120, shown, sizeof shown);
    const char *more = length < 120 ? "" : "...";
    bool unsafe = name[0] == '/';
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f)
            unsafe = true;
    std::size_t out = 0;
    for (std::size_t i = 0; i < length && !unsafe;) {
        std::size_t end = i;
        while (end < length && name[end] != '/')
            ++end;
        std::size_t n = end - i;
        if (n == 2 && name[i] == '.' && name[i + 1] == '.') {
            unsafe = true;
        } else if (n > 0 && !(n == 1 && name[i] == '.')) {
            if (out + (out > 0) + n > r->path_room) {
                fail(r, "Member name too long: %s%s", shown, more);
                return false;
            }
            if (out > 0)
                m->path[out++] = '/';
            std::memcpy(m->path + out, name + i, n);
            out += n;
        }
        i = end + 1;
    }
    if (unsafe) {
        fail(r, "Unsafe member name: %s%s", shown, more);
        return false;
    }
    m->path[out] = '\0';
    return true;
}

}  // namespace

int tar_open(TarReader *r, int fd, std::size_t path_room) {
    std::memset(r, 0, sizeof *r);
    r->fd = fd;
    r->path_room = path_room < kMemberNameSize - 1 ? path_room : kMemberNameSize - 1;
    if (inflateInit2(&r->z, kGzipWindow) != Z_OK) {
        fail(r, "Cannot read the bundle: %s", "out of memory");
        return -1;
    }
    r->z_ready = true;
    return 0;
}

void tar_close(TarReader *r) {
    if (r->z_ready)
        inflateEnd(&r->z);
    r->z_ready = false;
}

int tar_next(TarReader *r, TarMember *m) {
    if (!skip(r, r->data_left + r->pad_left))
        return -1;
    r->data_left = r->pad_left = 0;
    Pending pending{};
    unsigned char block[kBlock];
    for (;;) {
        std::uint64_t at = r->position;
        if (!inflate_exact(r, block, kBlock))
            return -1;
        if (all_zero(block, kBlock)) {
            // The end: one zero block (two as written, one as GNU tar still reads), then only
            // zeros, whatever the record padding.
            for (;;) {
                std::size_t got = 0;
                if (!inflate_some(r, block, kBlock, &got))
                    return -1;
                if (!all_zero(block, got)) {
                    fail(r, "Data after the end of the archive in the bundle");
                    return -1;
                }
                if (got < kBlock)
                    return 0;
            }
        }
        if (!checksum_matches(block)) {
            fail(r, "Bad tar header at byte %llu of the archive",
                 static_cast<unsigned long long>(at));
            return -1;
        }
        std::uint64_t size = 0;
        if (!parse_number(block + kSize, kSizeLen, &size)) {
            fail(r, "Bad tar header at byte %llu of the archive",
                 static_cast<unsigned long long>(at));
            return -1;
        }
        char type = static_cast<char>(block[kType]);
        if (type == 'L' || type == 'x' || type == 'g') {
            std::uint64_t limit = type == 'L' ? kMemberNameSize : kPaxMax;
            if (size > limit) {
                if (type == 'L') {
                    fail(r, "Member name too long at byte %llu of the archive",
                         static_cast<unsigned long long>(at));
                } else {
                    fail(r, "Pax header too large at byte %llu of the archive",
                         static_cast<unsigned long long>(at));
                }
                return -1;
            }
            char *data = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
            if (data == nullptr) {
                fail(r, "Cannot read the bundle: %s", "out of memory");
                return -1;
            }
            bool ok = read_record(r, size, data);
            if (ok && type == 'L')
                ok = set_name(r, &pending, data,
                              field_length(reinterpret_cast<unsigned char *>(data),
                                           static_cast<std::size_t>(size)));
            else if (ok)
                ok = parse_pax(r, data, static_cast<std::size_t>(size), type == 'g', at, &pending);
            std::free(data);
            if (!ok)
                return -1;
            continue;
        }
        if (pending.has_name) {
            std::memcpy(m->name, pending.name, sizeof m->name);
        } else {
            // POSIX ustar keeps a prefix; GNU headers use that space for other fields.
            std::size_t n = field_length(block + kName, kNameLen);
            std::size_t prefix = std::memcmp(block + kMagic, "ustar\0", 6) == 0
                                     ? field_length(block + kPrefix, kPrefixLen)
                                     : 0;
            std::size_t o = 0;
            if (prefix > 0) {
                std::memcpy(m->name, block + kPrefix, prefix);
                o = prefix;
                m->name[o++] = '/';
            }
            std::memcpy(m->name + o, block + kName, n);
            m->name[o + n] = '\0';
        }
        if (pending.has_size)
            size = pending.size;
        std::size_t name_length = std::strlen(m->name);
        bool trailing_slash = name_length > 0 && m->name[name_length - 1] == '/';
        if (type == '0' || type == '\0' || type == '7') {
            m->kind = trailing_slash ? MemberKind::Folder : MemberKind::File;
        } else if (type == '5') {
            m->kind = MemberKind::Folder;
        } else {
            static constexpr struct {
                char type;
                const char *what;
            } kKinds[] = {{'1', "hard link"},
                          {'2', "symbolic link"},
                          {'3', "character device"},
                          {'4', "block device"},
                          {'6', "FIFO"},
                          {'S', "sparse file"},
                          {'V', "volume header"},
                          {'M', "multi-volume continuation"},
                          {'K', "long link name"}};
            const char *what = "unknown";
            for (const auto &k : kKinds)
                if (k.type == type)
                    what = k.what;
            char shown[200];
            quote(m->name, name_length < 120 ? name_length : 120, shown, sizeof shown);
            auto t = static_cast<unsigned char>(type);
            if (t >= 0x21 && t < 0x7f)
                fail(r, "Unsupported member type '%c' (%s): %s", type, what, shown);
            else
                fail(r, "Unsupported member type \\x%02x (%s): %s", t, what, shown);
            return -1;
        }
        if (!normalise(r, m))
            return -1;
        if (m->path[0] == '\0')
            m->kind = MemberKind::Skip;
        m->size = m->kind == MemberKind::File ? size : 0;
        // A folder's or skipped member's data is passed over, as tar does.
        r->data_left = size;
        r->pad_left = (kBlock - size % kBlock) % kBlock;
        if (m->kind != MemberKind::File) {
            if (!skip(r, r->data_left + r->pad_left))
                return -1;
            r->data_left = r->pad_left = 0;
        }
        return 1;
    }
}

long tar_read(TarReader *r, void *buffer, std::size_t size) {
    if (r->data_left == 0)
        return 0;
    std::size_t n = size < r->data_left ? size : static_cast<std::size_t>(r->data_left);
    if (n > 65536)
        n = 65536;
    if (!inflate_exact(r, static_cast<unsigned char *>(buffer), n))
        return -1;
    r->data_left -= n;
    return static_cast<long>(n);
}

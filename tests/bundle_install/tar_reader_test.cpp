// The bundle reader over archives made here byte by byte: what it takes (ustar, GNU long names,
// pax paths and sizes, several gzip members, zero padding) and what it refuses, with its reason.
#include "tar_reader.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// One header block; fields past the name are those of `tar --format=ustar` unless given.
Bytes header(const std::string &name, char type, std::size_t size, const char *magic = "ustar",
             const std::string &prefix = "") {
    // Builds one 512-byte header block. The name is cut at 100 bytes, and the long-name case
    // relies on that because its header name is replaced anyway.
    Bytes h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    // The size takes eleven octal digits at offset 124. For example, 3 becomes "00000000003".
    std::snprintf(&h[124], 12, "%011zo", size);
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    // The magic goes at offset 257. The plain "ustar" is followed by version "00". The GNU "ustar
    // " and its NUL fill both fields.
    std::memcpy(&h[257], magic, std::strlen(magic) + 1);
    if (std::strcmp(magic, "ustar") == 0)
        std::memcpy(&h[263], "00", 2);
    // The ustar prefix field at offset 345 is joined before the name, as the "fw/sub" case shows.
    std::memcpy(&h[345], prefix.data(), prefix.size());
    // The checksum is summed with its own field set to spaces. It is then written as six octal
    // digits and a NUL, and the eighth byte stays a space. Any byte changed afterwards, as in
    // bad_sum, breaks it.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// Pads to the next 512-byte boundary. Three bytes get 509 zeros. Exactly 512 bytes get none,
// because of the outer modulo.
Bytes padded(const Bytes &data) {
    return data + Bytes((512 - data.size() % 512) % 512, '\0');
}

Bytes member(const std::string &name, char type, const Bytes &data = "") {
    return header(name, type, data.size()) + padded(data);
}

// Each record reads "LEN key=value\n", and LEN includes its own digits. For "size=4" (6 bytes), n
// starts at 9, and 1+6+2 equals 9, giving "9 size=4\n". For a 15-byte record, 18 fails because
// 2+15+2 is 19, so n becomes 19.
Bytes pax(const std::vector<std::string> &records, char type = 'x') {
    Bytes body;
    for (const auto &r : records) {
        // The length counts itself.
        std::size_t n = r.size() + 3;
        while (std::to_string(n).size() + r.size() + 2 != n)
            ++n;
        body += std::to_string(n) + " " + r + "\n";
    }
    return member("PaxHeaders/x", type, body);
}

// Two zero blocks form the tar end marker.
const Bytes kEnd(1024, '\0');

Bytes gzip(const Bytes &data) {
    z_stream z{};
    // A window-bits value of 31 (15 plus 16) makes zlib write a gzip header and trailer rather
    // than a raw zlib stream.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The output is sized from deflateBound plus slack, so that one Z_FINISH call ends the stream.
    // The result is then cut to total_out.
    Bytes out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every member the reader gives, with the bytes of each file, then "end" or its reason.
std::string read_all(const Bytes &bundle, std::size_t room = 499) {
    // The bundle goes into an anonymous in-memory file, so the reader works on a real descriptor
    // without touching the disk.
    int fd = memfd_create("bundle", 0);
    EXPECT_EQ(write(fd, bundle.data(), bundle.size()), static_cast<ssize_t>(bundle.size()));
    static TarReader reader;
    std::string out;
    // room is the longest path accepted below the update directory. With 13, a 13-byte path passes
    // and a 14-byte path is refused.
    if (tar_open(&reader, fd, room) != 0)
        return "open failed";
    TarMember m;
    for (;;) {
        // A positive result is a member, 0 is a clean end, and a negative result leaves its reason
        // in reader.error.
        int got = tar_next(&reader, &m);
        if (got <= 0) {
            out += got == 0 ? "end" : std::string("error: ") + reader.error;
            break;
        }
        // Indexed by the MemberKind value, so this order must match File, Folder, Skip.
        const char *kinds[] = {"file", "folder", "skip"};
        out += std::string(kinds[static_cast<int>(m.kind)]) + " " + m.path + " [" + m.name + "]";
        if (m.kind == MemberKind::File) {
            std::string data;
            char buffer[7];  // small reads cross the blocks
            long n;
            while ((n = tar_read(&reader, buffer, sizeof buffer)) > 0)
                data.append(buffer, static_cast<std::size_t>(n));
            out += " = " + data;
        }
        out += "\n";
    }
    tar_close(&reader);
    close(fd);
    return out;
}

struct Case {
    const char *what;
    Bytes bundle;
    std::string expected;
};

TEST(TarReader, TakesFilesAndFoldersInEveryHeaderForm) {
    const std::string long_name = "fw/" + std::string(150, 'n') + ".ipk";
    // Points worth knowing. A bare "./" gives an empty path and is skipped. ".//fw/./b" loses its
    // "./" and empty parts. The pax size of 4 overrides the header's 0. One end block plus zero
    // padding, or several gzip members followed by zeros, still ends cleanly.
    const Case cases[] = {
        {"ustar, as bundle-pack writes it",
         gzip(member("fw/", '5') + member("fw/manifest.txt", '0', "{\"order\":[]}") +
              member("fw/a.ipk", '0', std::string(1000, 'a').substr(0, 3)) + kEnd),
         "folder fw [fw/]\nfile fw/manifest.txt [fw/manifest.txt] = {\"order\":[]}\n"
         "file fw/a.ipk [fw/a.ipk] = aaa\nend"},
        {"\"./\" members and names, as tar -C folder . writes them",
         gzip(member("./", '5') + member("./fw/", '5') + member(".//fw/./b", '0', "b") + kEnd),
         "skip  [./]\nfolder fw [./fw/]\nfile fw/b [.//fw/./b] = b\nend"},
        {"GNU long name",
         gzip(member("././@LongLink", 'L', long_name + '\0') + header("fw/nnn", '0', 1, "ustar  ") +
              padded("x") + kEnd),
         "file " + long_name + " [" + long_name + "] = x\nend"},
        {"ustar prefix", gzip(header("a.ipk", '0', 2, "ustar", "fw/sub") + padded("ab") + kEnd),
         "file fw/sub/a.ipk [fw/sub/a.ipk] = ab\nend"},
        {"pax path and size; times and owners ignored",
         gzip(
             pax({"mtime=1700000000.5", "uid=1000", "uname=someone", "path=fw/pax.ipk", "size=4"}) +
             header("fw/short", '0', 0) + padded("paxy") + kEnd),
         "file fw/pax.ipk [fw/pax.ipk] = paxy\nend"},
        {"global pax header without path or size",
         gzip(pax({"comment=made here"}, 'g') + member("f", '0', "1") + kEnd),
         "file f [f] = 1\nend"},
        {"old file type, trailing slash is a folder, contiguous file",
         gzip(member("d/", '\0') + member("c", '7', "c") + kEnd),
         "folder d [d/]\nfile c [c] = c\nend"},
        {"one end block, then GNU tar's record padding",
         gzip(member("f", '0', "1") + Bytes(512 * 19, '\0')), "file f [f] = 1\nend"},
        {"two gzip members, then zeros after the last",
         gzip(member("one", '0', "1")) + gzip(member("two", '0', "2") + kEnd) + Bytes(9, '\0'),
         "file one [one] = 1\nfile two [two] = 2\nend"},
        {"a folder's data is passed over", gzip(member("d", '5', "junk") + member("f", '0') + kEnd),
         "folder d [d]\nfile f [f] = \nend"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(c.bundle), c.expected);
    }
}

TEST(TarReader, RefusesWhatIsNotAFileOrFolderWithASafeName) {
    const Bytes ok = member("fw/a", '0', "a");
    Bytes bad_sum = member("f", '0', "1");
    // Changing the name after the checksum was written makes only the checksum wrong. The error
    // names byte 1024, because the good member before it takes two blocks.
    bad_sum[0] = 'g';
    Bytes bad_crc = gzip(ok + kEnd);
    // A gzip stream ends with a four-byte CRC-32 and then the four-byte input length, both
    // little-endian. Offset size-6 falls inside the CRC, and size-1 is the top byte of the length.
    bad_crc[bad_crc.size() - 6] ^= 1;
    Bytes bad_length = gzip(ok + kEnd);
    bad_length[bad_length.size() - 1] ^= 1;
    // Errors about a named member quote its name, with control bytes shown as \x escapes. Errors
    // found before a name is known, such as pax records, give the archive byte offset of the
    // header.
    const Case cases[] = {
        {"hard link", gzip(ok + member("fw/h", '1') + kEnd),
         "file fw/a [fw/a] = a\nerror: Unsupported member type '1' (hard link): fw/h"},
        {"symbolic link", gzip(member("fw", '2') + kEnd),
         "error: Unsupported member type '2' (symbolic link): fw"},
        {"character device", gzip(member("null", '3') + kEnd),
         "error: Unsupported member type '3' (character device): null"},
        {"block device", gzip(member("sda", '4') + kEnd),
         "error: Unsupported member type '4' (block device): sda"},
        {"FIFO", gzip(member("p", '6') + kEnd), "error: Unsupported member type '6' (FIFO): p"},
        {"GNU sparse", gzip(member("s", 'S') + kEnd),
         "error: Unsupported member type 'S' (sparse file): s"},
        {"pax sparse", gzip(pax({"GNU.sparse.major=1"}) + member("s", '0') + kEnd),
         "error: Unsupported member type (sparse file) at byte 0 of the archive"},
        {"volume header", gzip(member("label", 'V') + kEnd),
         "error: Unsupported member type 'V' (volume header): label"},
        {"multi-volume", gzip(member("m", 'M') + kEnd),
         "error: Unsupported member type 'M' (multi-volume continuation): m"},
        {"unknown type", gzip(member("u", 'Z') + kEnd),
         "error: Unsupported member type 'Z' (unknown): u"},
        {"unprintable type", gzip(member("u", '\x01') + kEnd),
         "error: Unsupported member type \\x01 (unknown): u"},
        {"global pax path", gzip(pax({"path=x"}, 'g') + ok + kEnd),
         "error: Unsupported global pax record at byte 0 of the archive"},
        {"absolute name", gzip(member("/etc/passwd", '0', "x") + kEnd),
         "error: Unsafe member name: /etc/passwd"},
        {"climbing out", gzip(member("fw/../../etc/passwd", '0', "x") + kEnd),
         "error: Unsafe member name: fw/../../etc/passwd"},
        {"control character", gzip(member("fw/\x1b[2Ja", '0', "x") + kEnd),
         "error: Unsafe member name: fw/\\x1b[2Ja"},
        {"pax path with a line end", gzip(pax({"path=fw/a\nb"}) + member("f", '0') + kEnd),
         "error: Unsafe member name: fw/a\\x0ab"},
        {"header checksum", gzip(ok + bad_sum + kEnd),
         "file fw/a [fw/a] = a\nerror: Bad tar header at byte 1024 of the archive"},
        {"malformed pax record", gzip(member("PaxHeaders/x", 'x', "9 path\n") + ok + kEnd),
         "error: Malformed pax header at byte 0 of the archive"},
        {"data after the archive's end", gzip(ok + kEnd + "x"),
         "file fw/a [fw/a] = a\nerror: Data after the end of the archive in the bundle"},
        {"no end block", gzip(ok), "file fw/a [fw/a] = a\nerror: The bundle is truncated"},
        {"cut inside a file's data", gzip(ok.substr(0, 512)),
         "file fw/a [fw/a] = \nerror: The bundle is truncated"},
        {"cut gzip stream", gzip(ok + kEnd).substr(0, 20), "error: The bundle is truncated"},
        {"gzip data check", bad_crc,
         "file fw/a [fw/a] = a\nerror: Corrupt gzip data in the bundle: incorrect data check"},
        {"gzip length check", bad_length,
         "file fw/a [fw/a] = a\nerror: Corrupt gzip data in the bundle: incorrect length check"},
        {"garbage after the gzip stream", gzip(ok + kEnd) + "PK",
         "file fw/a [fw/a] = a\nerror: Data after the end of the gzip stream in the bundle"},
        {"a plain tar", ok + kEnd, "error: The bundle is not gzip-compressed"},
        {"a zip file", Bytes("PK\x03\x04") + Bytes(100, 'z'),
         "error: The bundle is not gzip-compressed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(c.bundle), c.expected);
    }
}

// The path must fit below the update directory; "./" and empty components do not count.
TEST(TarReader, PathsLongerThanTheRoomAreRefused) {
    // "./fw//0123456789" becomes "fw/0123456789", which is 13 bytes and fits room 13.
    // "fw/01234567890" is 14 bytes and does not.
    EXPECT_EQ(read_all(gzip(member("./fw//0123456789", '0', "x") + kEnd), 13),
              "file fw/0123456789 [./fw//0123456789] = x\nend");
    EXPECT_EQ(read_all(gzip(member("fw/01234567890", '0', "x") + kEnd), 13),
              "error: Member name too long: fw/01234567890");
    // A 600-byte GNU long name is over the default room, so it is refused while its header is
    // still being read.
    EXPECT_EQ(read_all(gzip(member("././@LongLink", 'L', std::string(600, 'n')) + kEnd)),
              "error: Member name too long at byte 0 of the archive");
}

}  // namespace

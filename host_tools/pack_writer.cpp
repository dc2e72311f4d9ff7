/*
 * Writes a bundle as a ustar archive, compressed with zlib, into a temporary file beside the
 * output. pack creates the file, and put_archive writes the folder header, then the members in
 * name order with the manifest placed where its name sorts, then two zero blocks. pack then sets
 * the mode from the umask, syncs, and renames the file over the output. Writer keeps the zlib
 * stream and one output buffer, which put drains after each deflate call. Headers fix the owner,
 * modes and time so that equal inputs give equal bytes.
 */
#include "pack_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive_name.hpp"
#include "bundle_layout.hpp"
#include "io_loops.hpp"

// put and put_package test this after each step, and pack tests it before keeping the file.
volatile std::sig_atomic_t pack_interrupted = 0;

namespace {

constexpr const char *kProgram = kPackProgram;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;

// The modification time of every member: SOURCE_DATE_EPOCH when it is a plain number of
// seconds a header can hold, else 0.
std::uint64_t archive_time() {
    const char *text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr)
        return 0;
    // A digit is accepted only while value is at most kOctal11Max, so the multiply never
    // overflows; the check after the loop catches a last digit that pushed value past it. An empty
    // value, or one like 12a, gives 0 with a warning.
    std::uint64_t value = 0;
    bool valid = *text != '\0';
    for (const char *c = text; valid && *c != '\0'; ++c) {
        valid = *c >= '0' && *c <= '9' && value <= kOctal11Max;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (!valid || value > kOctal11Max) {
        std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a number of seconds; using 0\n",
                     kProgram);
        return 0;
    }
    return value;
}

// The gzip stream into the temporary file: fixed header (no name, time 0), so equal input gives
// equal bytes.
struct Writer {
    int fd = -1;
    z_stream z{};
    bool started = false;
    std::array<unsigned char, 65536> out{};

    Writer() = default;
    ~Writer() {
        if (started)
            deflateEnd(&z);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool start() {
        // 15 + 16: a gzip wrapper with zlib's minimal header.
        started = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                               Z_DEFAULT_STRATEGY) == Z_OK;
        return started;
    }

    bool drain() { return write_all(fd, out.data(), out.size() - z.avail_out) == 0; }

    bool put(const void *data, std::size_t size, int flush = Z_NO_FLUSH) {
        z.next_in = static_cast<Bytef *>(const_cast<void *>(data));
        z.avail_in = static_cast<uInt>(size);
        int result = Z_OK;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = deflate(&z, flush);
            // A stream error, a failed write or an interruption stops at once, and pack then
            // removes the temporary file.
            if (result == Z_STREAM_ERROR || !drain() || pack_interrupted)
                return false;
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return true;
    }

    bool finish() { return put(nullptr, 0, Z_FINISH); }
};

// Writes width-1 zero-padded octal digits plus snprintf's NUL; for example, octal(field, 8, 0644)
// gives 0000644. Values for the 12-wide fields stay at or below kOctal11Max, which is eleven
// digits.
void octal(char *field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// One ustar header: owned by 0:0 ("root"), the given mode, size and time.
bool put_header(Writer *w, const std::string &full, bool directory, std::uint64_t size,
                std::uint64_t time) {
    std::string prefix, name;
    if (!split_name(full, &prefix, &name))
        return false;
    // h starts all zero, so a field copied without a NUL, such as a name of exactly 100 bytes, may
    // fill its field whole.
    std::array<char, kBlock> h{};
    std::memcpy(&h[0], name.data(), name.size());
    octal(&h[100], 8, directory ? 0755 : 0644);
    octal(&h[108], 8, 0);
    octal(&h[116], 8, 0);
    octal(&h[124], 12, size);
    octal(&h[136], 12, time);
    // ustar sums the header with the checksum field read as eight blanks, hence the blanks before
    // summing.
    std::memset(&h[148], ' ', 8);
    h[156] = directory ? '5' : '0';
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memcpy(&h[265], "root", 4);
    std::memcpy(&h[297], "root", 4);
    octal(&h[329], 8, 0);
    octal(&h[337], 8, 0);
    std::memcpy(&h[345], prefix.data(), prefix.size());
    // 512 bytes of at most 255 each sum to 130560 at most, which six octal digits hold.
    unsigned sum = 0;
    for (char c : h)
        sum += static_cast<unsigned char>(c);
    // Example: a sum of 5000 is written as 011610.
    std::snprintf(&h[148], 8, "%06o", sum);  // six digits, NUL, and the blank kept from above
    h[155] = ' ';
    return w->put(h.data(), h.size());
}

bool put_padding(Writer *w, std::uint64_t size) {
    static constexpr std::array<char, kBlock> zeros{};
    // Pads the data to the next 512-byte boundary; for example, a size of 700 leaves 188 over and
    // needs 324 zero bytes, while a multiple of 512 needs none.
    std::size_t rest = static_cast<std::size_t>(size % kBlock);
    return rest == 0 || w->put(zeros.data(), kBlock - rest);
}

// Copies one package into the archive, exactly the size its header gave. 0, or -1 (`reported`
// set when it printed why).
int put_package(Writer *w, const std::string &member, const Package &p, std::uint64_t time,
                bool *reported) {
    // The package must still be the regular file check_inputs recorded by device and inode, so a
    // file swapped in between is refused; O_NONBLOCK keeps a FIFO from blocking the open.
    int fd = open(p.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != p.dev ||
        st.st_ino != p.ino) {
        std::fprintf(stderr, "%s: %s: changed while being packed\n", kProgram, p.source.c_str());
        *reported = true;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The header takes the size fstat gives now, and the loop copies exactly that many bytes: a
    // file that shrinks meets end of file early and is reported, and bytes added beyond size are
    // never read.
    auto size = static_cast<std::uint64_t>(st.st_size);
    bool ok = put_header(w, member, false, size, time);
    std::array<char, 65536> buffer{};
    std::uint64_t left = size;
    const char *why = nullptr;
    while (ok && left > 0) {
        ssize_t n = read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        // A read broken by a signal is retried unless pack_interrupted is set; then n < 0 fails
        // the member.
        if (n < 0 && errno == EINTR && !pack_interrupted)
            continue;
        if (n <= 0) {
            why = n == 0 ? "changed while being packed" : std::strerror(errno);
            ok = false;
            break;
        }
        ok = w->put(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    close(fd);
    if (why != nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, p.source.c_str(), why);
        *reported = true;
    }
    return ok && put_padding(w, size) ? 0 : -1;
}

// The whole archive: the folder, then its files sorted by name. 0, or -1.
int put_archive(Writer *w, const std::string &base, const std::vector<Package> &packages,
                std::uint64_t time, bool *reported) {
    const std::string manifest = manifest_text(packages);
    // Sorting pointers leaves the caller's vector, and so the manifest's order, unchanged while
    // members go out by name.
    std::vector<const Package *> sorted;
    for (const Package &p : packages)
        sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(),
              [](const Package *a, const Package *b) { return a->name < b->name; });
    if (!w->start() || !put_header(w, base + "/", true, 0, time))
        return -1;
    bool manifest_done = false;
    auto put_manifest = [&]() {
        manifest_done = true;
        return put_header(w, base + "/" + kManifestName, false, manifest.size(), time) &&
               w->put(manifest.data(), manifest.size()) && put_padding(w, manifest.size());
    };
    for (const Package *p : sorted) {
        // The manifest goes before the first package whose name sorts after it, so every member,
        // the manifest included, comes in name order.
        if (!manifest_done && p->name > kManifestName && !put_manifest())
            return -1;
        if (put_package(w, base + "/" + p->name, *p, time, reported) != 0)
            return -1;
    }
    static constexpr std::array<char, 2 * kBlock> end{};
    // With no package sorting after it, the manifest goes last; the two zero blocks end the tar,
    // and finish flushes the gzip trailer.
    if ((!manifest_done && !put_manifest()) || !w->put(end.data(), end.size()) || !w->finish())
        return -1;
    return 0;
}

// Writes the archive into a temporary file beside the output, renamed over it only once
// complete and on disk. 0 or -1 after a message.
}  // namespace

int pack(const std::string &output, const std::vector<Package> &packages) {
    auto slash = output.rfind('/');
    // The temporary file lives in the output's own folder so that rename replaces the output in
    // one step within one filesystem.
    std::string dir = slash == std::string::npos ? "./" : output.substr(0, slash + 1);
    std::string temp = dir + ".bundle-pack.XXXXXX";  // short: the output's name may be 255 long
    Writer w;
    w.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (w.fd < 0) {
        std::fprintf(stderr, "%s: cannot create a file beside %s: %s\n", kProgram, output.c_str(),
                     std::strerror(errno));
        return -1;
    }
    // umask can only be read by setting it, so it is set to 0 and restored at once; the archive
    // then gets 0666 less the umask, as a newly created file would.
    mode_t mask = umask(0);
    umask(mask);
    bool reported = false;
    // Cleared so that a failure that sets no errno, such as one inside zlib, is reported as
    // compression failed.
    errno = 0;
    bool ok = put_archive(&w, std::string(archive_base_name(output)), packages, archive_time(),
                          &reported) == 0 &&
              !pack_interrupted && fchmod(w.fd, 0666 & ~mask) == 0 && fsync(w.fd) == 0 &&
              rename(temp.c_str(), output.c_str()) == 0;
    if (!ok && !reported && !pack_interrupted)
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, output.c_str(),
                     errno != 0 ? std::strerror(errno) : "compression failed");
    if (!ok)
        unlink(temp.c_str());
    close(w.fd);
    // The rename itself must outlive a power cut on the build host; a failed sync leaves the
    // archive in place all the same.
    if (ok)
        (void)sync_dir(dir.c_str());
    return ok ? 0 : -1;
}

bool split_name(const std::string &full, std::string *prefix, std::string *name) {
    if (full.size() <= kNameField) {
        prefix->clear();
        *name = full;
        return true;
    }
    // Slashes are tried from the left, so the prefix is the shortest that leaves a name of at most
    // 100 bytes. Example: "bundle/" plus a 100-byte name is 107 bytes and splits at the slash at 6
    // into prefix bundle and that name; "base/" plus a 110-byte name has no split and gives false.
    for (std::size_t slash = full.find('/'); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
        std::size_t rest = full.size() - slash - 1;
        // A folder's own name may go whole into the prefix: "prefix/" with an empty name.
        bool folder = rest == 0 && slash + 1 == full.size();
        if (slash <= kPrefixField && (rest > 0 || folder) && rest <= kNameField) {
            *prefix = full.substr(0, slash);
            *name = full.substr(slash + 1);
            return true;
        }
    }
    return false;
}

// The bundle reader over any bytes: it ends (a member, the end, or a reason), and every member it
// gives has a safe relative path that fits, and exactly as many data bytes as it announced.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_check.hpp"
#include "tar_reader.hpp"

namespace {

TarReader reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    int fd = memfd_create("bundle", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    constexpr std::size_t kRoom = 40;
    FUZZ_CHECK(tar_open(&reader, fd, kRoom) == 0);
    TarMember m;
    int got;
    while ((got = tar_next(&reader, &m)) > 0) {
        std::size_t length = std::strlen(m.path);
        FUZZ_CHECK(length <= kRoom);
        FUZZ_CHECK(m.kind == MemberKind::Skip ? length == 0 : length > 0);
        FUZZ_CHECK(m.path[0] != '/' && (length == 0 || m.path[length - 1] != '/'));
        FUZZ_CHECK(std::strstr(m.path, "//") == nullptr);
        for (std::size_t i = 0; i < length; ++i)
            FUZZ_CHECK(static_cast<unsigned char>(m.path[i]) >= 0x20 && m.path[i] != 0x7f);
        // No component is "." or "..".
        for (const char *c = m.path; *c != '\0';) {
            const char *end = std::strchr(c, '/');
            std::size_t n = end != nullptr ? static_cast<std::size_t>(end - c) : std::strlen(c);
            FUZZ_CHECK(!(n == 1 && c[0] == '.') && !(n == 2 && c[0] == '.' && c[1] == '.'));
            c += n + (end != nullptr);
        }
        std::uint64_t total = 0;
        char buffer[4096];
        long n;
        while ((n = tar_read(&reader, buffer, sizeof buffer)) > 0)
            total += static_cast<std::uint64_t>(n);
        if (n < 0) {
            got = -1;
            break;
        }
        FUZZ_CHECK(total == m.size);
    }
    FUZZ_CHECK(got == 0 || reader.error[0] != '\0');
    tar_close(&reader);
    close(fd);
    return 0;
}

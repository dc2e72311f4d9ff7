// bundle-pack's pieces: the device limits it checks before writing, and the ustar headers it
// writes, read back here by a parser of the test's own.
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pack_rules.hpp"
#include "pack_writer.hpp"
#include "support/sandbox.hpp"

namespace {

using zu_test::Sandbox;

// Runs check_inputs on packages (host paths) and returns its count with what it printed.
struct Checked {
    int problems;
    std::string err;
};
Checked check(const std::string &output, std::vector<Package> *packages) {
    testing::internal::CaptureStderr();
    int problems = check_inputs(output, packages);
    return {problems, testing::internal::GetCapturedStderr()};
}

std::vector<Package> packages_of(const std::vector<std::string> &sources) {
    std::vector<Package> packages;
    for (const std::string &source : sources) {
        packages.emplace_back();
        packages.back().source = source;
    }
    return packages;
}

TEST(PackRules, NamesAndManifestTheDeviceTakes) {
    const struct {
        const char *name;
        const char *problem;
    } rows[] = {
        {"a.ipk", ""},
        {"a b;$(x).ipk", ""},
        {"Manifest.txt", ""},
        {"", "names no file"},
        {".", "names no file"},
        {"..", "names no file"},
        {"manifest.txt", "would be taken for the bundle's manifest.txt"},
        {"a\nb.ipk", "holds a control character"},
        {"a\x7f.ipk", "holds a control character"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(name_problem(row.name), row.problem) << row.name;

    std::vector<Package> packages = packages_of({"x", "y"});
    packages[0].name = "z.ipk";
    packages[1].name = "q\"u\\o.ipk";
    EXPECT_EQ(manifest_text(packages), "{\"order\":[\"z.ipk\",\"q\\\"u\\\\o.ipk\"]}\n");
    EXPECT_EQ(manifest_text({}), "{\"order\":[]}\n");
}

// The device runs "opkg install PATH" from a text of 511 characters, PATH quoted when it holds a
// quote ("'" becomes "'\''"). With a 155-character base name (the most a ustar prefix holds) and
// a package name of 82 quotes, "opkg install '/tmp/update/" + base + "/" + name + "'" is
// 13 + 1 + 12 + 155 + 1 + 4 * 82 + 1 = 511 characters: the last that fits. One letter more does
// not.
TEST(PackRules, InstallCommandAtTheDevicesTextSize) {
    Sandbox box;
    const std::string base(155, 'b');
    const std::string quotes(82, '\'');
    box.write("/src/" + quotes, "p");
    box.write("/src/a" + quotes, "p");
    const std::string output = box.host("/out/" + base + ".tar.gz");

    std::vector<Package> fits = packages_of({box.host("/src/" + quotes)});
    Checked ok = check(output, &fits);
    EXPECT_EQ(ok.problems, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(fits[0].name, quotes);

    std::vector<Package> over = packages_of({box.host("/src/a" + quotes)});
    Checked refused = check(output, &over);
    EXPECT_EQ(refused.problems, 1);
    EXPECT_EQ(refused.err, "Command too long: opkg install /tmp/update/" + base + "/a" + quotes +
                               "\nbundle-pack: " + over[0].source +
                               ": the device's install command would not fit its 511 characters\n");
}

TEST(PackWriter, NamesSplitAtTheUstarFields) {
    const std::string p155(155, 'p');
    const struct {
        std::string full;
        bool fits;
        std::string prefix, name;
    } rows[] = {
        {"b/" + std::string(98, 'n'), true, "", "b/" + std::string(98, 'n')},
        {"b/" + std::string(99, 'n'), true, "b", std::string(99, 'n')},
        {p155 + "/" + std::string(100, 'n'), true, p155, std::string(100, 'n')},
        {p155 + "/", true, p155, ""},
        {p155 + "p/a", false, "", ""},
        {"b/" + std::string(101, 'n'), false, "", ""},
        {std::string(101, 'n'), false, "", ""},
    };
    for (const auto &row : rows) {
        std::string prefix = "unset", name = "unset";
        ASSERT_EQ(split_name(row.full, &prefix, &name), row.fits) << row.full;
        if (row.fits) {
            EXPECT_EQ(prefix, row.prefix) << row.full;
            EXPECT_EQ(name, row.name) << row.full;
        }
    }
}

std::string gunzip(const std::string &path) {
    std::string data;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return data;
    char chunk[4096];
    int got;
    while ((got = gzread(file, chunk, sizeof chunk)) > 0)
        data.append(chunk, static_cast<std::size_t>(got));
    gzclose(file);
    return data;
}

// A NUL-ended field, or the whole field when it fills its width.
std::string field(const std::string &header, std::size_t at, std::size_t width) {
    std::string text = header.substr(at, width);
    return text.substr(0, text.find('\0'));
}

TEST(PackWriter, ArchiveReadBackHeaderByHeader) {
    Sandbox box;
    box.write("/src/z.ipk", std::string(600, 'z'));
    box.write("/src/a.ipk", "a");
    std::vector<Package> packages = packages_of({box.host("/src/z.ipk"), box.host("/src/a.ipk")});
    const std::string output = box.host("/out/fw-1.tar.gz");
    box.mkdir("/out");
    ASSERT_EQ(check(output, &packages).problems, 0);
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    int packed = pack(output, packages);
    ::unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(packed, 0);

    const std::string manifest = "{\"order\":[\"z.ipk\",\"a.ipk\"]}\n";
    const struct {
        const char *name;
        const char *mode;
        char type;
        std::string content;
    } members[] = {
        {"fw-1/", "0000755", '5', ""},
        {"fw-1/a.ipk", "0000644", '0', "a"},
        {"fw-1/manifest.txt", "0000644", '0', manifest},
        {"fw-1/z.ipk", "0000644", '0', std::string(600, 'z')},
    };
    const std::string tar = gunzip(output);
    std::size_t at = 0;
    for (const auto &m : members) {
        SCOPED_TRACE(m.name);
        ASSERT_LE(at + 512, tar.size());
        const std::string h = tar.substr(at, 512);
        EXPECT_EQ(field(h, 0, 100), m.name);
        EXPECT_EQ(field(h, 100, 8), m.mode);
        EXPECT_EQ(field(h, 108, 8), "0000000");  // uid
        EXPECT_EQ(field(h, 116, 8), "0000000");  // gid
        char size[16];
        std::snprintf(size, sizeof size, "%011zo", m.content.size());
        EXPECT_EQ(field(h, 124, 12), size);
        EXPECT_EQ(field(h, 136, 12), "14524770400");  // 1700000000 seconds
        EXPECT_EQ(h[156], m.type);
        EXPECT_EQ(h.substr(257, 8), std::string("ustar\0"
                                                "00",
                                                8));
        EXPECT_EQ(field(h, 265, 32), "root");
        EXPECT_EQ(field(h, 297, 32), "root");
        EXPECT_EQ(field(h, 345, 155), "");  // every name fits the name field
        // The checksum: every byte of the header, the checksum field counted as blanks, in six
        // octal digits, a NUL and a blank.
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i)
            sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
        char expected[8];
        std::snprintf(expected, sizeof expected, "%06o", sum);
        EXPECT_EQ(h.substr(148, 8), std::string(expected) + std::string("\0 ", 2));
        at += 512;
        EXPECT_EQ(tar.substr(at, m.content.size()), m.content);
        std::size_t padded = (m.content.size() + 511) / 512 * 512;
        EXPECT_EQ(tar.substr(at + m.content.size(), padded - m.content.size()),
                  std::string(padded - m.content.size(), '\0'));
        at += padded;
    }
    EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));  // the two blocks that end a tar
}

}  // namespace

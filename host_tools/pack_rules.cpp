/*
 * Checks, before bundle-pack writes anything, that the output's base name, each package's file
 * name, and the device paths and install commands they become fit the device's limits. Each
 * failure is printed as one line and counted, so one run shows every refusal. check_inputs fills
 * each Package's name from the last part of its source and records its device and inode, which the
 * writer compares against later. manifest_text builds the same text the writer stores, so the size
 * checked here is the size written.
 */
#include "pack_rules.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "archive_name.hpp"
#include "bundle_layout.hpp"
#include "manifest.hpp"
#include "pack_writer.hpp"

namespace {

constexpr const char *kProgram = kPackProgram;

// One JSON string literal for a file name (which holds no control characters).
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Only a quote and a backslash are escaped, which suffices only because name_problem
        // refuses control characters.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string manifest_text(const std::vector<Package> &packages) {
    // Example: packages named a.ipk and b"c give {"order":["a.ipk","b\"c"]} followed by a newline.
    std::string manifest = "{\"order\":[";
    for (std::size_t i = 0; i < packages.size(); ++i) {
        if (i > 0)
            manifest += ',';
        manifest += json_string(packages[i].name);
    }
    return manifest + "]}\n";
}

std::string name_problem(const std::string &name) {
    if (name.empty() || name == "." || name == "..")
        return "names no file";
    // A package with the manifest's name would land on the manifest's own path in the bundle
    // folder.
    if (name == kManifestName)
        return std::string("would be taken for the bundle's ") + kManifestName;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return "holds a control character";
    return "";
}

int check_inputs(const std::string &output, std::vector<Package> *packages) {
    int problems = 0;
    auto refuse = [&problems](const std::string &text) {
        std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
        ++problems;
    };
    const std::string limit = std::string(" would exceed the device's ") + kTextLimitWords;
    auto base = archive_base_name(output);
    char package_dir[kTextSize];
    bool fits = package_dir_of(output, package_dir, sizeof package_dir) == 0;
    // The three base-name checks return at once, since every later path is built from base and
    // package_dir and would only repeat the refusal.
    if (base.empty()) {
        refuse(output +
               ": the file name leaves no base name, so the device would take packages "
               "from " +
               kUpdateDir + "/ itself");
        return problems;
    }
    if (base == "." || base == "..") {
        refuse(output + ": the base name " + std::string(base) + " names no folder");
        return problems;
    }
    if (!fits) {
        refuse(output + ": the package folder " + kUpdateDir + "/" + std::string(base) + limit);
        return problems;
    }
    std::string manifest = std::string(package_dir) + "/" + kManifestName;
    // From here on refusals do not return, so one run lists every path, name and size that fails.
    if (manifest.size() >= kTextSize)
        refuse(output + ": the manifest's path " + manifest + limit);
    std::string prefix, name;
    if (!split_name(std::string(base) + "/" + kManifestName, &prefix, &name))
        refuse(output + ": the base name " + std::string(base) + " is too long for a tar header");

    std::set<std::string> names;
    for (Package &p : *packages) {
        auto slash = p.source.rfind('/');
        // A source without a slash is its own name; a trailing slash gives an empty name, which
        // name_problem refuses.
        p.name = slash == std::string::npos ? p.source : p.source.substr(slash + 1);
        std::string why = name_problem(p.name);
        if (!why.empty()) {
            refuse(p.source + ": the file name " + why);
            continue;
        }
        // Both files would land on one path in the bundle folder.
        if (!names.insert(p.name).second) {
            refuse(p.source + ": a second package named " + p.name);
            continue;
        }
        // Not blocking, so that a FIFO given by mistake is refused rather than waited on.
        int fd = open(p.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            refuse(p.source + ": not a readable regular file" +
                   (fd < 0 ? std::string(" (") + std::strerror(errno) + ")" : ""));
            if (fd >= 0)
                close(fd);
            continue;
        }
        close(fd);
        // The device and inode checked here let the writer notice another file put in this one's
        // place before packing.
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        if (static_cast<std::uint64_t>(st.st_size) > kOctal11Max)
            refuse(p.source + ": larger than a tar header can describe");
        std::string path = std::string(package_dir) + "/" + p.name;
        char command[kTextSize];
        if (path.size() >= kTextSize)
            refuse(p.source + ": the path " + path + limit);
        else if (install_command(path.c_str(), command) != 0)
            refuse(p.source + ": the device's install command would not fit its " +
                   kTextLimitWords);
        // Only whether the member name splits matters here; prefix and name are scratch.
        if (!split_name(std::string(base) + "/" + p.name, &prefix, &name))
            refuse(p.source + ": the name " + std::string(base) + "/" + p.name +
                   " is too long for a tar header");
    }

    std::size_t manifest_size = manifest_text(*packages).size();
    if (manifest_size > static_cast<std::size_t>(kManifestMaxSize))
        refuse(output + ": the manifest would be " + std::to_string(manifest_size) +
               " bytes, more than the device reads (" + std::to_string(kManifestMaxSize) + ")");
    struct stat out {};
    char real_out[PATH_MAX];
    bool out_exists = stat(output.c_str(), &out) == 0;
    bool out_real = realpath(output.c_str(), real_out) != nullptr;
    for (const Package &p : *packages) {
        char real[PATH_MAX];
        bool same_path = out_real && realpath(p.source.c_str(), real) != nullptr &&
                         std::strcmp(real, real_out) == 0;
        // An output that is one of the packages is caught by equal resolved paths, or, when the
        // output exists, by the same device and inode, which also covers a hard link; ino stays 0
        // for a package refused before its stat, so it never matches.
        if (same_path || (out_exists && p.dev == out.st_dev && p.ino == out.st_ino && p.ino != 0))
            refuse(output + ": is the package " + p.source + " itself");
    }
    return problems;
}

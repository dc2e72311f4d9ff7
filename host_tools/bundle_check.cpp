// bundle-check: what a device would do with a bundle, before anyone ships it. The installer itself
// runs on the bundle inside a private user and mount namespace laid out as the device is (a tmpfs
// /tmp, BusyBox as the shell and its tools, an opkg that only records), so the verdict comes from
// the same code, tar and kind of filesystem. Needs no root and never touches this machine's
// update directory. The plan, the plumbing and the report are pairs of their own.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "check_process.hpp"
#include "check_report.hpp"
#include "check_run.hpp"

namespace {

constexpr const char *kProgram = "bundle-check";

}  // namespace

int main(int argc, char **argv) {
    if (!hold_standard_descriptors())
        return 2;
    const char *key_dir = nullptr;
    if (argc == 4 && std::strcmp(argv[1], "-P") == 0) {
        key_dir = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s [-P KEYFOLDER] <tar.gz file>\n", kProgram);
        return 2;
    }
    const std::string archive = argv[1];
    char real_keys[PATH_MAX];
    struct stat key_st {};
    if (key_dir != nullptr) {
        if (realpath(key_dir, real_keys) == nullptr || stat(real_keys, &key_st) != 0 ||
            !S_ISDIR(key_st.st_mode)) {
            std::fprintf(stderr, "%s: cannot run the check: %s is not a key folder\n", kProgram,
                         key_dir);
            return 2;
        }
        key_dir = real_keys;
    }
    char real[PATH_MAX];
    struct stat st {};
    if (archive.empty() || realpath(archive.c_str(), real) == nullptr || stat(real, &st) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, archive.c_str(),
                     archive.empty() ? "not a file name" : std::strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: not a regular file\n", kProgram, archive.c_str());
        return 1;
    }
    CheckTools tools;
    std::string problem;
    if (!find_check_tools(&tools, &problem)) {
        std::fprintf(stderr, "%s: cannot run the check: %s\n", kProgram, problem.c_str());
        return 2;
    }
    CheckRun outcome{};
    std::string errors;
    if (!run_check(tools, real, archive, key_dir, &outcome, &errors, &problem)) {
        std::fputs(errors.c_str(), stderr);
        std::fprintf(stderr, "%s: cannot run the check: %s\n", kProgram, problem.c_str());
        return 2;
    }
    CheckReport report = report_check(outcome);
    for (const auto &[stream, line] : report.lines) {
        if (stream == 1) {
            std::printf("%s\n", line.c_str());
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    return report.status;
}

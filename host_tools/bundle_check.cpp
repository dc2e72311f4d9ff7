// bundle-check: what a device would do with a bundle, before anyone ships it. The installer itself
// runs on the bundle inside a private user and mount namespace laid out as the device is (a tmpfs
// /tmp, BusyBox as the shell and its tools, an opkg that only records), so the verdict comes from
// the same code, tar and kind of filesystem. Needs no root and never touches this machine's
// update directory. The plan, the plumbing and the report are pairs of their own.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check_plan.hpp"
#include "check_process.hpp"
#include "check_report.hpp"
#include "holders.hpp"
#include "io_loops.hpp"

extern char **environ;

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
    std::string bwrap = find_on_path("bwrap");
    std::string busybox = find_on_path("busybox");
    std::string installer = find_installer();
    for (const auto &[found, what] :
         {std::pair{bwrap, "bwrap (bubblewrap)"}, std::pair{busybox, "busybox"},
          std::pair{installer, "bundle-install beside bundle-check"}}) {
        if (found.empty()) {
            std::fprintf(stderr, "%s: cannot run the check: no %s found\n", kProgram, what);
            return 2;
        }
    }
    std::vector<std::string> names = applets(busybox);
    if (names.empty()) {
        std::fprintf(stderr, "%s: cannot run the check: %s lists no applets\n", kProgram,
                     busybox.c_str());
        return 2;
    }

    FdHolder out{memory_file("stdout")}, err{memory_file("stderr")}, calls{memory_file("calls")},
        manifests{memory_file("manifests")}, status{memory_file("status")},
        stand_in{memory_file("opkg")};
    FdHolder bundle{open(real, O_RDONLY | O_CLOEXEC)};
    if (out.fd < 0 || err.fd < 0 || calls.fd < 0 || manifests.fd < 0 || status.fd < 0 ||
        stand_in.fd < 0 || write_all(stand_in.fd, kStandIn, std::strlen(kStandIn)) != 0 ||
        lseek(stand_in.fd, 0, SEEK_SET) != 0 || bundle.fd < 0) {
        std::fprintf(stderr, "%s: cannot run the check: %s\n", kProgram, std::strerror(errno));
        return 2;
    }

    FdList keys;
    std::vector<std::string> key_args;
    std::string problem;
    if (key_dir != nullptr && !key_folder_args(key_dir, &keys, &key_args, &problem)) {
        std::fprintf(stderr, "%s: cannot run the check: %s\n", kProgram, problem.c_str());
        return 2;
    }
    std::vector<std::string> args =
        sandbox_args(bwrap, busybox, names, installer, real, archive, key_args);
    std::vector<std::pair<int, int>> fds = {{1, out.fd},
                                            {2, err.fd},
                                            {kCallsFd, calls.fd},
                                            {kManifestsFd, manifests.fd},
                                            {kStatusFd, status.fd},
                                            {kStandInFd, stand_in.fd},
                                            {kArchiveFd, bundle.fd}};
    for (size_t i = 0; i < keys.fds.size(); ++i)
        fds.push_back({kFirstKeyFd + static_cast<int>(i), keys.fds[i]});
    int wait_status = run(args, fds, environ);
    std::string errors = read_all(err.fd);
    if (wait_status == -1 || read_all(status.fd).find("\"child-pid\"") == std::string::npos) {
        std::fputs(errors.c_str(), stderr);
        std::fprintf(stderr, "%s: cannot run the check: the sandbox did not start\n", kProgram);
        return 2;
    }
    int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);

    CheckRun outcome{code,
                     read_all(out.fd),
                     errors,
                     read_all(calls.fd),
                     read_all(manifests.fd),
                     archive,
                     key_dir,
                     key_dir != nullptr && holds_entry(key_dir)};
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

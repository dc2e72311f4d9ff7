#include "check_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "check_plan.hpp"
#include "check_process.hpp"
#include "holders.hpp"
#include "io_loops.hpp"

extern char **environ;

bool find_check_tools(CheckTools *tools, std::string *problem) {
    tools->bwrap = find_on_path("bwrap");
    tools->busybox = find_on_path("busybox");
    tools->installer = find_installer();
    // Checked in this order; the first one not found is the one reported.
    for (const auto &[found, what] :
         {std::pair{&tools->bwrap, "bwrap (bubblewrap)"}, std::pair{&tools->busybox, "busybox"},
          std::pair{&tools->installer, "bundle-install beside bundle-check"}}) {
        if (found->empty()) {
            *problem = std::string("no ") + what + " found";
            return false;
        }
    }
    tools->applets = applets(tools->busybox);
    if (tools->applets.empty()) {
        *problem = tools->busybox + " lists no applets";
        return false;
    }
    return true;
}

bool run_check(const CheckTools &tools, const char *real, const std::string &archive,
               const char *key_dir, CheckRun *run_out, std::string *errors, std::string *problem) {
    FdHolder out{memory_file("stdout")}, err{memory_file("stderr")}, calls{memory_file("calls")},
        manifests{memory_file("manifests")}, status{memory_file("status")},
        stand_in{memory_file("opkg")};
    FdHolder bundle{open(real, O_RDONLY | O_CLOEXEC)};
    if (out.fd < 0 || err.fd < 0 || calls.fd < 0 || manifests.fd < 0 || status.fd < 0 ||
        stand_in.fd < 0 || write_all(stand_in.fd, kStandIn, std::strlen(kStandIn)) != 0 ||
        lseek(stand_in.fd, 0, SEEK_SET) != 0 || bundle.fd < 0) {
        *problem = std::strerror(errno);
        return false;
    }

    FdList keys;
    std::vector<std::string> key_args;
    if (key_dir != nullptr && !key_folder_args(key_dir, &keys, &key_args, problem))
        return false;
    std::vector<std::string> args = sandbox_args(tools.bwrap, tools.busybox, tools.applets,
                                                 tools.installer, real, archive, key_args);
    // Each pair places one file at a number in the installer, first the number it sees: 1 and 2
    // are its standard output and error, and key files follow at consecutive numbers from
    // kFirstKeyFd.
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
    *errors = read_all(err.fd);
    // Without "child-pid" in the status file the run counts as never started, whatever its wait
    // status.
    if (wait_status == -1 || read_all(status.fd).find("\"child-pid\"") == std::string::npos) {
        *problem = "the sandbox did not start";
        return false;
    }
    // A signal gives 128 plus its number: a run killed by signal 9 reads as 137.
    int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    *run_out = CheckRun{code,
                        read_all(out.fd),
                        *errors,
                        read_all(calls.fd),
                        read_all(manifests.fd),
                        archive,
                        key_dir,
                        key_dir != nullptr && holds_entry(key_dir)};
    return true;
}

/*
 * Holds the process plumbing behind bundle-check: keeping descriptors 0 to 2 occupied, memory
 * files read back from their start, finding executables on PATH or beside the running binary, and
 * spawning one child with a remapped descriptor table, then waiting for it. applets uses the last
 * of these, sending BusyBox's output into a memory file and splitting it into names.
 */
#include "check_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "holders.hpp"
#include "signature.hpp"

extern char **environ;

bool hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // A descriptor counts as closed only on EBADF; any other failure leaves it alone.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number, and every lower standard descriptor is already held,
        // so anything other than fd means the hold failed.
        int held = open("/dev/null", O_RDWR);
        if (held != fd) {
            if (held >= 0)
                close(held);
            return false;
        }
    }
    return true;
}

int memory_file(const char *name) {
    return memfd_create(name, MFD_CLOEXEC);
}

std::string read_all(int fd) {
    std::string text;
    // The child wrote through a duplicate sharing this offset, so it sits at the end until
    // rewound.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file; a read error also returns what was gathered so far.
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string find_on_path(const char *name) {
    const char *path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    // The <= lets an entry after a trailing colon be tried: "/usr/bin:" tries /usr/bin, then the
    // current directory.
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos)
            end = list.size();
        std::string dir = list.substr(at, end - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        char real[PATH_MAX];
        if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), real) != nullptr)
            return real;
        at = end + 1;
    }
    return "";
}

std::string find_installer() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string dir(self, static_cast<size_t>(n));
    // Cuts at the last slash: /opt/t/bin/bundle-check gives /opt/t/bin.
    dir.erase(dir.rfind('/'));
    for (const std::string &candidate :
         {dir + "/bundle-install", dir + "/../sbin/bundle-install"}) {
        char real[PATH_MAX];
        if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), real) != nullptr)
            return real;
    }
    return "";
}

int run(const std::vector<std::string> &argv, const std::vector<std::pair<int, int>> &fds,
        char **env) {
    // A source may carry the number of another's target: each is moved above every target
    // first, so no dup2 overwrites a source still to be handed on.
    FdList moved;
    for (const auto &[target, source] : fds) {
        // For {{3,4},{4,3}}, dup2(4,3) would clobber source 3 before it reaches 4. The copies are
        // close-on-exec, so only dup2 targets reach the child, and moved closes them on every
        // return.
        int high = fcntl(source, F_DUPFD_CLOEXEC, kSpawnFdBase);
        if (high < 0)
            return -1;
        moved.fds.push_back(high);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs before the dup2 actions, so a pair with target 0 still replaces this.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (size_t i = 0; i < fds.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, moved.fds[i], fds[i].first);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path.
    int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

std::vector<std::string> applets(const std::string &busybox) {
    std::vector<std::string> names;
    FdHolder out{memory_file("applets")};
    if (out.fd < 0)
        return names;
    int status = run({busybox, "--list"}, {{1, out.fd}}, environ);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return names;
    std::string list = read_all(out.fd);
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(at, end - at);
        // A name with a slash would put its link outside /bin.
        if (!name.empty() && name != "busybox" && name.find('/') == std::string::npos)
            names.push_back(name);
        at = end + 1;
    }
    return names;
}

bool holds_entry(const char *path) {
    DIR *dir = opendir(path);
    // An unreadable folder counts as holding entries.
    if (dir == nullptr)
        return true;
    bool any = has_entries(dir);
    closedir(dir);
    return any;
}

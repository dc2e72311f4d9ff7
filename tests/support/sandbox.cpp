/*
 * Gives each test a throwaway tree in a parent folder: an fs folder whose top-level entries become
 * the root of a bubblewrap sandbox, and a datagram socket that the sandbox sees as /dev/log. The
 * file helpers map sandbox paths onto host paths through host(). run builds the bwrap command
 * line, starts it with standard input from /dev/null and output and errors sent to files in the
 * tree, waits for it, then drains every queued syslog datagram into LogLine records. The
 * destructor closes the socket and deletes the tree, unless ZU_KEEP_SANDBOX is set.
 */
#include "support/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zu_test {
namespace {

// Failures are ignored and 0 is returned so the walk goes on; under FTW_DEPTH a folder's entries
// come before the folder itself, so it is empty when removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

// "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and "/a/" gives "/a".
std::string dirname_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Parents are made before the child; any existing path, of any type, ends the recursion. mkdir
// applies the umask, which is why callers chmod afterwards when they need an exact mode.
void make_dirs(const std::string &path, mode_t mode) {
    if (path.empty() || path == "/")
        return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return;
    make_dirs(dirname_of(path), mode);
    // EEXIST is accepted for a folder made in the meantime; other errors record a test failure
    // without stopping the test.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
}

// "<35>Dec  9 22:51:30 ident[123]: text"
#ifdef ZU_TEST_EMULATOR
int elf_machine(const std::string &path) {
    // Only the first two magic bytes are checked, and a file shorter than 20 bytes, unreadable or
    // not ELF gives -1.
    unsigned char header[20] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(header), sizeof header);
    if (!in || header[0] != 0x7f || header[1] != 'E')
        return -1;
    return header[18] | header[19] << 8;  // e_machine; both targets are little-endian
}
#endif

// "<35>Dec  9 22:51:30 ident[123]: text\n" gives priority 35, ident "ident", pid 123 and text
// "text", with raw kept whole; fields not found keep LogLine's defaults.
LogLine parse_log_line(const std::string &raw) {
    LogLine line;
    line.raw = raw;
    std::string rest = raw;
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    if (rest.size() > 1 && rest[0] == '<') {
        auto close = rest.find('>');
        if (close != std::string::npos) {
            // atoi turns a non-numeric priority into 0.
            line.priority = std::atoi(rest.substr(1, close - 1).c_str());
            rest = rest.substr(close + 1);
        }
    }
    // The timestamp is "Mmm dd hh:mm:ss " (16 characters).
    if (rest.size() > 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':')
        rest = rest.substr(16);
    // With no ": " the whole remainder becomes the text and ident and pid are left unset.
    auto colon = rest.find(": ");
    if (colon == std::string::npos) {
        line.text = rest;
        return line;
    }
    std::string head = rest.substr(0, colon);
    line.text = rest.substr(colon + 2);
    auto bracket = head.find('[');
    if (bracket != std::string::npos && head.back() == ']') {
        line.ident = head.substr(0, bracket);
        // atol stops at the closing bracket, so "ident[123]" yields 123.
        line.pid = std::atol(head.substr(bracket + 1).c_str());
    } else {
        line.ident = head;
    }
    return line;
}

}  // namespace

// If mkdtemp fails root_ stays empty, so the destructor removes nothing.
Sandbox::Sandbox(const std::string &parent) {
    std::string templ = parent + "/zu-sandbox-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root_ = templ;
    ::chmod(root_.c_str(), 0755);
    make_dirs(root_ + "/fs/etc", 0755);
    // The mkdir mode is reduced by the umask, so the following chmod sets the sticky,
    // world-writable mode exactly.
    make_dirs(root_ + "/fs/tmp", 01777);
    ::chmod((root_ + "/fs/tmp").c_str(), 01777);

    // SOCK_CLOEXEC keeps this descriptor out of the spawned bwrap; the sandbox reaches the socket
    // only through its bound path.
    log_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sock = root_ + "/log.sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (log_fd_ < 0 ||
        ::bind(log_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "syslog socket: " << std::strerror(errno);
    ::chmod(sock.c_str(), 0666);
}

Sandbox::~Sandbox() {
    if (log_fd_ >= 0)
        ::close(log_fd_);
    // FTW_PHYS removes symbolic links themselves and never follows them out of the tree.
    if (!root_.empty() && std::getenv("ZU_KEEP_SANDBOX") == nullptr)
        ::nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// "", "etc" and "/etc" give root/fs/, root/fs/etc and root/fs/etc.
std::string Sandbox::host(const std::string &inside) const {
    return root_ + "/fs" + (inside.empty() || inside[0] != '/' ? "/" : "") + inside;
}

// The old file is unlinked so O_CREAT always applies mode to a fresh file; fchmod then sets it
// exactly, past the umask.
void Sandbox::write(const std::string &inside, const std::string &content, mode_t mode) {
    std::string path = host(inside);
    make_dirs(dirname_of(path), 0755);
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// A missing file records a test failure and gives an empty string.
std::string Sandbox::read(const std::string &inside) const {
    return read_host_file(host(inside));
}

bool Sandbox::exists(const std::string &inside) const {
    struct stat st {};
    // lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(host(inside).c_str(), &st) == 0;
}

void Sandbox::mkdir(const std::string &inside, mode_t mode) {
    // Parents get the same mode, reduced by the umask; only the last folder is chmodded.
    make_dirs(host(inside), mode);
    ::chmod(host(inside).c_str(), mode);
}

void Sandbox::remove(const std::string &inside) {
    ::nftw(host(inside).c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

RunResult Sandbox::run(const std::vector<std::string> &argv, const RunOptions &options) {
    RunResult result;
    // The host's /usr read-only with the usual top-level links into it, a fresh /proc and /dev,
    // and the log socket bound at /dev/log.
    std::vector<std::string> args = {
        "bwrap",
        "--die-with-parent",
        "--ro-bind",
        "/usr",
        "/usr",
        "--symlink",
        "usr/lib",
        "/lib",
        "--symlink",
        "usr/lib64",
        "/lib64",
        "--symlink",
        "usr/bin",
        "/bin",
        "--symlink",
        "usr/sbin",
        "/sbin",
        "--proc",
        "/proc",
        "--dev",
        "/dev",
        "--bind",
        root_ + "/log.sock",
        "/dev/log",
    };
    // The fs listing is read on each run, so every top-level entry made since construction is
    // bound read-write at /name.
    if (DIR *dir = ::opendir((root_ + "/fs").c_str())) {
        while (struct dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            args.insert(args.end(), {"--bind", root_ + "/fs/" + name, "/" + name});
        }
        ::closedir(dir);
    }
    // The directories leading to the program (and to an emulated program's libraries) must be
    // searchable by every user: an emulator started as another user opens them without the
    // capabilities that setpriv had, and bwrap makes the folders of a bind mode 0700.
    auto searchable_parents = [&args](const std::string &path) {
        std::vector<std::string> parents;
        // For a program_dir of "/opt/x/bin" this yields "/opt" then "/opt/x": outer folders first
        // so each --dir is made inside the one before; program_dir itself is bound later.
        for (std::string dir = dirname_of(path); dir != "/" && dir != "."; dir = dirname_of(dir))
            parents.insert(parents.begin(), dir);
        for (const auto &dir : parents)
            args.insert(args.end(), {"--perms", "0755", "--dir", dir});
    };
    // argv.at(0) throws std::out_of_range when argv is empty.
    std::string program_dir = dirname_of(argv.at(0));
    searchable_parents(program_dir);

    // A cross-built program cannot be started by the host kernel: its emulator starts it instead.
    // Host tools (the shell, tar) run as they are.
    std::vector<std::string> emulator;
#ifdef ZU_TEST_EMULATOR
    // The emulator is used only when the program's ELF machine matches the running test binary's;
    // a script or other non-ELF file gives -1 and runs directly.
    if (elf_machine(argv.at(0)) == elf_machine("/proc/self/exe")) {
        // The emulator command is split on whitespace into separate arguments.
        std::istringstream words(ZU_TEST_EMULATOR);
        for (std::string word; words >> word;)
            emulator.push_back(word);
#ifdef ZU_TEST_LIBRARY_ROOT
        // The cross-built program's libraries, where its run path leads.
        searchable_parents(ZU_TEST_LIBRARY_ROOT);
        args.insert(args.end(), {"--ro-bind", ZU_TEST_LIBRARY_ROOT, ZU_TEST_LIBRARY_ROOT});
#endif
    }
#endif
    // The test's environment reaches what runs inside the sandbox (and wins over the inherited
    // sanitizer settings), never bwrap itself: a preloaded shim exists only inside. An emulated
    // program gets it from the emulator, whose own host loader must not see a target library.
    for (const auto &entry : options.env) {
        // Each entry is split at its first '='; for an emulated program the whole entry goes to
        // the emulator's -E option.
        std::size_t equals = entry.find('=');
        if (!emulator.empty())
            emulator.insert(emulator.end(), {"-E", entry});
        else
            args.insert(args.end(),
                        {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
    }
    // The order after "--" is setpriv, strace, emulator, program, so strace runs under the changed
    // ids and traces the emulator along with the program.
    args.insert(args.end(), {"--ro-bind", program_dir, program_dir, "--chdir", options.cwd, "--"});
    // uid 0 adds no setpriv; any other value sets real and effective user and group ids to that
    // number and drops supplementary groups.
    if (options.uid != 0) {
        std::string id = std::to_string(options.uid);
        args.insert(args.end(),
                    {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
    }
    if (!options.strace.empty()) {
        args.push_back("/usr/bin/strace");
        args.insert(args.end(), options.strace.begin(), options.strace.end());
        args.push_back("--");
    }
    args.insert(args.end(), emulator.begin(), emulator.end());
    args.insert(args.end(), argv.begin(), argv.end());

    // bwrap gets only PATH and the sanitizer settings copied from the test's own environment.
    std::vector<std::string> env = {"PATH=" + options.path};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);

    // These files lie outside fs, so nothing inside the sandbox sees them; each run truncates
    // them.
    std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
    // posix_spawn, not fork: a forked child crashes under qemu-user, where the cross-built tests
    // run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The pointers refer to the strings in args and env, which must outlive posix_spawn; the
    // arrays end with the null entry it requires.
    std::vector<char *> cargs, cenv;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    int spawned =
        ::posix_spawn(&pid, "/usr/bin/bwrap", &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so that value is what is
    // reported.
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn bwrap: " << std::strerror(spawned);
        return result;
    }
    int status = 0;
    // waitpid is retried only when a signal interrupted it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death maps to 128 plus the signal, the shell's convention: SIGSEGV (11) gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_host_file(out_path);
    result.err = read_host_file(err_path);

    // MSG_DONTWAIT makes recv fail once the queue is empty, ending the loop; each datagram becomes
    // one line, and one longer than the buffer is cut to 8192 bytes.
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(log_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            break;
        // Only run drains the socket, so each result holds every message sent since the previous
        // run.
        result.log.push_back(parse_log_line(std::string(buffer, static_cast<size_t>(n))));
    }
    return result;
}

// The whole file is read in binary mode; a file that cannot be opened records a test failure and
// gives an empty string.
std::string read_host_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

int host_shell(const std::string &command) {
    // Runs on the host, outside any sandbox.
    int status = std::system(command.c_str());
    // -1 means no shell could be started; otherwise the status is mapped as in run, a signal death
    // giving 128 plus the signal.
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zu_test

/*
 * Builds a simulated device in a sandbox, runs the provisioner on it, and judges what the run
 * leaves in /etc. provision writes the fixed account files and the MAC and model inputs.
 * run_program runs the program and expects it to print nothing on either stream. inspect_device
 * gathers the state of /etc into a Found, and judge() turns that into a DeviceState. traced reruns
 * under strace and tidies its lines, and find_call counts on those lines so that inject can aim a
 * fault at one call; start_host, wait_host and stop_host manage a host helper in its own process
 * group.
 */
#include "e2e_support.hpp"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace fb_test {

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/ash\n"
    "daemon:*:1:1:daemon:/var:/bin/false\n"
    "admin:x:100:100:admin:/home/admin:/bin/ash\n";
// The shadow group id 42 here is the group that provision gives the shadow file and that
// inspect_device records as the shipped owner.
const std::string kGroup = "root:x:0:\nshadow:x:42:\nadmin:x:100:\n";
// The rootx line begins with the name root, so a match on that prefix alone would rewrite it, and
// expect_provisioned's whole-text comparison would then fail.
const std::string kShadow =
    "root::19000:0:99999:7:::\n"
    "daemon:*:0:0:99999:7:::\n"
    "rootx:$1$old$hash:19000:0:99999:7:::\n"
    "admin:!:19000:0:99999:7::";

void provision(Sandbox &box) {
    box.write("/etc/passwd", kPasswd);
    box.write("/etc/group", kGroup);
    box.write(kShadowPath, kShadow, 0640);
    // Owner 0 and group 42 match the Owner{0640, 0, 42} that inspect_device hands to judge(); this
    // expectation fails when the test cannot change ownership.
    EXPECT_EQ(::chown(box.host(kShadowPath).c_str(), 0, 42), 0);
    box.write(kMacPath, "aa:bb:cc:dd:ee:ff\n");
    box.write(kModelPath, "RT-2400\n");
}

RunResult run_program(Sandbox &box, const RunOptions &options) {
    return run_program_at(kProgram, box, options);
}

RunResult run_program_at(const std::string &program, Sandbox &box, const RunOptions &options) {
    RunOptions o = options;
    // The two sanitizer settings are appended after whatever ASAN_OPTIONS the test process
    // inherited, and only when the run uses strace or extra environment.
    if (!o.strace.empty() || !o.env.empty()) {
        // LeakSanitizer cannot stop the world under ptrace, and a preloaded shim comes before
        // the sanitizer runtime. Only this run gets these settings.
        const char *inherited = std::getenv("ASAN_OPTIONS");
        o.env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                        ":detect_leaks=0:verify_asan_link_order=0");
    }
    RunResult r = box.run({program}, o);
    EXPECT_EQ(r.out, "");
    // strace itself may speak on standard error; the program never does.
    if (o.strace.empty()) {
        EXPECT_EQ(r.err, "");
    }
    return r;
}

void expect_provisioned(const std::string &shadow, const std::string &before) {
    std::string root_hash = password_field(shadow, "root");
    std::string admin_hash = password_field(shadow, "admin");
    EXPECT_TRUE(is_hash_of(root_hash, kRootPassword)) << root_hash;
    EXPECT_TRUE(is_hash_of(admin_hash, kAdminPassword)) << admin_hash;
    // Both hashes come from the result and are put back into before, and the outcome must equal
    // shadow exactly, so a change anywhere else fails: a reordered line, a touched rootx, or a
    // gained final line end.
    EXPECT_EQ(shadow, with_field(with_field(before, "root", root_hash), "admin", admin_hash));
}

void expect_one_message(const RunResult &r, const std::string &text) {
    // The ASSERT stops the test on any count other than one, so the checks below may safely index
    // entry 0.
    ASSERT_EQ(r.log.size(), 1u) << (r.log.empty() ? "no message" : r.log[1].raw);
    // 35 is LOG_AUTH (32) plus LOG_ERR (3).
    EXPECT_EQ(r.log[0].priority, 35) << r.log[0].raw;
    EXPECT_EQ(r.log[0].ident, "zu-firstboot-password") << r.log[0].raw;
    EXPECT_GT(r.log[0].pid, 0) << r.log[0].raw;
    EXPECT_EQ(r.log[0].text, text);
}

DeviceState inspect_device(Sandbox &box, bool upgrade) {
    Found f;
    f.shipped = kShadow;
    f.shipped_owner = Owner{0640, 0, 42};
    f.root_password = kRootPassword;
    f.admin_password = kAdminPassword;
    f.upgrade = upgrade;
    auto fault = [&f](const std::string &what) { f.faults.push_back(what); };
    // Any other name in /etc is a fault; the temporary file and the marker are allowed in the
    // listing and left to judge().
    const std::set<std::string> known = {".",
                                         "..",
                                         "passwd",
                                         "group",
                                         "shadow",
                                         "shadow.zu-firstboot-password",
                                         ".zu-uid0-uid100-password-set"};
    if (DIR *dir = ::opendir(box.host("/etc").c_str())) {
        while (struct dirent *entry = ::readdir(dir))
            if (known.count(entry->d_name) == 0)
                fault(std::string("unknown file /etc/") + entry->d_name);
        ::closedir(dir);
    } else {
        // Without /etc there is nothing to judge, so the faults found so far go back in a
        // DeviceState built here, without calling judge().
        fault("no /etc");
        DeviceState s;
        s.upgrade = upgrade;
        s.faults = f.faults;
        return s;
    }
    f.temp = box.exists(kTemp);
    f.marker = box.exists(kMarker);
    for (const auto &[path, content] : {std::pair{"/etc/passwd", kPasswd}, {"/etc/group", kGroup}})
        if (!box.exists(path) || box.read(path) != content)
            fault(std::string(path) + " changed");

    struct stat st {};
    // lstat does not follow links, so a symbolic link at /etc/shadow counts as no shadow file, and
    // its owner and text are never read.
    f.shadow = ::lstat(box.host("/etc/shadow").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (f.shadow) {
        f.owner = Owner{static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                        static_cast<unsigned>(st.st_gid)};
        struct stat temp {};
        // The same inode on the same device means the temporary name is a hard link to the shadow
        // file rather than a separate copy.
        f.temp_is_shadow = f.temp && ::lstat(box.host(kTemp).c_str(), &temp) == 0 &&
                           temp.st_ino == st.st_ino && temp.st_dev == st.st_dev;
        f.shadow_text = box.read("/etc/shadow");
    }
    return judge(f);
}

// For example, inject("write", "error=EIO", "2") gives -e trace=write -e
// inject=write:error=EIO:when=2.
RunOptions inject(const std::string &name, const std::string &what, const std::string &when) {
    return RunOptions{
        .strace = {"-e", "trace=" + name, "-e", "inject=" + name + ":" + what + ":when=" + when}};
}

std::vector<std::string> preload_short_io(Sandbox &box) {
    box.write("/shim/libshort_io.so", zu_test::read_host_file(SHORT_IO_SHIM_PATH), 0755);
    return {"LD_PRELOAD=/shim/libshort_io.so"};
}

std::vector<std::string> traced(Sandbox &box, const std::string &names, RunOptions options) {
    if (options.strace.empty())
        options.strace = {"-e", "trace=" + names};
    // -y shows paths next to descriptors and -o sends the trace to a sandbox file, away from
    // standard error; these options go in front of the caller's.
    options.strace.insert(options.strace.begin(), {"-y", "-o", "/tmp/zu.strace"});
    run_program(box, options);
    std::vector<std::string> calls;
    std::istringstream lines(box.read("/tmp/zu.strace"));
    for (std::string line; std::getline(lines, line);) {
        // Lines starting with +++ (exit) or --- (signal) are not calls.
        if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0)
            continue;
        // strace pads the result to a column; one space is easier to match.
        std::size_t pad = line.find("  ");
        // For example, "close(3</etc/shadow>)     = 0" becomes "close(3</etc/shadow>) = 0":
        // everything from the first double space up to "= " shrinks to one space.
        std::size_t equals = line.find("= ", pad);
        if (pad != std::string::npos && equals != std::string::npos)
            line.erase(pad + 1, equals - pad - 1);
        calls.push_back(line);
    }
    box.remove("/tmp/zu.strace");
    return calls;
}

int find_call(const std::function<void(Sandbox &)> &setup, const std::string &name,
              const std::string &needle, int match) {
    // Each call builds a fresh Sandbox, so the count comes from a first boot untouched by earlier
    // runs.
    Sandbox box;
    setup(box);
    int occurrence = 0;
    for (const std::string &call : traced(box, name)) {
        // Only lines that begin with the name and an opening parenthesis count as occurrences.
        if (call.rfind(name + "(", 0) != 0)
            continue;
        ++occurrence;
        // occurrence counts every call of this name, while match counts only those holding needle:
        // with match 2 and needle found in the 3rd and 5th calls, the result is 5.
        if (call.find(needle) != std::string::npos && --match == 0)
            return occurrence;
    }
    ADD_FAILURE() << "no " << name << " call with " << needle;
    return -1;
}

pid_t start_host(const std::vector<std::string> &argv) {
    // posix_spawnp takes non-const char pointers, so the strings are copied and their buffers
    // listed, ending in the null pointer that argv needs.
    std::vector<std::string> args = argv;
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the child lead a new group whose id is its pid, which stop_host relies
    // on when it signals -pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, cargs[0], nullptr, &attr, cargs.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns an error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << argv.at(0) << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

int wait_host(pid_t pid) {
    int status = 0;
    // A wait interrupted by a signal is retried; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop_host(pid_t pid) {
    // Guards against start_host's -1: kill(-(-1)) would signal pid 1, and a pid of 0 would signal
    // the test's own group.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGKILL);
    wait_host(pid);
}

}  // namespace fb_test

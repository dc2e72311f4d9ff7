#include "check_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_layout.hpp"
#include "opkg_stand_in.hpp"

// emulator/opkg, the stand-in the device tests put on the router, so that this sandbox and the
// router run the same one.
const char *const kStandIn = kOpkgStandIn;

namespace {

// The installer, under a root shell's umask rather than the caller's, then the stand-in's record
// of its calls and the list of every manifest it could have taken (arguments: the bundle, the
// update directory, the manifest's name).
constexpr const char *kRunScript =
    "umask 022; /sbin/bundle-install \"$1\"; s=$?; cat /tmp/opkg.log >&3 2>/dev/null; "
    "find \"$2\" -name \"$3\" ! -type d -print0 >&4 2>/dev/null; exit $s";

}  // namespace

std::string lexical_path(const std::string &path, std::vector<std::string> *dirs) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (at < path.size() && !parts.empty()) {
            std::string dir;
            for (const std::string &name : parts)
                dir += "/" + name;
            dirs->push_back(dir);
        }
    }
    std::string result;
    for (const std::string &part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

bool key_folder_args(const char *key_dir, FdList *keys, std::vector<std::string> *args,
                     std::string *problem) {
    struct stat folder {};
    DIR *dir = opendir(key_dir);
    if (dir == nullptr || fstat(dirfd(dir), &folder) != 0) {
        *problem = std::string("cannot read ") + key_dir + ": " + std::strerror(errno);
        if (dir != nullptr)
            closedir(dir);
        return false;
    }
    auto mode_text = [](mode_t mode) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
        return std::string(text);
    };
    args->insert(args->end(), {"--dir", "/etc", "--dir", "/etc/bundle-install", "--perms",
                               mode_text(folder.st_mode), "--dir", kKeyDir});
    bool ok = true;
    std::size_t entries = 0;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string host = std::string(key_dir) + "/" + name;
        std::string place = std::string(kKeyDir) + "/" + name;
        struct stat st {};
        if (++entries > kMaxKeyEntries) {
            *problem = std::string(key_dir) + " holds more than " + std::to_string(kMaxKeyEntries) +
                       " entries";
            ok = false;
            break;
        }
        if (lstat(host.c_str(), &st) != 0) {
            *problem = "cannot read " + host + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (S_ISREG(st.st_mode)) {
            int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                *problem = "cannot read " + host + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            args->insert(args->end(),
                         {"--perms", mode_text(st.st_mode), "--ro-bind-data",
                          std::to_string(kFirstKeyFd + static_cast<int>(keys->fds.size())), place});
            keys->fds.push_back(fd);
        } else if (S_ISDIR(st.st_mode)) {
            args->insert(args->end(), {"--perms", mode_text(st.st_mode), "--dir", place});
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0) {
                *problem = "cannot read " + host + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            args->insert(args->end(),
                         {"--symlink", std::string(target, static_cast<size_t>(n)), place});
        } else {
            args->insert(args->end(), {"--ro-bind", host, place});
        }
    }
    closedir(dir);
    return ok;
}

std::vector<std::string> sandbox_args(const std::string &bwrap, const std::string &busybox,
                                      const std::vector<std::string> &applet_names,
                                      const std::string &installer, const char *real,
                                      const std::string &archive,
                                      const std::vector<std::string> &key_args) {
    // The process namespace stays ours: the /proc bound below must show the installer itself
    // (the leak checker of a sanitizer build reads its own threads there).
    std::vector<std::string> args = {bwrap,
                                     "--unshare-ipc",
                                     "--unshare-net",
                                     "--unshare-uts",
                                     "--unshare-cgroup-try",
                                     "--unshare-user",
                                     "--uid",
                                     "0",
                                     "--gid",
                                     "0",
                                     "--cap-add",
                                     "ALL",
                                     "--die-with-parent",
                                     "--new-session",
                                     "--ro-bind",
                                     "/usr",
                                     "/usr"};
    for (const char *lib : {"lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/usr/") + lib;
        if (access(host.c_str(), F_OK) == 0)
            args.insert(args.end(), {"--symlink", host.substr(1), std::string("/") + lib});
    }
    args.insert(args.end(),
                {"--ro-bind", "/proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir",
                 kWorkDir, "--dir", "/bin", "--ro-bind", busybox, "/bin/busybox"});
    for (const std::string &name : applet_names)
        args.insert(args.end(), {"--symlink", "busybox", "/bin/" + name});
    args.insert(args.end(), {"--perms", "0755", "--ro-bind-data", std::to_string(kStandInFd),
                             "/bin/opkg", "--ro-bind", installer, kInstaller});
    // The argument reaches the installer as given, so the archive's base name and the unpack
    // command are the device's; it names the bundle here as it would there.
    std::vector<std::string> dirs;
    std::string place =
        lexical_path(archive[0] == '/' ? archive : kWorkDir + ("/" + archive), &dirs);
    for (const std::string &dir : dirs)
        args.insert(args.end(), {"--dir", dir});
    if (key_args.empty()) {
        args.insert(args.end(), {"--ro-bind", real, place});
    } else {
        // The firmware's key folder, and the bundle as a file root copied there: its owner and
        // mode here say nothing of the device, and a signed bundle must be root's alone.
        args.insert(args.end(), key_args.begin(), key_args.end());
        args.insert(args.end(),
                    {"--perms", "0644", "--ro-bind-data", std::to_string(kArchiveFd), place});
        // The signature beside it, whatever it is: the installer judges a folder or a FIFO.
        std::string sig = archive + kSignatureSuffix;
        char real_sig[PATH_MAX];
        struct stat st {};
        if (lstat(sig.c_str(), &st) == 0 && realpath(sig.c_str(), real_sig) != nullptr)
            args.insert(args.end(), {"--ro-bind", real_sig, place + kSignatureSuffix});
    }
    args.insert(args.end(), {"--chdir", kWorkDir, "--clearenv", "--setenv", "PATH", "/bin"});
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            args.insert(args.end(), {"--setenv", name, value});
    args.insert(args.end(), {"--json-status-fd", std::to_string(kStatusFd), "--", "/bin/sh", "-c",
                             kRunScript, "sh", archive, kUpdateDir, kManifestName});
    return args;
}

// bundle-check's process plumbing: descriptors, memory files, finding programs, running one.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// Descriptors are moved up here before they are handed on, above every target a run uses.
constexpr int kSpawnFdBase = 64;

// Descriptors closed together when the list goes.
struct FdList {
    std::vector<int> fds;
    FdList() = default;
    ~FdList() {
        for (int fd : fds)
            close(fd);
    }
    FdList(const FdList &) = delete;
    FdList &operator=(const FdList &) = delete;
};

// Started with a standard descriptor closed, the first file we open would take its number and be
// handed on as that stream: each one is held open on /dev/null instead. False when that fails.
bool hold_standard_descriptors();

// An anonymous file in memory, or -1.
int memory_file(const char *name);

// The whole content of the file open on fd, from its start.
std::string read_all(int fd);

// Full path of an executable named name on PATH, or "".
std::string find_on_path(const char *name);

// The installer built or installed with this tool: beside it (a build tree) or in ../sbin
// (installed); "" when there is none.
std::string find_installer();

// Runs argv with these descriptors (target -> source) and standard input on /dev/null; the wait
// status, or -1.
int run(const std::vector<std::string> &argv, const std::vector<std::pair<int, int>> &fds,
        char **env);

// BusyBox's applets, one name each.
std::vector<std::string> applets(const std::string &busybox);

// Whether a firmware with this key folder checks signatures at all; unreadable, it might.
bool holds_entry(const char *path);

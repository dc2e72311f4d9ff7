// bundle-check's one run: the tools the sandbox needs, and the installer run inside it with what
// the report reads collected.
#pragma once

#include <string>
#include <vector>

#include "check_report.hpp"

// What the sandbox needs from this machine.
struct CheckTools {
    std::string bwrap;
    std::string busybox;
    std::string installer;
    std::vector<std::string> applets;
};

// Finds bubblewrap and BusyBox on PATH and the installer beside this tool; false after putting
// what is missing in *problem.
bool find_check_tools(CheckTools *tools, std::string *problem);

// Runs the installer inside the sandbox on the bundle at real (resolved), named archive as given,
// with the keys of key_dir (or none when null), and fills *run with what it did. False when the
// check could not run, after putting why in *problem and what the sandbox printed in *errors.
bool run_check(const CheckTools &tools, const char *real, const std::string &archive,
               const char *key_dir, CheckRun *run, std::string *errors, std::string *problem);

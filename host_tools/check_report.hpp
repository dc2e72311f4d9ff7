// bundle-check's verdict from what the sandboxed installer did: pure, so that every rule of the
// report (which manifest the device takes, the hints, the signature verdict) has a table test.
#pragma once

#include <string>
#include <utility>
#include <vector>

// What one sandboxed run left behind.
struct CheckRun {
    int code;                // the installer's exit status, 128 + signal after one
    std::string output;      // its standard output
    std::string errors;      // its standard error
    std::string calls;       // the opkg stand-in's record: argument count and arguments, NUL-ended
    std::string manifests;   // every file of the manifest's name left in the tree, NUL-ended
    std::string archive;     // the bundle as the device is given it
    const char *key_dir;     // the key folder checked against, or null
    bool key_dir_has_entry;  // whether that folder holds anything (checks signatures)
};

// The report, line by line in the order written: 1 for standard output, 2 for standard error,
// and the tool's exit status.
struct CheckReport {
    std::vector<std::pair<int, std::string>> lines;
    int status;
};

CheckReport report_check(const CheckRun &run);

// A bundle's text as it may reach a terminal: every control character and every byte that is not
// printable ASCII as \xHH. A backslash stays as it is: quoted commands keep their usual spelling.
std::string printable(const std::string &text);

// Each recorded opkg call as the command text the installer handed the shell.
std::vector<std::string> commands(const std::string &record);

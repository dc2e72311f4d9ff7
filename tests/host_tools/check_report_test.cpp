/*
 * Tests two functions against tables of expected results: report_check, which turns a recorded run
 * into the lines a terminal would show plus an exit status, and lexical_path, which resolves a
 * bundle path by name and records the folders it passes. Each table row is checked independently,
 * with its label passed to SCOPED_TRACE so a failure names the row. The CheckRun values in the
 * first table are written positionally, so their order must follow the order of the struct's
 * fields. The two helpers build text in the exact form the expected strings use.
 */
#include "check_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_plan.hpp"

namespace {

using namespace std::string_literals;

// The report as the terminal shows it: "1 " or "2 " before each line, for the stream it goes to.
std::string shown(const CheckReport &report) {
    // Each (stream, line) pair becomes the stream number, a blank, the line and a newline, so {2,
    // "Update failed"} gives "2 Update failed\n"; every expected report therefore ends in a
    // newline.
    std::string text;
    for (const auto &[stream, line] : report.lines)
        text += std::to_string(stream) + " " + line + "\n";
    return text;
}

// A record of the opkg stand-in: argument count and arguments, each NUL-ended.
std::string call(const std::vector<std::string> &args) {
    // A record starts with the argument count, so call({"install", "/x.ipk"}) gives
    // "2\0install\0/x.ipk\0"; records for several calls are simply concatenated.
    std::string record = std::to_string(args.size()) + '\0';
    for (const std::string &arg : args)
        record += arg + '\0';
    // Returned by value; the embedded NULs survive because std::string keeps its length.
    return record;
}

// Exit status 0 or 1 follows the installer's own outcome in these rows, while an installer status
// of 139 yields report status 2 with a cannot-run line.
TEST(CheckReport, FromTheRunToTheVerdict) {
    // Shared by several rows as the installer's announced manifest line; rows with other folders
    // spell their own.
    const std::string found = "Found manifest file at: /tmp/update/fw/manifest.txt\n";
    // The manifest lists are built with the s suffix so their NUL separators stay in the string; a
    // plain literal would end at the first NUL.
    const struct {
        const char *what;
        CheckRun run;
        std::string report;
        int status;
    } rows[] = {
        {"every package installed",
         {0, "fw/\n" + found + "Update successful\n", "",
          call({"install", "/tmp/update/fw/a.ipk"}) + call({"install", "/tmp/update/fw/b c.ipk"}),
          "/tmp/update/fw/manifest.txt\0"s, "fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "1 Manifest: /tmp/update/fw/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "1 Command: opkg install /tmp/update/fw/a.ipk\n"
         "1 Command: opkg install '/tmp/update/fw/b c.ipk'\n"
         "1 OK: the device would install every package (2)\n",
         0},
        // The announced line is cut at its line end; the tree's own list has the whole name.
        {"a manifest whose folder name holds a line end",
         {0, "Found manifest file at: /tmp/update/fw/x\ny/manifest.txt\n", "", "",
          "/tmp/update/fw/x\ny/manifest.txt\0"s, "/root/fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "1 Manifest: /tmp/update/fw/x\\x0ay/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "1 OK: the device would install every package (0)\n",
         0},
        {"a missing package and the manifest in another folder",
         {1, "Found manifest file at: /tmp/update/fw/meta/manifest.txt\n",
          "Missing package: /tmp/update/fw/a.ipk\nFailed to install a.ipk\nUpdate failed\n",
          call({"install", "/tmp/update/fw/a.ipk"}), "/tmp/update/fw/meta/manifest.txt\0"s,
          "fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "1 Manifest: /tmp/update/fw/meta/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "1 Command: opkg install /tmp/update/fw/a.ipk\n"
         "2 Missing package: /tmp/update/fw/a.ipk\n"
         "2 Failed to install a.ipk\n"
         "2 Update failed\n"
         "2 Hint: the manifest lies in /tmp/update/fw/meta, but packages are taken from "
         "/tmp/update/fw, the folder named after the bundle's file name\n",
         1},
        {"a missing package beside its manifest: no hint",
         {1, found, "Missing package: /tmp/update/fw/a.ipk\nFailed to install a.ipk\n",
          call({"install", "/tmp/update/fw/a.ipk"}), "/tmp/update/fw/manifest.txt\0"s, "fw.tar.gz",
          nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "1 Manifest: /tmp/update/fw/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "1 Command: opkg install /tmp/update/fw/a.ipk\n"
         "2 Missing package: /tmp/update/fw/a.ipk\n"
         "2 Failed to install a.ipk\n",
         1},
        {"two manifests: the one the device takes, and the other",
         {0, found, "", "", "/tmp/update/old/manifest.txt\0/tmp/update/fw/manifest.txt\0"s,
          "fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "1 Manifest: /tmp/update/fw/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "2 Warning: 2 files named manifest.txt; the device takes /tmp/update/fw/manifest.txt, "
         "the first its search finds (/tmp lists the newest entry of a folder first)\n"
         "2 Warning: also /tmp/update/old/manifest.txt\n"
         "1 OK: the device would install every package (0)\n",
         0},
        {"refused by the signature check: its one line, nothing else",
         {1, "", "Missing signature: /root/fw.tar.gz.sig\n", "", "", "fw.tar.gz", "/keys", true},
         "1 Signature: refused\n"
         "2 Missing signature: /root/fw.tar.gz.sig\n",
         1},
        {"past the check, a failure that reads like a refusal is not one",
         {1, "fw/\n", "Missing signature: /root/fw.tar.gz.sig\nUpdate failed\n", "", "",
          "fw.tar.gz", "/keys", true},
         "1 Signature: good\n"
         "2 Missing signature: /root/fw.tar.gz.sig\n"
         "2 Update failed\n",
         1},
        {"an empty key folder",
         {0, found, "", "", "/tmp/update/fw/manifest.txt\0"s, "fw.tar.gz", "/keys", false},
         "1 Signature: not needed: /keys holds no key, so unsigned bundles install\n"
         "1 Manifest: /tmp/update/fw/manifest.txt\n"
         "1 Package folder: /tmp/update/fw\n"
         "1 OK: the device would install every package (0)\n",
         0},
        {"what only the sandbox refuses is not shown, terminal controls are",
         {1, "", "tar: can't create node fw/dev: Operation not permitted\n\x1b[2JUpdate failed\n",
          "", "", "fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "2 \\x1b[2JUpdate failed\n",
         1},
        {"an installer ended by a signal",
         {139, "", "", "", "", "fw.tar.gz", nullptr, false},
         "1 Signature: not checked (no -P KEYFOLDER)\n"
         "2 bundle-check: cannot run the check: the installer ended with status 139\n",
         2},
    };
    // Every row is run even after a failure, since EXPECT_EQ does not stop the loop.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The report is compared whole, so a missing, extra or reordered line, or the wrong stream
        // number, fails the row.
        CheckReport report = report_check(row.run);
        EXPECT_EQ(shown(report), row.report);
        EXPECT_EQ(report.status, row.status);
    }
}

// A bundle argument climbing above the root stays inside the sandbox's tree, and the folders
// on its way are the ones made there.
TEST(CheckPlan, PathsResolvedByName) {
    // Each row gives a bundle argument, the place it resolves to and every folder recorded on the
    // way, in order.
    const struct {
        std::string path, place;
        std::vector<std::string> dirs;
    } rows[] = {
        {"/root/fw.tar.gz", "/root/fw.tar.gz", {"/root"}},
        {"/../../etc/fw.tar.gz", "/etc/fw.tar.gz", {"/etc"}},
        {"/root/../tmp/./b/../fw.tar.gz",
         "/tmp/fw.tar.gz",
         {"/root", "/tmp", "/tmp", "/tmp/b", "/tmp"}},
        {"/..", "/", {}},
    };
    // Trace of the third row: "root" records "/root", ".." goes back to "/" and "tmp" records
    // "/tmp", "." records "/tmp" again, "b" records "/tmp/b", ".." records "/tmp", and the file
    // name records nothing. For "/.." the climb stops at "/" and no folder is recorded.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // A fresh vector for each row, so the comparison sees only what this call recorded.
        std::vector<std::string> dirs;
        EXPECT_EQ(lexical_path(row.path, &dirs), row.place);
        EXPECT_EQ(dirs, row.dirs);
    }
}

}  // namespace

// bundle-check's sandbox plan: the device's layout as bwrap arguments, the opkg stand-in and the
// script the installer runs under, and the descriptors they write to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check_process.hpp"

// A relative bundle argument is taken from here, as from a shell on the device.
constexpr const char *kWorkDir = "/root";
constexpr const char *kInstaller = "/sbin/bundle-install";

// Descriptors the sandboxed run writes to, beside its standard output and error.
constexpr int kCallsFd = 3;      // the opkg stand-in's record of each call
constexpr int kManifestsFd = 4;  // every file named manifest.txt left in the update directory
constexpr int kStatusFd = 5;     // bwrap's own report: did the installer start at all
constexpr int kStandInFd = 6;    // the stand-in's text, for bwrap to place at /bin/opkg
constexpr int kArchiveFd = 7;    // with keys: the bundle, for bwrap to place as root's file
constexpr int kFirstKeyFd = 8;   // with keys: each file of the key folder, for bwrap likewise
constexpr std::size_t kMaxKeyEntries = 32;

// The opkg stand-in the sandbox puts at /bin/opkg: emulator/opkg, embedded when the tool is built.
extern const char *const kStandIn;

// The absolute path with "." and ".." resolved by name, and in dirs every folder the path passes
// through. With those folders made (and nothing on the way a link), this is where the path leads
// inside the sandbox; handing bwrap the raw path instead could lead it, through "..", out of the
// new root while it sets that root up.
std::string lexical_path(const std::string &path, std::vector<std::string> *dirs);

// The key folder as a firmware image holds it: every entry owned by root, with the folder's and
// each entry's mode from here (an image keeps modes and makes everything root's), each regular
// file copied in through a descriptor of keys. Links stay links, to be followed on the device;
// anything else is bound as it is. False, with *problem set, when the folder cannot be copied.
bool key_folder_args(const char *key_dir, FdList *keys, std::vector<std::string> *args,
                     std::string *problem);

// The device's layout as far as the installer can tell: its own root, a tmpfs /tmp, BusyBox in
// /bin (system() starts /bin/sh by that path) and nothing else on the search path. The installer
// is root of its own user namespace (one is made even when we run as root) with every capability
// there, as it is root on the device, and has no power over anything outside it.
std::vector<std::string> sandbox_args(const std::string &bwrap, const std::string &busybox,
                                      const std::vector<std::string> &applet_names,
                                      const std::string &installer, const char *real,
                                      const std::string &archive,
                                      const std::vector<std::string> &key_args);

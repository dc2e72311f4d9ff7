// bundle-pack's archive writer: ustar members in a gzip stream of its own, so that no name is ever
// read as an option and the same inputs give the same bytes (owners, modes, order and times
// fixed), into a temporary file renamed over the output.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "pack_rules.hpp"

// Eleven octal digits: the largest size and time a ustar header holds.
constexpr std::uint64_t kOctal11Max = 077777777777ULL;

// Set by the caller's signal handler: the writer stops and leaves no half archive.
extern volatile std::sig_atomic_t pack_interrupted;

// Splits a member's name over the header's prefix and name fields; false when it cannot.
bool split_name(const std::string &full, std::string *prefix, std::string *name);

// Writes the bundle to output (its top folder the base name the installer derives); 0, or -1
// after one line on standard error (none when interrupted).
int pack(const std::string &output, const std::vector<Package> &packages);

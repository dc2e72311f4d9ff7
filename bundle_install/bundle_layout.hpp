// The installer's device contract: where it works and what it looks for there, how long its texts
// may be, and the lines of its output that bundle-check and the tests parse. bundle-pack and
// bundle-check predict the device from these same constants.
#pragma once

#include <cstddef>
#include <string_view>

// Where bundles are unpacked; created if missing, never cleared.
constexpr const char *kUpdateDir = "/tmp/update";

// The firmware's trusted keys; absent or empty means bundles need no signature.
constexpr const char *kKeyDir = "/etc/bundle-install/keys";

// Appended to the archive's path to name its signature file.
constexpr const char *kSignatureSuffix = ".sig";

// Every command text and path the installer builds fits this many bytes, terminator included.
constexpr std::size_t kTextSize = 512;
// The same limit as the tools' messages word it.
constexpr const char *kTextLimitWords = "511 characters";

// The manifest the installer searches the unpacked tree for.
constexpr const char *kManifestName = "manifest.txt";

// The largest manifest read, in bytes. A message attribute's length has 24 bits, so a message
// buffer must stay below 16 MiB or the platform library drops members without a word. JSON grows
// at most about six-fold into a buffer, so a text of 1 MiB stays well below that.
constexpr long kManifestMaxSize = 1L << 20;

// Parsed by bundle-check and the tests: printed on standard output before the manifest's path
// and a line feed.
constexpr const char *kFoundManifestLabel = "Found manifest file at: ";

// The package directory of an archive: the update directory, "/" and the archive's base name,
// terminated in `out` (size bytes). 0, or -1 when it does not fit.
int package_dir_of(std::string_view archive, char *out, std::size_t size);

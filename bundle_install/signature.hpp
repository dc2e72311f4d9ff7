// Signed bundles: public keys and detached Ed25519 signatures in the signify/usign file format,
// checked against the vendor's keys in the firmware before anything of a bundle is unpacked.
#pragma once

#include <dirent.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Neither file format comes near this size; anything larger is not one of them.
constexpr std::size_t kSignifyFileMax = 2048;

// The lines with which the check refuses a bundle, each its installer's only output then:
// bundle-check takes its signature verdict from them, so they are a contract.
constexpr const char *kMsgKeyDir = "Cannot read key folder: %s\n";
constexpr const char *kMsgKeyDirLink = "Key folder is a dangling link: %s\n";
constexpr const char *kMsgKeyDirWritable = "Key folder is writable by another account: %s\n";
constexpr const char *kMsgKeyWritable = "Key file is writable by another account: %s/%s\n";
constexpr const char *kMsgArchiveOpen = "Cannot open archive: %s\n";
constexpr const char *kMsgArchiveType = "Archive is not a regular file: %s\n";
constexpr const char *kMsgArchiveWritable = "Archive is writable by another account: %s\n";
constexpr const char *kMsgArchiveMap = "Archive too large to check: %s\n";
constexpr const char *kMsgSigPath = "Path too long: %s%s\n";
constexpr const char *kMsgSigMissing = "Missing signature: %s\n";
constexpr const char *kMsgSigOpen = "Cannot read signature: %s\n";
constexpr const char *kMsgSigType = "Signature is not a regular file: %s\n";
constexpr const char *kMsgSigMalformed = "Malformed signature: %s\n";
constexpr const char *kMsgNoKey = "No trusted key %s for signature: %s\n";
constexpr const char *kMsgBadSig = "Signature does not verify: %s\n";
constexpr const char *kSignatureRefusals[] = {
    kMsgKeyDir,      kMsgKeyDirLink,      kMsgKeyDirWritable, kMsgKeyWritable, kMsgArchiveOpen,
    kMsgArchiveType, kMsgArchiveWritable, kMsgArchiveMap,     kMsgSigPath,     kMsgSigMissing,
    kMsgSigOpen,     kMsgSigType,         kMsgSigMalformed,   kMsgNoKey,       kMsgBadSig};

// Identifies a key; a signature carries the number of the key that made it.
using KeyNumber = std::array<std::uint8_t, 8>;

struct SignifyKey {
    KeyNumber number;
    std::array<std::uint8_t, 32> key;
};

struct SignifySignature {
    KeyNumber number;
    std::array<std::uint8_t, 64> signature;
};

// True when the folder lists anything but "." and "..": any entry in the key folder turns
// signature checks on.
bool has_entries(DIR *dir);

// Parses the exact bytes of a public key file; 0, or -1 when they are not one.
int parse_public_key(const char *text, std::size_t length, SignifyKey *out);

// Parses the exact bytes of a signature file; 0, or -1 when they are not one.
int parse_signature(const char *text, std::size_t length, SignifySignature *out);

// Checks the archive against the key folder before it is unpacked. The folder, and every
// regular file it leads to (through links too), must be root's and writable by no one else.
// Returns 0 with *verified_fd -1 when there is no folder or it holds no entry (no signature
// needed), 0 with *verified_fd an open
// descriptor of the archive whose bytes were verified (the caller closes it), or -1 after one
// line on stderr saying why the bundle is refused.
int check_bundle_signature(const char *archive, const char *key_dir, int *verified_fd);

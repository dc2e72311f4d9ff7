#include "firstboot.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "account.hpp"
#include "device_paths.hpp"
#include "device_password.hpp"
#include "failure.hpp"
#include "marker.hpp"
#include "report.hpp"
#include "secrets.hpp"
#include "shadow_file.hpp"
#include "shadow_hash.hpp"

namespace {

using AccountTable = std::array<AccountEntry, 2>;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;

static_assert(std::string_view(kShadowPath) == "/etc/shadow", "the messages name it");

// What every failure of a first boot logs, in the order of Failure, each text ended by a zero
// byte; an empty one logs nothing. One string and offsets into it: no pointer to relocate.
constexpr char kFailureTexts[] =
    ""                                                       // kNone
    "\0must run as root"                                     // kNotRoot
    "\0failed to create firstboot marker during sysupgrade"  // kMarkerDuringUpgrade
    "\0identifier input is too long"                         // kIdentifierTooLong
    "\0failed to base62 encode password digest"              // kBase62Encode
    "\0base62 digest was unexpectedly short"                 // kBase62Short
#ifdef ZU_PASSWORD_KEY_FILE
    "\0failed to read device key"                   // kKeyUnreadable
    "\0device key is not owned by root"             // kKeyNotRoots
    "\0device key is open to other accounts"        // kKeyOpenToOthers
    "\0device key is not 64 lower-case hex digits"  // kKeyMalformed
#else
    // Built without a key file: the key cannot fail, and its texts take no flash.
    "\0\0\0\0"
#endif
    "\0failed to read random salt"                      // kRandomSalt
    "\0failed to create sha512 shadow hash"             // kCryptFailed
    "\0shadow hash is too long"                         // kHashTooLong
    "\0failed to open temporary shadow file"            // kTempOpen
    "\0"                                                // kTempWrite
    "\0failed to create firstboot marker"               // kMarker
    "\0failed to read %s"                               // kMacUnreadable, with its file
    "\0failed to read %s"                               // kModelUnreadable
    "\0failed to read %s"                               // kShadowUnreadable
    "\0failed to replace %s"                            // kShadowReplace
    "\0failed to resolve %s uid %lu username"           // kResolveUsername, with its account
    "\0%s uid %lu username is too long"                 // kUsernameTooLong
    "\0%s uid %lu user entry not found in /etc/shadow"  // kShadowNoEntry
    "\0%s uid %lu user shadow entry is malformed";      // kShadowMalformed

constexpr std::size_t count_texts() {
    std::size_t count = 1;
    for (std::size_t at = 0; at + 1 < sizeof kFailureTexts; ++at)
        count += kFailureTexts[at] == '\0' ? 1 : 0;
    return count;
}
static_assert(count_texts() == kFailureCount, "one text (or none) for every failure");

// Where each failure's text starts in kFailureTexts.
constexpr auto kFailureOffsets = [] {
    std::array<std::uint16_t, kFailureCount> offsets{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kFailureCount; ++i) {
        offsets[i] = static_cast<std::uint16_t>(at);
        while (kFailureTexts[at] != '\0')
            ++at;
        ++at;
    }
    return offsets;
}();

// The file a failure from kFirstAboutFile on names.
const char *file_of(Failure failure) {
    switch (failure) {
        case Failure::kMacUnreadable:
            return kMacPath;
        case Failure::kModelUnreadable:
            return kModelPath;
        default:
            return kShadowPath;
    }
}

// Logs what the failure says, about `entry` where it names an account; kNone logs nothing.
__attribute__((noinline)) void report_failure(Failure failure, const AccountEntry *entry) {
    const char *text = kFailureTexts + kFailureOffsets[static_cast<std::size_t>(failure)];
    if (text[0] == '\0')
        return;
    if (failure >= kFirstAboutAccount) {
        const unsigned long uid = entry->uid;
        report_error(text, entry->label, uid);
    } else if (failure >= kFirstAboutFile) {
        report_error(text, file_of(failure));
    } else {
        report_error("%s", text);
    }
}

Failure resolve_username(AccountEntry *entry) {
    const struct passwd *pw = getpwuid(entry->uid);
    if (pw == nullptr || pw->pw_name == nullptr || pw->pw_name[0] == '\0')
        return Failure::kResolveUsername;
    int length = std::snprintf(entry->username.data(), entry->username.size(), "%s", pw->pw_name);
    if (length < 0 || static_cast<std::size_t>(length) >= entry->username.size())
        return Failure::kUsernameTooLong;
    return Failure::kNone;
}

// Every password and hash exists before "/etc/shadow" is touched at all. The first failure ends
// the run, reported about the entry it came from.
Failure run_phases(AccountTable *table, const AccountEntry **failed) {
    for (AccountEntry &entry : *table) {
        *failed = &entry;
        Failure failure = resolve_username(&entry);
        if (failure == Failure::kNone)
            failure = derive_device_password(&entry);
        if (failure == Failure::kNone)
            failure = make_shadow_hash(&entry);
        if (failure != Failure::kNone)
            return failure;
    }
    for (const AccountEntry &entry : *table) {
        *failed = &entry;
        Failure failure = replace_shadow_password(&entry);
        if (failure != Failure::kNone)
            return failure;
    }
    *failed = nullptr;
    return create_completion_marker() == 0 ? Failure::kNone : Failure::kMarker;
}

// Zeroes the table and sets its two fixed rows: uid 0 "CLI", then uid 100 "GUI".
void init_account_table(AccountTable *table) {
    wipe(table->data(), sizeof *table);
    (*table)[0].uid = 0;
    (*table)[0].label = "CLI";
    (*table)[1].uid = 100;
    (*table)[1].label = "GUI";
}

}  // namespace

int run_firstboot() {
    AccountTable table;
    init_account_table(&table);
    // Any name at the marker path means done, a dangling link too: the exclusive create that
    // makes the marker sees it that way, and following the link here would provision every boot.
    struct stat marker {};
    if (lstat(kMarkerPath, &marker) == 0)
        return kExitDone;
    if (geteuid() != 0) {
        report_failure(Failure::kNotRoot, nullptr);
        return kExitFailed;
    }
    if (access(kUpgradeArchivePath, F_OK) == 0 || access(kUpgradeTarPath, F_OK) == 0) {
        if (create_completion_marker() != 0) {
            report_failure(Failure::kMarkerDuringUpgrade, nullptr);
            return kExitFailed;
        }
        return kExitDone;
    }
    const AccountEntry *failed = nullptr;
    Failure failure = run_phases(&table, &failed);
    report_failure(failure, failed);
    wipe(table.data(), sizeof table);
    return failure == Failure::kNone ? kExitDone : kExitFailed;
}

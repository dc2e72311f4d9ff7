// Why a step of a first boot failed. The routines return one and log nothing; the run control
// words each (or keeps silent) from one table in firstboot.cpp, so what every failure logs reads
// in one place, and a host tool built on the same routines never writes to the system log.
#pragma once

#include <cstddef>

// In the order of that table. Those about a file come after the plain ones, and those about one
// account last: their messages name it.
enum class Failure : unsigned char {
    kNone,
    kNotRoot,
    kMarkerDuringUpgrade,
    kIdentifierTooLong,
    kBase62Encode,
    kBase62Short,
    kKeyUnreadable,
    kKeyNotRoots,
    kKeyOpenToOthers,
    kKeyMalformed,
    kRandomSalt,
    kCryptFailed,
    kHashTooLong,
    kTempOpen,
    kTempWrite,  // owner, mode, write, sync or close of the temporary file: silent
    kMarker,
    kMacUnreadable,  // the first that names its file
    kModelUnreadable,
    kShadowUnreadable,
    kShadowReplace,
    kResolveUsername,  // the first that names its account
    kUsernameTooLong,
    kShadowNoEntry,
    kShadowMalformed,
    kCount,
};
constexpr Failure kFirstAboutFile = Failure::kMacUnreadable;
constexpr Failure kFirstAboutAccount = Failure::kResolveUsername;
constexpr std::size_t kFailureCount = static_cast<std::size_t>(Failure::kCount);

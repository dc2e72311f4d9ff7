// The provisioner's fixed paths on the device, all in one place. They are its contract with the
// firmware: the end-to-end tests, the device cases and zu-factory-label rely on each as written
// here, so a change here is a change of the device. (The key file of a keyed build is the one
// path chosen at configure time: ZU_PASSWORD_KEY_FILE.)
#pragma once

// The device's identity: the kernel's MAC line and the model line firmware writes at boot.
constexpr const char *kMacPath = "/sys/class/net/eth0/address";
constexpr const char *kModelPath = "/tmp/sysinfo/model";

// Either one present means this boot follows an upgrade that kept the passwords.
constexpr const char *kUpgradeArchivePath = "/sysupgrade.tgz";
constexpr const char *kUpgradeTarPath = "/tmp/sysupgrade.tar";

// The password store and the name its new content is written under before it is swapped in.
constexpr const char *kShadowPath = "/etc/shadow";
constexpr const char *kShadowTempPath = "/etc/shadow.zu-firstboot-password";

// The completion marker, whose existence means done, and the directory synced around it.
constexpr const char *kMarkerPath = "/etc/.zu-uid0-uid100-password-set";
constexpr const char *kMarkerDir = "/etc";

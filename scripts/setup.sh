#!/bin/sh
# Installs what building and testing need on a Debian 12 machine; safe to run again.
set -eu

packages="build-essential cmake g++ pkg-config libgtest-dev libgmock-dev libjson-c-dev libcrypt-dev
bubblewrap strace util-linux tar gzip clang-format valgrind time binutils clang libclang-rt-14-dev
g++-mipsel-linux-gnu qemu-user qemu-system-mips squashfs-tools mtd-utils cpio zlib1g-dev busybox
python3 openssl libsodium-dev signify-openbsd autoconf automake libtool linux-libc-dev-mipsel-cross"

# Nothing of mipsel is installed here: Debian 12's security archive no longer builds mipsel, so a
# Multi-Arch library of the host's version may not exist for it. scripts/glibc_sysroot.sh and
# emulator/guest_fetch.sh unpack the mipsel packages they need into the cache instead.

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

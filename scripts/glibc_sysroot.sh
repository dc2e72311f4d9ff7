#!/bin/sh
# Unpacks the mipsel libraries that the glibc test tier links (json-c, libxcrypt, GoogleTest,
# libsodium, zlib) from Debian's mipsel packages into a sysroot in the cache, used beside the cross
# compiler's own C library. Nothing is installed: Debian 12's security archive no longer builds
# mipsel, so these packages cannot be installed as a foreign architecture on a kept-up machine.
# Prints the sysroot's path; reused while the package versions and this recipe are the same.
set -eu
cache="${ZU_CACHE_DIR:-/var/cache/zu-firmware-tools}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mipsel_apt.sh"
sysroot="$cache/glibc-mipsel-sysroot"
packages="libjson-c5 libjson-c-dev libcrypt1 libcrypt-dev libgtest-dev libgmock-dev libsodium23
libsodium-dev zlib1g zlib1g-dev"

mipsel_apt_index
stamp="recipe=$(cat "$0" "$here/mipsel_apt.sh" | sha256sum | cut -d' ' -f1)"
for p in $packages; do
    v=$(mipsel_apt_version "$p")
    [ -n "$v" ] || { echo "glibc_sysroot: $p:mipsel is not in the mipsel index" >&2; exit 1; }
    stamp="$stamp $p=$v"
done
if [ -f "$sysroot/stamp" ] && [ "$(cat "$sysroot/stamp")" = "$stamp" ]; then
    echo "$sysroot"
    exit 0
fi

# shellcheck disable=SC2086
echo "glibc_sysroot: unpacking" $packages "for mipsel" >&2
work=$(mktemp -d "$cache/glibc-sysroot-build.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# The tests run their programs as other accounts, through this tree.
chmod 755 "$work"
mkdir "$work/debs" "$work/tree"
# apt's download sandbox user must be able to write the private folder.
chown _apt "$work/debs" 2>/dev/null || true
# shellcheck disable=SC2086
(cd "$work/debs" && mipsel_apt apt-get download $packages >&2)
for deb in "$work"/debs/*.deb; do
    dpkg -x "$deb" "$work/tree"
done
# One library folder, as on a merged-/usr system, so every library lies where the programs' run
# path (the folder the linker found it in) leads; absolute links are made relative to the tree.
tree="$work/tree"
if [ -d "$tree/lib" ] && [ ! -L "$tree/lib" ]; then
    cp -a "$tree/lib/." "$tree/usr/lib/"
    rm -rf "$tree/lib"
fi
ln -s usr/lib "$tree/lib"
find "$tree" -type l | while read -r link; do
    target=$(readlink "$link")
    case "$target" in
    /lib/*) ln -sfr "$tree/usr$target" "$link" ;;
    /*) ln -sfr "$tree$target" "$link" ;;
    esac
done
rm -rf "$tree/usr/share/doc" "$tree/usr/share/man"
for f in usr/lib/mipsel-linux-gnu/libjson-c.so usr/lib/mipsel-linux-gnu/libcrypt.so.1 \
    usr/lib/mipsel-linux-gnu/libsodium.so usr/lib/mipsel-linux-gnu/libgtest.a \
    usr/lib/mipsel-linux-gnu/libz.so usr/include/crypt.h; do
    [ -e "$tree/$f" ] || { echo "glibc_sysroot: unexpected package contents: no $f" >&2; exit 1; }
done
echo "$stamp" > "$tree/stamp"
# Swapped in whole, so a build using the old tree sees it go away only for a moment.
[ ! -d "$sysroot" ] || mv "$sysroot" "$work/old"
mv "$tree" "$sysroot"
echo "$sysroot"

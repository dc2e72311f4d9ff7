#!/bin/sh
# Builds the emulated router's BusyBox as OpenWrt configures it (openwrt_busybox.config) from
# Debian's busybox source package, static against the musl sysroot of musl_sysroot.sh, with
# Debian's mipsel-linux-gnu cross compiler. Prints the path of a folder in the cache holding
# bin/busybox (stripped), busybox.links (where each applet goes) and config; reused while the
# source version, the sysroot, the kernel headers and this recipe are the same.
# ZU_MUSL_SYSROOT: the sysroot (default: the cache's musl-sysroot, made by musl_sysroot.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/paths.sh"
cache=$zu_cache_dir
config="$here/openwrt_busybox.config"
sysroot="${ZU_MUSL_SYSROOT:-$cache/musl-sysroot}"
out="$cache/openwrt-busybox"
jobs="${ZU_JOBS:-2}"
uapi_package=linux-libc-dev-mipsel-cross
uapi_root=/usr/mipsel-linux-gnu/include

[ -f "$sysroot/stamp" ] || {
    echo "openwrt_busybox: no musl sysroot at $sysroot (run scripts/musl_sysroot.sh)" >&2
    exit 1
}
. "$here/../scripts/debian_src_apt.sh"
debian_src_apt_index openwrt_busybox || exit 1
version=$(debian_src_apt_version busybox)
[ -n "$version" ] || { echo "openwrt_busybox: busybox not in Debian's source index" >&2; exit 1; }
uapi_version=$(dpkg-query -W -f='${Version}' "$uapi_package")
recipe=$(cat "$0" "$config" | sha256sum | cut -d' ' -f1)
stamp="busybox=$version $uapi_package=$uapi_version recipe=$recipe sysroot: $(cat "$sysroot/stamp")"

mkdir -p "$cache"
# Parallel image builds share one build.
exec 9>"$cache/.openwrt-busybox.lock"
flock 9
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ]; then
    echo "$out"
    exit 0
fi

echo "openwrt_busybox: building busybox $version for mipsel" >&2
work=$(mktemp -d "$cache/openwrt-busybox-build.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
chmod 755 "$work"
mkdir "$work/src" "$work/uapi" "$work/tree" "$work/tree/bin"
# apt's download sandbox user must be able to write the private folder.
chown _apt "$work/src" 2>/dev/null || true
(cd "$work/src" && debian_src_apt apt-get source "busybox=$version" >&2)
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'busybox-*')

# The kernel's own headers alone: the cross compiler's include folder also holds glibc's, which
# must not shadow or fill in for musl's.
dpkg-query -L "$uapi_package" | sed -n "s|^$uapi_root/\(.*\.h\)\$|\1|p" |
    (cd "$uapi_root" && cpio -pdm --quiet "$work/uapi")
# musl's headers and start files, linked static; everything else is the compiler's own.
lib="$sysroot/usr/lib"
cat > "$work/musl-static.specs" <<EOF
%rename cpp_options old_cpp_options

*cpp_options:
-nostdinc -isystem $sysroot/usr/include -isystem $work/uapi -isystem include%s %(old_cpp_options)

*cc1:
%(cc1_cpu) -nostdinc -isystem $sysroot/usr/include -isystem $work/uapi -isystem include%s

*link_libgcc:
-L$lib -L .%s

*libgcc:
libgcc.a%s %:if-exists(libgcc_eh.a%s)

*startfile:
$lib/crt1.o $lib/crti.o crtbeginT.o%s

*endfile:
crtend.o%s $lib/crtn.o

*link:
%{!r:--build-id} -nostdlib -static

*esp_link:


*esp_options:


*esp_cpp_options:


EOF

(
    cd "$src"
    # This BusyBox's allnoconfig ignores KCONFIG_ALLCONFIG (its second pass turns every option off
    # again), so the list is written over allnoconfig's answers and oldconfig settles what depends
    # on what: an option the list does not name stays off.
    make allnoconfig
    sed -n 's/^\(# \)\{0,1\}\(CONFIG_[A-Za-z0-9_]*\)[= ].*/\2/p' "$config" > "$work/names"
    grep -v -w -F -f "$work/names" .config > "$work/allno.config" || true
    cat "$work/allno.config" "$config" > .config
    yes '' | make oldconfig > /dev/null
    make -j"$jobs" CROSS_COMPILE=mipsel-linux-gnu- CC="mipsel-linux-gnu-gcc -specs=$work/musl-static.specs" \
        busybox busybox.links
) >&2
mipsel-linux-gnu-strip -o "$work/tree/bin/busybox" "$src/busybox_unstripped"
cp "$src/busybox.links" "$src/.config" "$work/tree/"
mv "$work/tree/.config" "$work/tree/config"
echo "$stamp" > "$work/tree/stamp"
[ ! -d "$out" ] || mv "$out" "$work/old"
mv "$work/tree" "$out"
echo "$out"

#!/bin/sh
# Runs in the guest after boot, behind the lines of zu_guest_opkg (the stand-in opkg in /tmp/stub,
# the helpers of guest.sh sourced): bundle-install with the device's own BusyBox sh, once per
# bundle in ./bundles. Each case's output, errors, exit status and the stand-in's calls go to
# $R/bundle/CASE for the host to compare.
set -u
here=$(pwd)
mkdir -p /tmp/usb
cp "$here"/bundles/*.tar.gz /tmp/usb/
# The stand-in says what it installs, fails for a package reading "fail..." and runs
# /tmp/stub/then once when that exists.
export ZU_OPKG_TEST=/tmp/stub ZU_OPKG_SAY=1

# run CASE DIR COMMAND...: one run from DIR with the stand-in first on the search path.
run() {
    name=$1
    shift
    zu_run "$R/bundle/$name" "$@"
}

run success / bundle-install /tmp/usb/bundle.tar.gz
run stop-at-failure / bundle-install /tmp/usb/three.tar.gz
run manifest-in-subdir /tmp/usb bundle-install fw-1.2.tar.gz

# No link, no set-id bit and no mode but 0755 and 0644 under /tmp/update after an install.
run modes / bundle-install /tmp/usb/bundle.tar.gz
zu_update_odd > "$R/bundle/modes/odd"
# A bundle larger than what /tmp has free is refused with nothing written; the next installs.
run too-big / bundle-install /tmp/usb/big.tar.gz
ls -A /tmp/update > "$R/bundle/too-big/left"
(PATH=/tmp/stub:$PATH bundle-install /tmp/usb/bundle.tar.gz) > "$R/bundle/too-big/next" 2>&1
echo $? >> "$R/bundle/too-big/next"
# Two runs at once: the first holds the update directory while its package manager runs; the
# second ends at once.
rm -rf /tmp/update /tmp/opkg.log /tmp/second-done
mkdir -p "$R/bundle/two-runs"
printf 'while [ ! -e /tmp/second-done ]; do sleep 1; done\n' > /tmp/stub/then
(PATH=/tmp/stub:$PATH bundle-install /tmp/usb/bundle.tar.gz > "$R/bundle/two-runs/first" 2>&1
    echo $? >> "$R/bundle/two-runs/first") &
first=$!
# Until the first run's package manager starts; a first run that ends without one (a broken
# installer) must not hold the boot until its timeout, but show what it printed.
tries=0
while [ ! -e /tmp/opkg.log ] && kill -0 "$first" 2>/dev/null && [ "$tries" -lt 60 ]; do
    sleep 1
    tries=$((tries + 1))
done
(PATH=/tmp/stub:$PATH bundle-install /tmp/usb/three.tar.gz) > "$R/bundle/two-runs/second" 2>&1
echo $? >> "$R/bundle/two-runs/second"
touch /tmp/second-done
wait
rm -f /tmp/stub/then

# A root with the program and what it links, but no shell: the unpack needs none, and system()
# cannot start one for the first package.
jail() {
    rm -rf "$1"
    mkdir -p "$1/usr/sbin" "$1/usr/lib" "$1/lib" "$1/tmp" "$1/bin"
    cp /usr/sbin/bundle-install "$1/usr/sbin/"
    [ -e /lib/ld-musl-mipsel.so.1 ] && cp /lib/ld-musl-mipsel.so.1 "$1/lib/"
    for lib in /usr/lib/libjson-c.so*; do [ -e "$lib" ] && cp -P "$lib" "$1/usr/lib/"; done
    cp /tmp/usb/bundle.tar.gz "$1/tmp/"
}
jail /tmp/noshell
run no-shell / chroot /tmp/noshell /usr/sbin/bundle-install /tmp/bundle.tar.gz

# The same root with BusyBox as its shell, until the first package's opkg takes the shell away.
jail /tmp/shellgoes
cp /bin/busybox /tmp/shellgoes/bin/busybox
for applet in sh mkdir tar gzip cat rm; do ln -s busybox "/tmp/shellgoes/bin/$applet"; done
cp "$here/opkg" /tmp/shellgoes/bin/opkg
mkdir -p /tmp/shellgoes/tmp/stub
printf 'rm -f /bin/sh\n' > /tmp/shellgoes/tmp/stub/then
run shell-goes / chroot /tmp/shellgoes /bin/sh -c \
    'PATH=/bin; exec /usr/sbin/bundle-install /tmp/bundle.tar.gz'
zu_opkg_calls /tmp/shellgoes/tmp/opkg.log > "$R/bundle/shell-goes/opkg.log"
exit 0

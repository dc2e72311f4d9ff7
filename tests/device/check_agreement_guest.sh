#!/bin/sh
# Runs in the guest after boot, behind the lines of zu_guest_opkg (the stand-in opkg bundle-check
# embeds, in /tmp/stub; the helpers of guest.sh sourced): bundle-install, as root with the device's
# BusyBox, on each bundle listed in ./bundles/cases, from the same path the host checked it at.
# Each run's output, errors, exit status and the stand-in's calls go to $R/agree/CASE, with what
# no run may leave: anything odd under /tmp/update (zu_update_odd) and /etc as it then is (etc).
set -u
here=$(pwd)
dir=$(cat "$here/bundle_dir")
mkdir -p "$dir"
cp "$here"/bundles/*.tar.gz "$dir/"

# What /etc holds, byte for byte.
etc_state() {
    find /etc | sort | while read -r f; do
        if [ -f "$f" ] && [ ! -L "$f" ]; then md5sum "$f"; else echo "$f"; fi
    done
}
mkdir -p "$R/agree"
etc_state > "$R/agree/etc-before"

while read -r name archive; do
    zu_run "$R/agree/$name" / bundle-install "$dir/$archive"
    zu_update_odd > "$R/agree/$name/odd"
    etc_state > "$R/agree/$name/etc"
done < "$here/bundles/cases"

# The "./" bundle an ordinary user made, twice without clearing: the second run must not be
# refused, and the folder must be root's and closed to others after each.
rm -rf /tmp/update /tmp/opkg.log
for run in 1 2; do
    (cd / && PATH=/tmp/stub:$PATH bundle-install "$dir/dot.tar.gz") > /dev/null 2>&1
    echo "status $?" >> "$R/agree/dot-twice"
    ls -ldn /tmp/update | awk '{ print $1, $3 }' >> "$R/agree/dot-twice"
done
exit 0

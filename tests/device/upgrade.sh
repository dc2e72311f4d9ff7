#!/bin/sh
# Device case: a boot after a system upgrade creates the marker only.
# Usage: upgrade.sh IMAGE_DIR LABEL_TOOL
set -eu
. "$(dirname "$0")/device_lib.sh"
# Either upgrade file alone means an upgrade: only the marker is created.
for file in sysupgrade.tgz tmp/sysupgrade.tar; do
    rm -rf "$work/upgrade" "$work/upgrade.out" "$work/flash.img"
    new_scenario upgrade "$model"
    mkdir -p "$work/upgrade/files/tmp"
    echo "saved settings" > "$work/upgrade/files/$file"
    boot upgrade "$work/flash.img"
    r="$work/upgrade.out"
    [ "$(boot_status "$r")" = 0 ] || fail "upgrade boot, /$file: boot script exited $(boot_status "$r")"
    quiet_boot "upgrade boot, /$file" "$r"
    expect_file "upgrade boot, /$file: nothing logged" "$r/messages" ""
    check_untouched_device "$r" "upgrade boot, /$file"
    # /tmp is the device's tmpfs, not flash.
    printf '.\n./etc\n.%s\n' "$zu_marker" > "$work/upper.list"
    case $file in tmp/*) ;; *) echo "./$file" >> "$work/upper.list" ;; esac
    cmp -s "$work/upper.list" "$r/upper.list" ||
        { fail "upgrade boot, /$file: more than the marker created"; diff -u "$work/upper.list" "$r/upper.list" || true; }
done
boots_end "device case upgrade"

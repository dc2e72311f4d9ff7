#!/bin/sh
# Device case: the keyed firmware (an image made with build_image.sh -p keyed) on a board whose
# factory area holds the device key, then on one whose area was never written.
# Usage: keyed.sh IMAGE_DIR LABEL_TOOL
set -eu
. "$(dirname "$0")/device_lib.sh"
# The keyed firmware on the device the known keyed passwords are for, its device key in the
# factory area; then the same firmware on a board whose factory area was never written.
mac=02:5a:75:c0:ff:ee
model=RT-2400
device_key=25ad5dc2c2c9912d87612e6de3f61a53d8b0f892a9963b3a383ccd57902ff850
zu_factory_area "$work/factory.img" "$device_key"
new_scenario keyed "$model"
echo 'stat -c "%a %u %g %s" /tmp/sysinfo/password-key > $R/key.stat' > "$work/keyed/after-boot"
boot keyed "$work/flash.img" --factory "$work/factory.img"
r="$work/keyed.out"
expect_file "keyed: the key file the board's start-up left" "$r/key.stat" "600 0 0 65
"
passwords=keyed
check_first_boot "keyed first boot" "$r"
passwords=unkeyed
for user in root admin; do
    ! known_hash "$r/shadow" $user || fail "keyed first boot: $user has the unkeyed password"
done
# The factory's tool, from the master key alone, names the key the area holds and the
# passwords the device stored.
printf '%s\n' "$mac" > "$work/keyed.mac"
printf '%s\n' "$model" > "$work/keyed.model"
(umask 077 && echo 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
    > "$work/master.key")
"$label" --master-key "$work/master.key" --verify "$r/shadow" "$work/keyed.mac" \
    "$work/keyed.model" root admin > "$work/keyed.label" ||
    fail "keyed first boot: zu-factory-label --master-key does not verify the stored hashes"
expect_file "keyed first boot: zu-factory-label --master-key" "$work/keyed.label" \
    "device-key $device_key
root 9j9OLSszMeRTOtNB: stored hash verifies
admin 6QSBz7DJV3i3jlKE: stored hash verifies
"

# An erased factory area: no key file. Then the right key as a careless start-up might leave
# it, each run's key staged before it and removed after, and an upgrade, which needs none.
new_scenario erased "$model"
{ printf 'key=%s\nmarker=%s\n' "$device_key" "$zu_marker"; cat <<'SH'; } > "$work/erased/after-boot"
[ -e /tmp/sysinfo/password-key ] && echo present > $R/key.stat || echo absent > $R/key.stat
# row NAME [MODE OWNER]: without MODE, no key file.
row() {
    if [ $# -gt 1 ]; then
        printf '%s\n' "$key" > /tmp/sysinfo/password-key
        chmod "$2" /tmp/sysinfo/password-key
        chown "$3" /tmp/sysinfo/password-key
    fi
    cp /etc/shadow /tmp/staged
    logger -t zu-device "row $1"
    /usr/sbin/zu-firstboot-password > /tmp/row.out 2>&1
    status=$?
    if cmp -s /etc/shadow /tmp/staged; then shadow=kept; else shadow=changed; fi
    if [ -e "$marker" ]; then m=marker; else m="no marker"; fi
    echo "$1: exit $status, output $(wc -c < /tmp/row.out) bytes, shadow $shadow, $m" >> $R/rows
    rm -f /tmp/sysinfo/password-key
}
row open-to-others 0644 0:0
row not-owned-by-root 0600 100:100
: > /sysupgrade.tgz
row upgrade-without-key
rm -f /sysupgrade.tgz "$marker"
SH
boot erased "$work/erased.img"
r="$work/erased.out"
[ "$(boot_status "$r")" = 1 ] || fail "erased factory area: boot script exited $(boot_status "$r")"
quiet_boot "erased factory area" "$r"
expect_file "erased factory area: no key file" "$r/key.stat" "absent
"
expect_file "erased factory area: the rows' runs" "$r/rows" "open-to-others: exit 1, output 0 bytes, shadow kept, no marker
not-owned-by-root: exit 1, output 0 bytes, shadow kept, no marker
upgrade-without-key: exit 0, output 0 bytes, shadow kept, marker
"
sed 's/^.* zu-router //; s/\[[0-9]*\]:/[PID]:/' "$r/messages" > "$work/messages"
p="auth.err zu-firstboot-password[PID]:"
expect_file "erased factory area: syslog lines" "$work/messages" "$p failed to read device key
user.notice zu-device: row open-to-others
$p device key is open to other accounts
user.notice zu-device: row not-owned-by-root
$p device key is not owned by root
user.notice zu-device: row upgrade-without-key
"
check_untouched_device "$r" "erased factory area"
! grep -qxF "$zu_marker_name" "$r/etc.list" || fail "erased factory area: marker created"
boots_end "device case keyed"

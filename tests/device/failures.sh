#!/bin/sh
# Device case: each failure a device can show, its exit, its one syslog line and an untouched
# device.
# Usage: failures.sh IMAGE_DIR LABEL_TOOL
set -eu
. "$(dirname "$0")/device_lib.sh"
# At boot: no model file. Then each failure a device can show, staged by failure_rows.sh.
new_scenario failures
{ printf 'marker=%s\n' "$zu_marker"; cat "$here/failure_rows.sh"; } > "$work/failures/after-boot"
boot failures "$work/flash.img"
r="$work/failures.out"
[ "$(boot_status "$r")" = 1 ] || fail "failures: boot script exited $(boot_status "$r")"
quiet_boot "failures" "$r"
expect_file "failures: the rows' runs" "$r/rows" "not-root: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
upgrade-marker-read-only: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
no-uid0: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
no-uid100: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
empty-name-uid100: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
long-name-uid100: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
empty-mac-file: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
model-starts-with-line-end: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
model-is-a-fifo: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
no-shadow: exit 1, output 0 bytes, shadow kept, no marker, root -, admin -
shadow-without-uid100: exit 1, output 0 bytes, shadow changed, no marker, root hash, admin -
malformed-uid100: exit 1, output 0 bytes, shadow changed, no marker, root hash, admin !
temporary-path-is-a-folder: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
shadow-is-a-mount-point: exit 1, output 0 bytes, shadow kept, no marker, root !, admin !
"
# BusyBox syslogd's lines: time, host, facility.priority, identity[pid]: text. su logs its
# own switch to nobody.
sed 's/^.* zu-router //; s/\[[0-9]*\]:/[PID]:/; / su: /d' "$r/messages" > "$work/messages"
p="auth.err zu-firstboot-password[PID]:"
expect_file "failures: syslog lines" "$work/messages" "$p failed to read /tmp/sysinfo/model
user.notice zu-device: row not-root
$p must run as root
user.notice zu-device: row upgrade-marker-read-only
$p failed to create firstboot marker during sysupgrade
user.notice zu-device: row no-uid0
$p failed to resolve CLI uid 0 username
user.notice zu-device: row no-uid100
$p failed to resolve GUI uid 100 username
user.notice zu-device: row empty-name-uid100
$p failed to resolve GUI uid 100 username
user.notice zu-device: row long-name-uid100
$p GUI uid 100 username is too long
user.notice zu-device: row empty-mac-file
$p failed to read /sys/class/net/eth0/address
user.notice zu-device: row model-starts-with-line-end
$p failed to read /tmp/sysinfo/model
user.notice zu-device: row model-is-a-fifo
$p failed to read /tmp/sysinfo/model
user.notice zu-device: row no-shadow
$p failed to read /etc/shadow
user.notice zu-device: row shadow-without-uid100
$p GUI uid 100 user entry not found in /etc/shadow
user.notice zu-device: row malformed-uid100
$p GUI uid 100 user shadow entry is malformed
user.notice zu-device: row temporary-path-is-a-folder
$p failed to open temporary shadow file
user.notice zu-device: row shadow-is-a-mount-point
$p failed to replace /etc/shadow
"
check_untouched_device "$r" "failures"
grep -qxF "$zu_marker_name" "$r/etc.list" && fail "failures: marker created"
boots_end "device case failures"

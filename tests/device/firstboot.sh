#!/bin/sh
# Device case: a first boot provisions both accounts with the label passwords, quietly; the next
# boot does nothing; another device's first boot stores the same passwords with fresh salts.
# Usage: firstboot.sh IMAGE_DIR LABEL_TOOL
set -eu
. "$(dirname "$0")/device_lib.sh"
# The label passwords this machine's tool prints are the known ones.
"$label" "$work/mac" "$work/model" root admin > "$work/label" || fail "zu-factory-label failed"
expect_file "zu-factory-label: label passwords" "$work/label" "root $(known_password root)
admin $(known_password admin)
"
new_scenario first "$model"
printf 'cat /sys/class/net/eth0/address > $R/eth0-address\n' > "$work/first/after-boot"
cat >> "$work/first/after-boot" <<'SH'
[ -x /usr/bin/bench_crypt_baseline ] && bench_crypt_baseline > $R/crypt-seconds
# What the boot script costs when the marker makes the program do nothing.
start=$(now)
/etc/rc.d/S*zu-firstboot-password boot
echo "$start $(now)" > $R/noop-boot
SH
boot first "$work/flash.img"
r="$work/first.out"
expect_file "eth0 address is the NIC's" "$r/eth0-address" "$mac
"
check_first_boot "first boot" "$r"
awk -v s="$zu_boot_script" '$1 == s { printf "first boot inside the guest: %.3f s\n", $4 - $3 }' "$r/boot"
awk '{ printf "the same boot script with the marker present: %.3f s\n", $2 - $1 }' "$r/noop-boot"
if [ -s "$r/crypt-seconds" ]; then
    echo "two bare crypt() calls inside the guest: $(cat "$r/crypt-seconds") s"
fi

# The next boot, same flash: the marker makes it do nothing.
new_scenario second "$model"
boot second "$work/flash.img"
r2="$work/second.out"
[ "$(boot_status "$r2")" = 0 ] || fail "next boot: boot script exited $(boot_status "$r2")"
quiet_boot "next boot" "$r2"
expect_file "next boot: nothing logged" "$r2/messages" ""
cmp -s "$r/shadow" "$r2/shadow" || fail "next boot: /etc/shadow changed"
cmp -s "$r/etc.list" "$r2/etc.list" || fail "next boot: /etc changed"

# Another device's first boot, same MAC and model: same passwords, fresh salts.
new_scenario other "$model"
boot other "$work/other.img"
check_first_boot "another first boot" "$work/other.out"
for a in root admin; do
    for b in root admin; do
        [ "$(salt "$r/shadow" $a)" != "$(salt "$work/other.out/shadow" $b)" ] ||
            fail "another first boot: $b's salt repeats $a's of the first"
    done
done
boots_end "device case firstboot"

# Sourced by each device case (one file each in this folder): boots of the emulated router built by
# emulator/build_image.sh, checked from this machine. A case is run as
#   sh tests/device/CASE.sh IMAGE_DIR LABEL_TOOL
# LABEL_TOOL is this machine's build of zu-factory-label (the label passwords and their check).
# The boots, their work folder and the environment that steers them are emulator/boots.sh's.
here=$(cd "$(dirname "$0")" && pwd)
zu_emulator_dir=$(cd "$here/../../emulator" && pwd)
. "$zu_emulator_dir/scenario.sh"
image=$(cd "$1" && pwd)
label=$2
. "$zu_emulator_dir/boots.sh"

mac=02:5a:75:00:01:02
model="ZU-R5300 v2"
# The label passwords of this MAC and model, worked out once apart from this tree's code (Python's
# hashlib: SHA-256 of "MAC|model|user", as a big-endian number in base 62, the first 16 digits):
# a changed derivation cannot agree with itself here as it does with zu-factory-label.
# $passwords names the set: label (the above), or for the keyed case's MAC 02:5a:75:c0:ff:ee and
# model RT-2400 keyed (HMAC-SHA256 under the device key there, by Python's hmac) and unkeyed.
passwords=label
known_password() {
    case "$passwords:$1" in
    label:root) echo vrjVaKClJDgVD5UB ;;
    label:admin) echo xahxVg64c1Ddf9yV ;;
    keyed:root) echo 9j9OLSszMeRTOtNB ;;
    keyed:admin) echo 6QSBz7DJV3i3jlKE ;;
    unkeyed:root) echo Yv8tNYvTBrJvyJza ;;
    unkeyed:admin) echo StEj7CnhZBWdwEXm ;;
    esac
}
# quiet_boot WHAT DIR: the boot script printed nothing: the program writes only to syslog.
quiet_boot() {
    expect_file "$1: the boot script's standard output" "$2/$zu_boot_script.stdout" ""
    expect_file "$1: the boot script's standard error" "$2/$zu_boot_script.stderr" ""
}
# The firmware image's own /etc listing and shadow, for comparisons.
firmware_etc=$(ls -A "$image/rootfs/etc")
firmware_shadow="$image/rootfs/etc/shadow"
printf '%s\n' "$mac" > "$work/mac"
printf '%s\n' "$model" > "$work/model"
# mask_hashes FILE: the shadow file with the two provisioned password fields masked.
mask_hashes() {
    awk -F: -v OFS=: '($1 == "root" || $1 == "admin") { $2 = "<hash>" } { print }' "$1"
}
# password_field FILE USER
password_field() {
    awk -F: -v u="$2" '$1 == u { print $2; exit }' "$1"
}
# known_hash FILE USER: the user's stored field is the SHA-512 crypt of the known password with
# the stored salt, computed by openssl (not by anything built here).
known_hash() {
    field=$(password_field "$1" "$2")
    salt=$(printf '%s' "$field" | cut -d'$' -f3)
    [ "$(openssl passwd -6 -salt "$salt" "$(known_password "$2")")" = "$field" ]
}
# check_untouched_device DIR WHAT: /etc/shadow as shipped, both accounts still locked.
check_untouched_device() {
    cmp -s "$firmware_shadow" "$1/shadow" || fail "$2: /etc/shadow changed"
    expect_file "$2: /etc/shadow owner and mode" "$1/shadow.stat" "$(stat -c '/etc/shadow %a %u %g %s' "$firmware_shadow")
"
    for user in root admin; do
        [ "$(password_field "$1/shadow" $user)" = "!" ] || fail "$2: $user's field is not \"!\""
    done
}

# salt FILE USER: the salt of the user's stored hash.
salt() {
    password_field "$1" "$2" | cut -d'$' -f3
}
# check_first_boot WHAT DIR: a first boot's results: the job done, quietly, and nothing else.
check_first_boot() {
    [ "$(boot_status "$2")" = 0 ] || fail "$1: boot script exited $(boot_status "$2")"
    quiet_boot "$1" "$2"
    expect_file "$1: nothing logged" "$2/messages" ""
    expect_file "$1: /etc gains the marker only" "$2/etc.list" \
        "$(printf '%s\n%s\n' "$firmware_etc" "$zu_marker_name" | LC_ALL=C sort)
"
    expect_file "$1: /etc/shadow owner and mode" "$2/shadow.stat" \
        "$(stat -c '/etc/shadow %a %u %g' "$firmware_shadow") $(stat -c %s "$2/shadow")
"
    mask_hashes "$firmware_shadow" > "$work/shadow.before"
    mask_hashes "$2/shadow" > "$work/shadow.after"
    cmp -s "$work/shadow.before" "$work/shadow.after" ||
        { fail "$1: bytes beside the two hashes changed"; diff -u "$work/shadow.before" "$work/shadow.after" || true; }
    if [ "$passwords" = label ]; then
        "$label" --verify "$2/shadow" "$work/mac" "$work/model" root admin >/dev/null ||
            fail "$1: zu-factory-label does not verify the stored hashes"
    fi
    for user in root admin; do
        # "$6$", 16 salt characters of the 64-character alphabet, "$", the hash proper.
        password_field "$2/shadow" $user | grep -q '^\$6\$[./0-9A-Za-z]\{16\}\$[./0-9A-Za-z]\{86\}$' ||
            fail "$1: $user's field is not a salted \$6\$ hash"
        known_hash "$2/shadow" $user || fail "$1: $user's hash is not of the known $passwords password"
    done
    [ "$(salt "$2/shadow" root)" != "$(salt "$2/shadow" admin)" ] || fail "$1: both accounts have one salt"
}

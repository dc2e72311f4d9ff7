#!/bin/sh
# Device case: bundle-install on the device, bundle by bundle (tests/device/bundle_cases.sh runs
# them there).
# Usage: bundle.sh IMAGE_DIR LABEL_TOOL
set -eu
. "$(dirname "$0")/device_lib.sh"
new_scenario bundle "$model"
s="$work/bundle"
zu_scenario_opkg "$s"
{ printf '%s\n' "$zu_guest_opkg"; cat "$here/bundle_cases.sh"; } > "$s/after-boot"
mkdir -p "$s/bundles" "$work/stage"
# make_bundle ARCHIVE TOP FILE=CONTENT...: a bundle as a vendor would pack it.
make_bundle() {
    archive=$1
    top=$2
    shift 2
    rm -rf "$work/stage"
    mkdir -p "$work/stage/$top"
    for entry in "$@"; do
        mkdir -p "$(dirname "$work/stage/$top/${entry%%=*}")"
        printf '%s' "${entry#*=}" > "$work/stage/$top/${entry%%=*}"
    done
    zu_pack_bundle "$s/bundles/$archive" "$work/stage" "$top"
}
make_bundle bundle.tar.gz bundle 'manifest.txt={"version":"1.2","order":["pkg-b.ipk","pkg-a.ipk"]}' \
    pkg-a.ipk=a pkg-b.ipk=b
make_bundle three.tar.gz three 'manifest.txt={"order":["p1.ipk","p2.ipk","p3.ipk"]}' p1.ipk=one \
    p2.ipk=failing p3.ipk=three
make_bundle fw-1.2.tar.gz fw-1.2 'meta/manifest.txt={"order":["sub/pkg-c.ipk"]}' sub/pkg-c.ipk=c
# 200 MiB of zeros: far more than the guest's /tmp holds, a few hundred KiB packed.
mkdir -p "$work/stage/big"
printf '{"order":["zeros.ipk"]}' > "$work/stage/big/manifest.txt"
head -c 209715200 /dev/zero > "$work/stage/big/zeros.ipk"
zu_pack_bundle "$s/bundles/big.tar.gz" "$work/stage" big
rm -rf "$work/stage/big"
boot bundle "$work/flash.img"
quiet_boot "bundle" "$work/bundle.out"
b="$work/bundle.out/bundle"
listing='bundle/
bundle/manifest.txt
bundle/pkg-a.ipk
bundle/pkg-b.ipk
'
# expect_case CASE STATUS STDOUT STDERR OPKG-LOG
expect_case() {
    expect_file "bundle $1: exit status" "$b/$1/status" "$2
"
    expect_file "bundle $1: standard output" "$b/$1/stdout" "$3"
    expect_file "bundle $1: standard error" "$b/$1/stderr" "$4"
    expect_file "bundle $1: opkg runs" "$b/$1/opkg.log" "$5"
}
expect_case success 0 "${listing}Found manifest file at: /tmp/update/bundle/manifest.txt
opkg: installing pkg-b.ipk
opkg: installing pkg-a.ipk
Update successful
" "" "[install][/tmp/update/bundle/pkg-b.ipk]
[install][/tmp/update/bundle/pkg-a.ipk]
"
expect_case stop-at-failure 1 "three/
three/manifest.txt
three/p1.ipk
three/p2.ipk
three/p3.ipk
Found manifest file at: /tmp/update/three/manifest.txt
opkg: installing p1.ipk
opkg: installing p2.ipk
" "Failed to install p2.ipk
Update failed
" "[install][/tmp/update/three/p1.ipk]
[install][/tmp/update/three/p2.ipk]
"
expect_case manifest-in-subdir 0 "fw-1.2/
fw-1.2/meta/
fw-1.2/meta/manifest.txt
fw-1.2/sub/
fw-1.2/sub/pkg-c.ipk
Found manifest file at: /tmp/update/fw-1.2/meta/manifest.txt
opkg: installing pkg-c.ipk
Update successful
" "" "[install][/tmp/update/fw-1.2/sub/pkg-c.ipk]
"
expect_file "bundle modes: nothing else under /tmp/update" "$b/modes/odd" ""
# The free room varies with the guest; what the bundle needs does not.
sed 's/ entries, .* entries are free / entries, ... entries are free /' "$b/too-big/stderr" \
    > "$b/too-big/stderr.cut"
expect_file "bundle too-big: exit status" "$b/too-big/status" "1
"
expect_file "bundle too-big: standard output" "$b/too-big/stdout" ""
expect_file "bundle too-big: the reason" "$b/too-big/stderr.cut" \
    "Not enough room in /tmp/update: the bundle needs 204808 KiB in 3 entries, ... entries are free beyond what is kept for the system
Failed to extract tar.gz file
"
expect_file "bundle too-big: nothing written" "$b/too-big/left" ""
expect_file "bundle too-big: the next bundle" "$b/too-big/next" "${listing}Found manifest file at: /tmp/update/bundle/manifest.txt
opkg: installing pkg-b.ipk
opkg: installing pkg-a.ipk
Update successful
0
"
expect_file "bundle two-runs: the first" "$b/two-runs/first" "${listing}Found manifest file at: /tmp/update/bundle/manifest.txt
opkg: installing pkg-b.ipk
opkg: installing pkg-a.ipk
Update successful
0
"
expect_file "bundle two-runs: the second" "$b/two-runs/second" "Another update is in progress: /tmp/update
1
"
# The unpack needs no shell; the first package's install does.
expect_case no-shell 1 "${listing}Found manifest file at: /tmp/update/bundle/manifest.txt
" "system: No such file or directory
Failed to install pkg-b.ipk
Update failed
" "<no opkg run>
"
expect_case shell-goes 1 "${listing}Found manifest file at: /tmp/update/bundle/manifest.txt
opkg: installing pkg-b.ipk
" "system: No such file or directory
Failed to install pkg-a.ipk
Update failed
" "[install][/tmp/update/bundle/pkg-b.ipk]
"
boots_end "device case bundle"

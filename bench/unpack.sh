#!/bin/sh
# The installer's unpack on the emulated router beside BusyBox `tar -xzf` of the same bundle in the
# same guest, for each musl build given (default: mipsel-musl and mipsel-musl-static): a bundle
# of one 16 MiB package of random bytes (packages are compressed archives themselves), made in the
# guest by its own tar, with an empty order, so only the unpack (both passes)
# and the manifest search run. The guest's clock counts its instructions (ratios only); each
# figure is the least of RUNS runs (default 3).
set -eu
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
[ $# -gt 0 ] || set -- build-mipsel-musl build-mipsel-musl-static
work=$(mktemp -d /tmp/zu-bench-unpack-XXXXXX)
trap '[ -n "${ZU_KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/scenario"
printf "model='RT-2400'\n" > "$work/scenario/env"
printf 'runs=%s\n' "$runs" > "$work/scenario/after-boot"
cat >> "$work/scenario/after-boot" <<'SH'
least() { printf '%s\n' "$@" | sort -n | head -n1; }
elapsed() { s=$(now); "$@" >/dev/null 2>&1; e=$(now); echo "$s $e" | awk '{ printf "%.6f\n", $2 - $1 }'; }
# Made in the guest: the scenario disk is small.
mkdir -p /tmp/stage/big
printf '{"order":[]}' > /tmp/stage/big/manifest.txt
head -c 16777216 /dev/urandom > /tmp/stage/big/big.ipk
tar -czf /tmp/big.tar.gz -C /tmp/stage big
rm -rf /tmp/stage
tar_times="" ours=""
i=0
while [ $i -lt $runs ]; do
    rm -rf /tmp/x /tmp/update
    mkdir /tmp/x
    tar_times="$tar_times $(elapsed tar -xzf /tmp/big.tar.gz -C /tmp/x)"
    rm -rf /tmp/x /tmp/update
    ours="$ours $(elapsed bundle-install /tmp/big.tar.gz)"
    i=$((i + 1))
done
echo "unpack $(least $tar_times) $(least $ours) $(wc -c < /tmp/update/big/big.ipk)"
SH
for build in "$@"; do
    echo "######## $build"
    emulator/build_image.sh "$work/image" "$build" >/dev/null
    rm -f "$work/flash.img"
    emulator/run_guest.sh "$work/image" "$work/flash.img" --scenario "$work/scenario" \
        --results "$work/counted" --icount --timeout 600
    awk '$1 == "unpack" {
        printf "BusyBox tar -xzf:             %.4f\n", $2
        printf "bundle-install (both passes): %.4f  = %.3f x tar (%d bytes unpacked)\n", $3, $3 / $2, $4
    }' "$work/counted/after-boot.out"
done

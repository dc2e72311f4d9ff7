#!/bin/sh
# Throughput of zu-factory-label --batch for two user names on one core, unkeyed and keyed with a
# master key: devices per second by processor time (best of RUNS, so other work on a shared
# machine costs us nothing but cache), the wall-clock rate beside it, and the instructions per
# device counted by callgrind (repeatable anywhere). Usage: factory_label.sh [build directory]
# (DEVICES and RUNS override the sizes.)
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
program="$build/firstboot_password/zu-factory-label"
[ -x "$program" ] || { echo "bench: $program is not built" >&2; exit 1; }
devices=${DEVICES:-1000000}
runs=${RUNS:-5}
counted=$((devices < 100000 ? devices : 100000))

work=$(mktemp -d /tmp/zu-bench-label-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# One production batch: consecutive MACs of one vendor block, one model.
awk -v n="$devices" 'BEGIN {
    for (i = 0; i < n; i++)
        printf "00:1a:2b:%02x:%02x:%02x,RT-2400\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256
}' > "$work/batch.csv"
head -n "$counted" "$work/batch.csv" > "$work/small.csv"
# A master key as the factory keeps it: only its owner may touch it.
(umask 077 && echo 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
    > "$work/master.key")

# measure TITLE [ARGUMENTS BEFORE --batch]: the timed runs and the count of one form; leaves the
# instructions per device in $per_device.
measure() {
    title=$1
    shift
    echo "== zu-factory-label ${title}--batch root admin, $devices devices, one core (best of $runs)"
    best_cpu="" best_wall=""
    i=0
    while [ "$i" -lt "$runs" ]; do
        /usr/bin/time -f '%U %S %e' -o "$work/time" \
            taskset -c 0 "$program" "$@" --batch root admin < "$work/batch.csv" > "$work/labels.csv"
        read -r user sys wall < "$work/time"
        cpu=$(echo "$user $sys" | awk '{ printf "%.2f", $1 + $2 }')
        echo "run $((i + 1)): processor ${cpu}s, wall ${wall}s"
        best_cpu=$(echo "$cpu ${best_cpu:-$cpu}" | awk '{ print ($1 < $2 ? $1 : $2) }')
        best_wall=$(echo "$wall ${best_wall:-$wall}" | awk '{ print ($1 < $2 ? $1 : $2) }')
        i=$((i + 1))
    done
    [ "$(wc -l < "$work/labels.csv")" -eq "$devices" ] ||
        { echo "bench: labels missing" >&2; exit 1; }
    echo "$devices $best_cpu $best_wall" | awk '{
        printf "devices per second: %.0f by processor time, %.0f by wall clock\n",
            $1 / ($2 > 0 ? $2 : 0.01), $1 / ($3 > 0 ? $3 : 0.01) }'

    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$program" "$@" --batch root admin < "$work/small.csv" > /dev/null 2> "$work/callgrind.log"
    per_device=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/callgrind.log" |
        awk -v n="$counted" '{ printf "%.0f", $1 / n }')
    [ -n "$per_device" ] || { echo "bench: callgrind counted nothing" >&2; exit 1; }
    echo "instructions per device (callgrind, $counted devices): $per_device"
}

measure ""
unkeyed=$per_device
measure "--master-key FILE " --master-key "$work/master.key"
keyed=$per_device
echo "$unkeyed $keyed" |
    awk '{ printf "instructions per device: %d unkeyed, %d keyed (%.2f times)\n", $1, $2, $2 / $1 }'

#!/bin/sh
# Cuts the power during first boots of the emulated router, each cut's device checked as it comes
# back up, then it must finish the job; the device case power-cuts and bench/power_cuts.sh run it.
# Usage: power_cuts.sh IMAGE_DIR STATE_CHECK MAC MODEL ROOT_PASSWORD ADMIN_PASSWORD
#   STATE_CHECK: this machine's build of crash_state_check, which judges what a boot left in /etc
#   against the passwords a label for MAC and MODEL carries.
# The cuts are placed from the guest's own report of when the boot script starts and ends, closing
# in on the moment the writes begin (see next_delay), ZU_CUTS of them (default 6) as long as
# ZU_CUT_BUDGET seconds (default 1500) cover one more cut's worst case; ZU_CUT_DELAYS (seconds
# after the boot script starts, a list) places them by hand instead. Each cut's state goes to
# stdout as "cut DELAY: STATE"; ZU_CUT_STATES names a file that collects them too.
# ZU_FLASH_THROTTLE overrides the flash disk's throttling during the cut boot (run_guest.sh
# --flash-throttle); ZU_FLASH_KIND and ZU_BOOT_TIMEOUT as in boots.sh.
# Exits 1 when a cut left a state that breaks the provisioner's promise, the device did not then
# finish the job, or no cut landed inside it (77 for the last with ZU_CUTS_MAY_MISS set).
set -eu
zu_emulator_dir=$(cd "$(dirname "$0")" && pwd)
. "$zu_emulator_dir/scenario.sh"
image=$(cd "$1" && pwd)
state_check=$2
mac=$3
model=$4
root_password=$5
admin_password=$6
. "$zu_emulator_dir/boots.sh"
firmware_shadow="$image/rootfs/etc/shadow"

# check_shadow_state WHAT DIR: judges the device state collected in DIR (shadow, shadow.stat,
# etc.list) by what a power cut may leave, and names it in $state.
check_shadow_state() {
    c_status=0
    "$state_check" "$firmware_shadow" "$2" "$root_password" "$admin_password" > "$work/state" ||
        c_status=$?
    state=$(head -n1 "$work/state")
    if [ "$c_status" != 0 ]; then
        [ "$c_status" = 1 ] || fail "$1: crash_state_check could not judge it (exit $c_status)"
        tail -n +2 "$work/state" > "$work/state.faults"
        while read -r c_fault; do
            fail "$1: $c_fault"
        done < "$work/state.faults"
        state=UNSOUND
    fi
}

kind=${ZU_FLASH_KIND:-jffs2}
started=$(date +%s)
# The flash every cut starts from: formatted and mounted once, by a boot that cannot provision
# (no model), so the cut boot is the device's first provisioning.
new_scenario prepare
boot prepare "$work/prepared.img"
[ "$(boot_status "$work/prepare.out")" = 1 ] || fail "prepare: boot script exited $(boot_status "$work/prepare.out")"
# cut_boot SCENARIO FLASH [--cut TEXT DELAY]: a boot as the cut ones are made, the flash's
# write-back spread over time.
cut_boot() {
    scenario=$1
    flash=$2
    shift 2
    rm -rf "$work/$scenario.out"
    guest "$image" "$flash" --mac "$mac" --scenario "$work/$scenario" \
        --results "$work/$scenario.out" --flash-kind "$kind" --eager-writeback \
        --flash-throttle "${ZU_FLASH_THROTTLE:-iops-total=100}" --timeout "$boot_timeout" "$@"
}
# The guest's own clock says how long the job takes from the boot script's start to its end,
# in one boot made as the cut ones are, but not cut.
new_scenario measure "$model"
measured=0
for attempt in 1 2; do
    cp "$work/prepared.img" "$work/flash.img"
    if cut_boot measure "$work/flash.img"; then
        measured=1
        break
    fi
done
[ "$measured" = 1 ] || { fail "power cuts: the measuring boot did not power off"; exit 1; }
check_shadow_state "the measuring boot" "$work/measure.out"
[ "$state" = done ] || fail "the measuring boot did not finish the job"
job=$(tr -d '\r' < "$work/measure.out/console" | awk -v s="$zu_boot_script" '
    $1 == "init:" && $3 == s && $5 == "start" { start = $2 }
    $1 == "init:" && $3 == s && $5 == "exit" { end = $2 }
    END { if (start != "" && end != "") printf "%.3f\n", end - start }')
[ -n "$job" ] || { fail "power cuts: no start and end of the boot script on the console"; exit 1; }
echo "power cuts: the boot script ran $job s in the guest"
new_scenario cut "$model"
# The device goes on without a sync, as after a real boot: write-back runs on until the cut.
echo 'sleep 10' > "$work/cut/after-boot"
new_scenario check "$model"
# What the device looks like as it comes back, before the boot scripts run.
cat > "$work/check/before-boot" <<'SH'
mkdir -p $R/as-found
: > $R/as-found/up
cp /etc/shadow $R/as-found/shadow
stat -c '%n %a %u %g %s' /etc/shadow > $R/as-found/shadow.stat
ls -A /etc > $R/as-found/etc.list
SH
new_scenario again "$model"
# Each probe: its delay and the kind of state the cut left (before, between, done). The job's
# two ends seed the search: nothing has happened at its start, all of it at its end.
printf '0 before\n%s done\n' "$job" > "$work/probes"
# next_delay: in the guest's seconds, the middle of the gap where the writes begin (the last
# untouched cut before the first touched one): the states a faulty writer leaves lie there,
# and a cut's own jitter spreads the cuts around it. Once that gap is a few milliseconds
# wide, the middle of the widest gap that may hide a state of its own.
next_delay() {
    sort -n "$work/probes" | awk '
        NR > 1 && kind == "before" && $2 != "before" && !edge {
            edge = 1; if ($1 - at > 0.005) start = (at + $1) / 2 }
        NR > 1 && !($2 == kind && kind != "between") && $1 - at > widest {
            widest = $1 - at; middle = (at + $1) / 2 }
        { at = $1; kind = $2 }
        END {
            if (start != "") printf "%.3f\n", start
            else if (widest > 0) printf "%.3f\n", middle
        }'
}
# One cut's worst case: the cut boot, and the two boots after it with a retry each.
worst=$((5 * boot_timeout))
budget=${ZU_CUT_BUDGET:-1500}
cuts=0
touched=0
n=0
set -- ${ZU_CUT_DELAYS:-}
while :; do
    if [ -n "${ZU_CUT_DELAYS:-}" ]; then
        [ $# -gt 0 ] || break
        delay=$1
        shift
    else
        [ "$n" -lt "${ZU_CUTS:-6}" ] || break
        delay=$(next_delay)
        [ -n "$delay" ] || break
    fi
    if [ $(($(date +%s) - started + worst)) -gt "$budget" ]; then
        echo "power cuts: stopping after $n cuts, another could outlast the $budget s budget"
        break
    fi
    n=$((n + 1))
    rm -rf "$work/check.out" "$work/again.out"
    cp "$work/prepared.img" "$work/flash.img"
    if ! cut_boot cut "$work/flash.img" --cut "$zu_boot_script boot: start" "$delay"; then
        fail "cut $delay: the boot to be cut failed"
        state="no boot"
    elif [ "$(cat "$work/cut.out/cut")" != cut ]; then
        state="late (powered off before the cut)"
    else
        boot check "$work/flash.img" >/dev/null 2>&1 || true
        if grep -q "preinit: cannot mount the $kind flash" "$work/check.out/console"; then
            # Write-back in page order can leave an image no flash would hold: the file
            # system's own artefact, counted apart and not judged.
            state="filesystem artefact (cannot mount)"
        elif [ ! -f "$work/check.out/as-found/up" ]; then
            fail "cut $delay: the device did not come back up"
            tail -n 20 "$work/check.out/console"
            state="no boot"
        else
            check_shadow_state "cut $delay" "$work/check.out/as-found"
            cuts=$((cuts + 1))
            case "$state" in
            untouched) echo "$delay before" >> "$work/probes" ;;
            done) echo "$delay done" >> "$work/probes" ;;
            *)
                echo "$delay between" >> "$work/probes"
                touched=$((touched + 1))
                ;;
            esac
            r="$work/check.out"
            [ "$(boot_status "$r")" = 0 ] || fail "cut $delay: next boot's script exited $(boot_status "$r")"
            cut_state=$state
            check_shadow_state "cut $delay, next boot" "$r"
            [ "$state" = done ] || fail "cut $delay: the next boot did not finish the job"
            state=$cut_state
            boot again "$work/flash.img" >/dev/null
            [ "$(boot_status "$work/again.out")" = 0 ] || fail "cut $delay: the boot after exited $(boot_status "$work/again.out")"
            cmp -s "$r/shadow" "$work/again.out/shadow" || fail "cut $delay: the boot after changed /etc/shadow"
            cmp -s "$r/etc.list" "$work/again.out/etc.list" || fail "cut $delay: the boot after changed /etc"
        fi
    fi
    echo "cut $delay: $state"
    [ -z "${ZU_CUT_STATES:-}" ] || echo "$kind $delay $state" >> "$ZU_CUT_STATES"
done
# Only a cut inside the job proves anything: one that left the device untouched or done
# shows no more than an uncut boot does. Where the filesystem may commit the whole job at once
# (UBIFS's journal), a correct program can leave no state between, so with ZU_CUTS_MAY_MISS such
# a run says it proved nothing (exit 77) rather than call the program wrong.
if [ "$touched" -eq 0 ] && [ "$failures" -eq 0 ] && [ -n "${ZU_CUTS_MAY_MISS:-}" ]; then
    echo "power cuts on $kind: inconclusive: none of $cuts cuts left a state between an untouched device and a done one"
    exit 77
fi
[ "$touched" -gt 0 ] ||
    fail "power cuts: none of $cuts cuts left a state between an untouched device and a done one"
boots_end "power cuts on $kind"

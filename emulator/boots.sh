# Sourced after scenario.sh by the device cases and the power-cut sweep: one run's boots of the
# emulated router built by build_image.sh, from the image $image as the NIC $mac, each scenario
# and its results in a fresh work folder $work that goes at the end (kept with ZU_KEEP_GUEST).
# ZU_FLASH_KIND=ubifs puts the writable layer on UBIFS over UBI instead of JFFS2.
# ZU_BOOT_TIMEOUT: seconds one boot may take before it is made once more (default 90).
boot_timeout=${ZU_BOOT_TIMEOUT:-90}
work=$(zu_work_dir zu-device-test)
waited_pid=
trap '[ -n "${ZU_KEEP_GUEST:-}" ] || rm -rf "$work"' EXIT
# A signal ends the guest in hand and then this script: its work folder is gone after it.
on_signal() {
    if [ -n "$waited_pid" ]; then
        kill -TERM "$waited_pid" 2>/dev/null || true
        wait "$waited_pid" 2>/dev/null || true
    fi
    exit "$1"
}
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
# waited COMMAND...: COMMAND waited for in the background: the shell runs a trap only once a
# foreground child has ended, and a boot may take minutes.
waited() {
    "$@" &
    waited_pid=$!
    waited_status=0
    wait "$waited_pid" || waited_status=$?
    waited_pid=
    return "$waited_status"
}
# guest ARGS...: one run_guest.sh.
guest() {
    waited "$zu_emulator_dir/run_guest.sh" "$@"
}
boot_status() { zu_boot_status "$1"; }
# new_scenario NAME [MODEL]
new_scenario() {
    name=$1
    shift
    zu_scenario "$work/$name" "$@"
}
# boot NAME FLASH [RUN_GUEST_OPTIONS...]: one boot of the scenario NAME with flash image FLASH;
# results in $work/NAME.out.
# A boot that does not come to power-off is made once more from the flash as it was: on a busy
# host the emulated kernel has been seen to stall, once on the way to init before any program ran.
# What a boot must show is checked from its results, so a fault of ours fails both times.
boot() {
    b_name=$1
    b_flash=$2
    shift 2
    if [ -e "$b_flash" ]; then cp "$b_flash" "$b_flash.before"; else rm -f "$b_flash.before"; fi
    if ! guest "$image" "$b_flash" --mac "$mac" --scenario "$work/$b_name" --results "$work/$b_name.out" \
        --flash-kind "${ZU_FLASH_KIND:-jffs2}" --timeout "$boot_timeout" "$@" 2> "$work/$b_name.err"; then
        echo "boot $b_name: failed; what it showed:" >&2
        cat "$work/$b_name.err" >&2
        echo "boot $b_name: booting it once more from the flash as it was" >&2
        if [ -e "$b_flash.before" ]; then cp "$b_flash.before" "$b_flash"; else rm -f "$b_flash"; fi
        rm -rf "$work/$b_name.out"
        guest "$image" "$b_flash" --mac "$mac" --scenario "$work/$b_name" --results "$work/$b_name.out" \
            --flash-kind "${ZU_FLASH_KIND:-jffs2}" --timeout "$boot_timeout" "$@" || return 1
    fi
    rm -f "$b_flash.before"
    echo "boot $b_name: $(cat "$work/$b_name.out/wall-seconds") s to power-off"
}
# boots_end WHAT: exits 1, with the end of the last boot's console if there was one, when a check
# failed.
boots_end() {
    if [ "$failures" -ne 0 ]; then
        e_last=$(ls -td "$work"/*.out 2>/dev/null | head -n1)
        if [ -n "$e_last" ]; then
            echo "$1: $failures check(s) failed; console of the last boot:"
            tail -n 30 "$e_last/console"
        else
            echo "$1: $failures check(s) failed"
        fi
        exit 1
    fi
    echo "$1: passed"
}

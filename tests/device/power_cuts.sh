#!/bin/sh
# Device case: real power cuts during first boots (emulator/power_cuts.sh), each cut's device
# judged by crash_state_check against the known label passwords.
# Usage: power_cuts.sh IMAGE_DIR LABEL_TOOL STATE_CHECK
set -eu
. "$(dirname "$0")/device_lib.sh"
cuts_status=0
waited sh "$zu_emulator_dir/power_cuts.sh" "$image" "$3" "$mac" "$model" \
    "$(known_password root)" "$(known_password admin)" || cuts_status=$?
# Inconclusive, not failed: CTest shows it as skipped.
[ "$cuts_status" != 77 ] || exit 77
[ "$cuts_status" = 0 ] || fail "power cuts"
boots_end "device case power-cuts"

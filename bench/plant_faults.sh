#!/bin/sh
# Tests of the tests: plants the faults of tests/faults.txt in a copy of this tree, one at a time,
# rebuilds what the fault's tests run (the copy's musl build and the host tools the device tests
# use, or the host build for host tests), runs those tests there and prints whether each fault
# was caught, and by which test.
# Not part of the test command: each fault costs a rebuild, and a device fault minutes of
# emulated boots.
# Usage: bench/plant_faults.sh [TEST_REGEX]
#   TEST_REGEX  the tests to run for every fault, as for ctest -R (default: each fault's own tests
#               from the catalogue, or else every device test of the dynamic build but the UBIFS
#               cuts)
# FAULTS: only the faults whose names match this grep pattern. RUNS: how many times the tests run
# for each fault (default 1), the count of runs that caught it printed. A first run without any
# fault must pass, else nothing is planted (NO_BASELINE=1 skips it). KEEP=1 keeps the copy.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
only_tests=${1:-}
device_tests='^device\.(clean|dynamic\.(elf|image|firstboot|upgrade|failures|bundle|power-cuts-jffs2))$'
runs=${RUNS:-1}

# One edit a line: NAME @@ FILE @@ SED EXPRESSION [@@ TESTS], as the catalogue's head says.
faults() {
    grep -v -e '^#' -e '^[[:space:]]*$' "$src/tests/faults.txt"
}
# tests_of NAME: the tests that run for that fault.
tests_of() {
    if [ -n "$only_tests" ]; then
        printf '%s\n' "$only_tests"
        return
    fi
    t=$(faults | awk -F ' @@ ' -v n="$1" '$1 == n && $4 != "" { print $4; exit }')
    printf '%s\n' "${t:-$device_tests}"
}

work=$(mktemp -d "${ZU_WORK_DIR:-/tmp}/zu-plant-faults-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
copy="$work/tree"
mkdir -p "$copy"
# The tree as it stands, edits not yet committed included, without its builds.
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
echo "plant_faults: configuring the copy in $copy"
# The explorer's broken copies plant their faults in these sources at configure time: one already
# planted must not stop the copy from configuring.
(cd "$copy" && cmake --preset default -DZU_FAULTS_MAY_NOT_APPLY=ON >/dev/null) ||
    { echo "plant_faults: the copy does not configure" >&2; exit 1; }

# build TESTS: what those tests run, from the copy as it stands. Device tests take the musl build
# and the host tools the device cases call; tests that are not all device tests (a pattern that
# does not begin ^device) the whole host build.
build() {
    : >"$work/build.log"
    case $1 in
        *device*)
            if [ ! -d "$copy/build-mipsel-musl" ]; then
                (cd "$copy" && cmake --preset mipsel-musl) >>"$work/build.log" 2>&1 || return 1
            fi
            cmake --build "$copy/build-mipsel-musl" -j 2 >>"$work/build.log" 2>&1 || return 1
            cmake --build "$copy/build" -j 2 --target zu-factory-label bundle-check bundle-pack \
                >>"$work/build.log" 2>&1 || return 1
            ;;
    esac
    case $1 in
        '^device'*) ;;
        *) cmake --build "$copy/build" -j 2 >>"$work/build.log" 2>&1 || return 1 ;;
    esac
}
# run_tests TESTS: prints the first test that failed, or nothing when all passed; the states the
# power cuts left go to $work/cuts.
run_tests() {
    (cd "$copy" && ctest --preset default -R "$1" --stop-on-failure --output-on-failure) \
        >"$work/ctest.log" 2>&1 || true
    grep '^cut [0-9.]*: ' "$work/ctest.log" >> "$work/cuts" || true
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\).*/\1/p' "$work/ctest.log" | head -n1
}

faults | awk -F ' @@ ' '{ print $1 }' | uniq | grep -e "${FAULTS:-.}" > "$work/names" || true
# Every test any chosen fault runs, for the run without a fault.
all_tests=$(while IFS= read -r name; do tests_of "$name"; done < "$work/names" | sort -u |
    paste -sd '|')

if [ -z "${NO_BASELINE:-}" ]; then
    : > "$work/cuts"
    build "$all_tests" ||
        { tail -n 30 "$work/build.log"; echo "plant_faults: the copy does not build" >&2; exit 1; }
    failed=$(run_tests "$all_tests")
    if [ -n "$failed" ]; then
        tail -n 40 "$work/ctest.log"
        echo "plant_faults: $failed fails without any fault planted" >&2
        exit 1
    fi
    echo "plant_faults: no fault planted: the tests pass"
fi

printf '%-62s %s\n' "fault" "result"
status=0
while IFS= read -r name; do
    # Back to the tree as it is, then this fault's edits.
    for file in $(faults | awk -F ' @@ ' '{ print $2 }' | sort -u); do
        cp "$src/$file" "$copy/$file"
    done
    planted=1
    faults | awk -F ' @@ ' -v n="$name" '$1 == n { print $2 " " $3 }' > "$work/edits"
    while read -r file edit; do
        cp "$copy/$file" "$work/before"
        sed -i -e "$edit" "$copy/$file"
        cmp -s "$work/before" "$copy/$file" && planted=0
    done < "$work/edits"
    if [ "$planted" = 0 ]; then
        printf '%-62s %s\n' "$name" "NOT PLANTED (an edit matched nothing)"
        status=1
        continue
    fi
    tests=$(tests_of "$name")
    if ! build "$tests"; then
        printf '%-62s %s\n' "$name" "does not build"
        tail -n 5 "$work/build.log" | sed 's/^/    /'
        status=1
        continue
    fi
    caught=0
    by=""
    : > "$work/cuts"
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        failed=$(run_tests "$tests")
        if [ -n "$failed" ]; then
            caught=$((caught + 1))
            case " $by " in *" $failed "*) ;; *) by="${by:+$by }$failed" ;; esac
        fi
    done
    if [ "$caught" -eq 0 ]; then
        result="MISSED"
        status=1
    else
        result="caught by $by"
    fi
    [ "$runs" -eq 1 ] || result="$result ($caught of $runs runs)"
    printf '%-62s %s\n' "$name" "$result"
    # Where the cuts landed, when the tests cut the power (a passing run prints them too).
    sed 's/^/    /' "$work/cuts"
done < "$work/names"
# The copy's sources back as they were, so a kept copy is the tree itself.
for file in $(faults | awk -F ' @@ ' '{ print $2 }' | sort -u); do
    cp "$src/$file" "$copy/$file"
done
exit $status

# Sourced on the emulated router by the lines of zu_guest_opkg (scenario.sh), which copies it with
# the scenario: how a device test runs the installer and collects what the host compares.

# zu_opkg_calls LOG: the stand-in opkg's record (argument count, then the arguments, each
# NUL-ended) as one line per call, each argument in brackets, or "<no opkg run>" without a record.
# The device tests' package names hold no line end.
zu_opkg_calls() {
    if [ ! -e "$1" ]; then
        echo "<no opkg run>"
        return
    fi
    tr '\0' '\n' < "$1" | awk 'n == 0 { n = $0 + 0; line = ""; if (n == 0) print "[]"; next }
        { line = line "[" $0 "]"; if (--n == 0) print line }'
}

# zu_run OUT DIR COMMAND...: COMMAND from DIR, on a fresh /tmp/update and opkg record, with the
# stand-in opkg first on the search path. OUT gets its stdout, stderr and status, the opkg calls
# (opkg.log, as zu_opkg_calls writes them) and whether /tmp/update then exists (update-dir).
zu_run() {
    zu_run_out=$1
    zu_run_dir=$2
    shift 2
    mkdir -p "$zu_run_out"
    rm -rf /tmp/update /tmp/opkg.log
    (cd "$zu_run_dir" && PATH=/tmp/stub:$PATH "$@") > "$zu_run_out/stdout" 2> "$zu_run_out/stderr"
    echo $? > "$zu_run_out/status"
    if [ -e /tmp/update ]; then echo yes; else echo no; fi > "$zu_run_out/update-dir"
    zu_opkg_calls /tmp/opkg.log > "$zu_run_out/opkg.log"
}

# zu_update_odd: what no install may leave under /tmp/update, one path a line: a link, a set-id or
# sticky bit, a mode but 0755 for a folder and 0644 for a file.
zu_update_odd() {
    [ ! -d /tmp/update ] || find /tmp/update -type l -o -perm -1000 -o -perm -2000 \
        -o -perm -4000 -o -type d ! -perm 755 -o -type f ! -perm 644
}

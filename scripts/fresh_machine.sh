#!/bin/sh
# fresh_machine.sh COMMAND...: runs COMMAND as root in a pristine, up-to-date Debian 12 root made
# for the run, from a copy of this checkout at /root/zu-firmware-tools (tracked and new files, as
# they are in the working tree), with a device cache of the root's own. Exits with COMMAND's status.
# The root is entered with unshare and pivot_root, not chroot: bubblewrap needs user namespaces,
# which the kernel refuses inside a chroot. It shares this machine's network and /dev.
# The pristine root is kept as a tarball for a day; a root that a run started in is never reused.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/emulator/paths.sh"
fresh="$zu_cache_dir/fresh-root"
checkout=/root/zu-firmware-tools

[ $# -gt 0 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine: needs root" >&2; exit 2; }
if ! command -v mmdebstrap > /dev/null; then
    echo "fresh_machine: installing mmdebstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap > /dev/null
fi

# The Debian 12 entries of this machine's apt configuration, in one-line form: the root uses the
# machine's own mirror and keys, and the tree names no archive.
bookworm_sources() {
    eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
    for f in "${list:-/etc/apt/sources.list}" "${parts:-/etc/apt/sources.list.d/}"*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*\(deb[[:space:]].*[[:space:]]bookworm\(-updates\|-security\)\{0,1\}[[:space:]].*\)/\1/p' "$f"
    done
    for f in "${parts:-/etc/apt/sources.list.d/}"*.sources; do
        [ -f "$f" ] || continue
        awk 'function flush(   u, s, nu, ns, uris, suites, opt) {
                 if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
                     opt = signed != "" ? "[signed-by=" signed "] " : ""
                     nu = split(uri, uris, " "); ns = split(suite, suites, " ")
                     for (u = 1; u <= nu; u++)
                         for (s = 1; s <= ns; s++)
                             if (suites[s] ~ /^bookworm(-updates|-security)?$/)
                                 print "deb " opt uris[u] " " suites[s] " " comps
                 }
                 types = uri = suite = comps = signed = enabled = ""
             }
             /^[[:space:]]*$/ { flush(); next }
             /^#/ { next }
             { key = tolower($1); $1 = ""; sub(/^ +/, "") }
             key == "types:" { types = $0 } key == "uris:" { uri = $0 }
             key == "suites:" { suite = $0 } key == "components:" { comps = $0 }
             key == "signed-by:" { signed = $0 } key == "enabled:" { enabled = $0 }
             END { flush() }' "$f"
    done
}

mkdir -p "$fresh"
exec 9> "$fresh/.lock"
flock 9
if [ -z "$(find "$fresh" -maxdepth 1 -name bookworm.tar -mtime -1)" ]; then
    sources=$(bookworm_sources)
    [ -n "$sources" ] || { echo "fresh_machine: no Debian 12 archive in this machine's apt configuration" >&2; exit 1; }
    echo "fresh_machine: making a pristine Debian 12 root (under a minute)" >&2
    rm -f "$fresh/bookworm-new.tar"
    if ! printf '%s\n' "$sources" | mmdebstrap -q --variant=minbase --include=ca-certificates \
        bookworm "$fresh/bookworm-new.tar" - > "$fresh/mmdebstrap.log" 2>&1; then
        tail -n 20 "$fresh/mmdebstrap.log" >&2
        exit 1
    fi
    mv "$fresh/bookworm-new.tar" "$fresh/bookworm.tar"
fi
root=$(mktemp -d "$fresh/run-XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
tar -x --numeric-owner -C "$root" -f "$fresh/bookworm.tar"
flock -u 9
echo "fresh_machine: Debian $(cat "$root/etc/debian_version") root made $(date -u -r "$fresh/bookworm.tar" '+%Y-%m-%d %H:%M UTC')" >&2

mkdir -m 755 "$root$checkout"
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
    tar --null --no-recursion --ignore-failed-read -T - -cf -) | tar -x -C "$root$checkout"
cp /etc/resolv.conf "$root/etc/resolv.conf"

status=0
unshare --mount --pid --fork --kill-child --propagation private sh -euc '
    root=$1
    checkout=$2
    shift 2
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    cd "$root"
    pivot_root . mnt
    exec chroot . /bin/sh -euc "umount -l /mnt; cd \"\$0\"; exec \"\$@\"" "$checkout" \
        env -i HOME=/root USER=root LOGNAME=root TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
' sh "$root" "$checkout" "$@" || status=$?
exit "$status"

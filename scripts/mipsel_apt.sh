# Sourced by the scripts that fetch mipsel packages (glibc_sysroot.sh, guest_fetch.sh): apt for
# Debian's mipsel archive with an index of its own in the cache. The machine's apt and dpkg are left
# alone: no foreign architecture is added and nothing is installed; the archives are this machine's
# own (its mirror, suites, keys and proxy), only the architecture differs.

mipsel_apt_dir="${ZU_CACHE_DIR:-/var/cache/zu-firmware-tools}/apt-mipsel"

# mipsel_apt COMMAND ARGS...: apt-get or apt-cache against the private mipsel index.
mipsel_apt() {
    mipsel_apt_cmd=$1
    shift
    "$mipsel_apt_cmd" -q -o APT::Architecture=mipsel -o APT::Architectures::=mipsel \
        -o Dir::State::Lists="$mipsel_apt_dir/lists" -o Dir::Cache="$mipsel_apt_dir/cache" \
        -o Dir::State::status=/dev/null "$@"
}

# mipsel_apt_index: refreshes the index once a day (an old one serves when the archive cannot be
# reached); two scripts at once share one refresh.
mipsel_apt_index() {
    mkdir -p "$mipsel_apt_dir/lists/partial" "$mipsel_apt_dir/cache/archives/partial"
    (
        flock 8
        if [ -z "$(find "$mipsel_apt_dir" -maxdepth 1 -name updated -mtime -1)" ]; then
            if mipsel_apt apt-get update >&2; then
                touch "$mipsel_apt_dir/updated"
            elif [ -e "$mipsel_apt_dir/updated" ]; then
                echo "could not refresh the mipsel package index; using the old one" >&2
            else
                echo "could not fetch the mipsel package index" >&2
                exit 1
            fi
        fi
    ) 8>"$mipsel_apt_dir/.lock"
}

# mipsel_apt_version PACKAGE: the version the private index offers, empty when none.
mipsel_apt_version() {
    mipsel_apt apt-cache policy "$1" | sed -n 's/^ *Candidate: //p' | grep -vx '(none)' || true
}

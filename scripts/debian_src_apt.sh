# Sourced by the scripts that build from Debian's source packages (musl_sysroot.sh,
# emulator/openwrt_busybox.sh): apt with a private source list and index in the cache. The
# machine's apt configuration is left alone.

debian_src_apt_dir="${ZU_CACHE_DIR:-/var/cache/zu-firmware-tools}/apt-src"

# debian_src_apt COMMAND ARGS...: apt-get or apt-cache against the private source index.
debian_src_apt() {
    debian_src_apt_cmd=$1
    shift
    "$debian_src_apt_cmd" -q -o Dir::Etc::SourceList="$debian_src_apt_dir/sources.list" \
        -o Dir::Etc::SourceParts="$debian_src_apt_dir/parts" \
        -o Dir::State::Lists="$debian_src_apt_dir/lists" -o Dir::Cache="$debian_src_apt_dir/cache" "$@"
}

# debian_src_apt_index NAME: writes the private source list and refreshes the index once a day (an
# old one serves when the archive cannot be reached); NAME starts its messages. Two scripts at once
# share one list and one refresh.
debian_src_apt_index() {
    mkdir -p "$debian_src_apt_dir/lists/partial" "$debian_src_apt_dir/cache/archives/partial" \
        "$debian_src_apt_dir/parts"
    (
        flock 8
        debian_src_apt_list "$1" || exit 1
        # The source index is refreshed once a day.
        if [ -z "$(find "$debian_src_apt_dir" -maxdepth 1 -name updated -mtime -1)" ]; then
            if debian_src_apt apt-get update >&2; then
                touch "$debian_src_apt_dir/updated"
            else
                echo "$1: could not refresh the source index" >&2
            fi
        fi
    ) 8>"$debian_src_apt_dir/.lock"
}

# The private source list names the archives this machine's apt already uses (its mirror, its
# suites, its keys), turned into source entries: a mirror works here as well, and apt.conf's proxy
# applies because only the list is replaced. Files are found where apt itself looks for them.
debian_src_apt_list() {
    d=$debian_src_apt_dir
    eval "$(apt-config shell machine_list Dir::Etc::SourceList/f machine_parts Dir::Etc::SourceParts/d)"
    : > "$d/sources.list.new"
    : > "$d/machine.sources.new"
    for f in "${machine_list:-/etc/apt/sources.list}" "${machine_parts:-/etc/apt/sources.list.d/}"*.list; do
        [ -f "$f" ] || continue
        # One-line form: "deb [options] URI suite components"; arch= does not apply to sources.
        sed -n -e 's/^[[:space:]]*deb\(-src\)\{0,1\}[[:space:]]/deb-src /' \
            -e 's/\([[[:space:]]\)arch[-+]\{0,1\}=[^][:space:]]*/\1/g' -e '/^deb-src /p' "$f" \
            >> "$d/sources.list.new"
    done
    for f in "${machine_parts:-/etc/apt/sources.list.d/}"*.sources; do
        [ -f "$f" ] || continue
        # deb822 form: every stanza becomes a source stanza; Enabled, Signed-By and the rest stay.
        awk 'tolower($1) == "types:" { print "Types: deb-src"; next }
             tolower($1) ~ /^architectures(-add|-remove)?:$/ { next }
             { print }
             END { print "" }' "$f" >> "$d/machine.sources.new"
    done
    if ! grep -q '^deb-src ' "$d/sources.list.new" &&
        ! grep -qi '^types: deb-src' "$d/machine.sources.new"; then
        echo "$1: no archive in this machine's apt configuration" >&2
        return 1
    fi
    # Archives that changed are indexed afresh rather than tomorrow.
    if ! cmp -s "$d/sources.list.new" "$d/sources.list" ||
        ! cmp -s "$d/machine.sources.new" "$d/parts/machine.sources"; then
        rm -f "$d/updated"
    fi
    mv "$d/sources.list.new" "$d/sources.list"
    mv "$d/machine.sources.new" "$d/parts/machine.sources"
}

# debian_src_apt_version PACKAGE: the first version of a source package the index lists, empty when
# there is none.
debian_src_apt_version() {
    debian_src_apt apt-cache showsrc "$1" | sed -n 's/^Version: //p' | head -n1
}

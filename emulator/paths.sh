# Sourced: the two paths the emulator, the device cases, bench and the set-up scripts share, each
# written here once (the programs' own homes are the C++ headers, firstboot_password/marker.hpp
# for the marker).

# What the device runs and is built from, fetched and built once per machine, outside the clone.
zu_cache_dir=${ZU_CACHE_DIR:-/var/cache/zu-firmware-tools}

# The provisioner's completion marker on the device, and its name in /etc.
zu_marker=/etc/.zu-uid0-uid100-password-set
zu_marker_name=${zu_marker##*/}

// Unpacking the bundle into the update directory, in-process: only regular files and folders with
// safe names, written below a descriptor of the directory, never through a link.
#pragma once

// Opens the update directory at path, creating it (mode 0755) when missing, and takes the lock
// that keeps other runs out while this one lives. Refuses, after one line on stderr, a directory
// it could not make, a link, anything not a directory, not owned by us or root, writable by group
// or others, or in use by another run. The open descriptor, or -1.
int open_update_dir(const char *path);

// Unpacks the archive open on archive_fd, from its first byte, into the directory open on dir_fd
// (named path in messages). A first pass reads the whole archive and checks every member, the tree
// they make with what the directory already holds, and the room they need; only then a second
// pass writes, printing each member's name as stored. Folders 0755, files 0644, whatever the
// archive says. 0, or -1 after one line on stderr saying why (a refusal writes nothing).
int unpack_bundle(int archive_fd, int dir_fd, const char *path);

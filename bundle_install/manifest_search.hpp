// Depth-first search of the unpacked tree for the manifest.
#pragma once

// Path of the first entry called name below the directory open on dir_fd (directory is its name,
// for the path and messages), in a malloc'ed buffer of kTextSize bytes that the caller frees; null
// when none. Walks by descriptor, so the tree searched is the one that was opened, and never
// follows symbolic links into directories.
char *find_file_recursive(int dir_fd, const char *directory, const char *name);

// Reading the manifest and installing the packages it lists.
#pragma once

// Installs every package of the manifest's "order" array from package_dir, in order, stopping at
// the first failure; 0 when all were installed, -1 after printing why not. manifest_path is
// opened relative to the directory open on dir_fd (AT_FDCWD: the working directory).
int process_manifest(int dir_fd, const char *manifest_path, const char *package_dir);

// Formats the package manager's command for one package file into command (kTextSize bytes);
// 0, or -1 after printing that it does not fit.
int install_command(const char *package_path, char *command);

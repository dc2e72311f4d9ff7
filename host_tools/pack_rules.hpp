// bundle-pack's device rules: what the device's installer can take, tried with its own limits
// before anything is written.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

constexpr const char *kPackProgram = "bundle-pack";

// One package of the bundle.
struct Package {
    std::string source;  // as given
    std::string name;    // file name in the bundle
    dev_t dev = 0;
    ino_t ino = 0;
};

// The manifest listing the packages in their order, as the bundle carries it.
std::string manifest_text(const std::vector<Package> &packages);

// "" when the device can take this file name, else why not.
std::string name_problem(const std::string &name);

// Every refusal for this output and these packages, one line each on standard error; the
// packages' names and identities filled in. The count of refusals.
int check_inputs(const std::string &output, std::vector<Package> *packages);

// bundle-pack: builds a bundle the device installs as intended, or says why it cannot. The top
// folder is the base name the installer derives from the output's file name, with the same code;
// every path and command the device will build is tried against the installer's own limits.
// The archive is written here, not by tar: no name is ever read as an option, and the same
// inputs give the same bytes (owners, modes, order and times are fixed). Runs on a build host.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive_name.hpp"
#include "pack_rules.hpp"
#include "pack_writer.hpp"

namespace {

constexpr const char *kProgram = kPackProgram;

void on_signal(int signal) {
    pack_interrupted = signal;
}

void usage() {
    std::fprintf(stderr, "Usage: %s -o OUTPUT.tar.gz PACKAGE...\n", kProgram);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || std::strcmp(argv[1], "-o") != 0) {
        usage();
        return 1;
    }
    std::string output = argv[2];
    std::vector<Package> packages;
    for (int i = 3; i < argc; ++i)
        packages.push_back({argv[i], "", 0, 0});
    if (check_inputs(output, &packages) != 0)
        return 1;

    struct sigaction action {};
    action.sa_handler = on_signal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    int result = pack(output, packages);
    if (pack_interrupted) {
        signal(pack_interrupted, SIG_DFL);
        raise(pack_interrupted);
    }
    if (result != 0)
        return 1;
    std::printf("%s: folder %s, %zu packages\n", output.c_str(),
                std::string(archive_base_name(output)).c_str(), packages.size());
    return 0;
}

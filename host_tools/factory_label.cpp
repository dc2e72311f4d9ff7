// zu-factory-label: the factory passwords a device's label carries, from its MAC and model files
// or for a whole production batch, and a check that a shadow file stores hashes of exactly those
// passwords. With the factory's master key, each device's own key beside its keyed passwords.
// Factory use only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "account.hpp"
#include "label_batch.hpp"
#include "label_rules.hpp"
#include "label_verify.hpp"
#include "device_key.hpp"
#include "device_password.hpp"
#include "first_line.hpp"
#include "keyed_password.hpp"
#include "secrets.hpp"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: zu-factory-label [--master-key FILE] [--verify SHADOW_FILE] MAC_FILE "
                 "MODEL_FILE USER...\n"
                 "       zu-factory-label [--master-key FILE] --batch USER... < MAC,MODEL lines\n");
}

// The first line of any readable file, pipes included, waiting for their data: on a factory PC a
// line may come from a shell's process substitution.
int read_any_first_line(const char *path, char *buffer, std::size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -1 : read_first_line_fd(fd, buffer, size);
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    const char *master_path = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--master-key") == 0) {
        master_path = argv[2];
        arg = 3;
    }
    if (argc > arg && std::strcmp(argv[arg], "--batch") == 0) {
        if (argc - arg - 1 < 1) {
            usage();
            return 2;
        }
        return label_batch(master_path, argv + arg + 1, argc - arg - 1);
    }
    const char *shadow_path = nullptr;
    if (argc > arg + 1 && std::strcmp(argv[arg], "--verify") == 0) {
        shadow_path = argv[arg + 1];
        arg += 2;
    }
    if (argc - arg < 3) {
        usage();
        return 2;
    }
    // Before any derivation: a name the device cannot have would only reach its error paths.
    if (!valid_users(argv + arg + 2, argc - arg - 2))
        return 2;
    HmacSha256Key master{};
    if (master_path != nullptr && load_master_key(master_path, &master) != 0)
        return 2;
    char mac[kMacLineSize];
    char model[kModelLineSize];
    if (read_any_first_line(argv[arg], mac, sizeof mac) != 0 ||
        read_any_first_line(argv[arg + 1], model, sizeof model) != 0) {
        std::fprintf(stderr, "zu-factory-label: cannot read the MAC or model file\n");
        wipe(&master, sizeof master);
        return 2;
    }
    // The device key is written into the device once and for good: only the kernel's spelling of
    // the MAC gives the key and passwords the device will agree with.
    if (master_path != nullptr && !valid_mac(mac)) {
        std::fprintf(stderr,
                     "%s: %s: the MAC is not six lower-case hex pairs joined by colons, as "
                     "the device holds it\n",
                     kProgram, argv[arg]);
        wipe(&master, sizeof master);
        return 2;
    }
    char *shadow = nullptr;
    std::size_t shadow_length = 0;
    if (shadow_path != nullptr &&
        (shadow = read_shadow_copy(shadow_path, &shadow_length)) == nullptr) {
        std::fprintf(stderr, "zu-factory-label: cannot read %s\n", shadow_path);
        wipe(&master, sizeof master);
        return 2;
    }
    DeviceKey device{};
    PasswordWork work{};
    if (master_path != nullptr) {
        make_device_key(&master, &work.ctx, mac, &device);
        wipe(&master, sizeof master);
        std::printf("%.*s%s\n", static_cast<int>(kDeviceKeyTag.size()), kDeviceKeyTag.data(),
                    device.hex.data());
    }
    int status = 0;
    for (int i = arg + 2; i < argc; ++i) {
        char password[kPasswordSize];
        Failure derived =
            master_path != nullptr
                ? derive_keyed_password_in(&work, &device.hmac, mac, model, argv[i], password)
                : compute_device_password(mac, model, argv[i], password);
        if (derived != Failure::kNone) {
            std::fprintf(stderr, "zu-factory-label: cannot derive a password for %s\n", argv[i]);
            status = 2;
            continue;
        }
        if (shadow == nullptr) {
            std::printf("%s %s\n", argv[i], password);
        } else if (verify_stored_hash(std::string_view(shadow, shadow_length), argv[i], password) ==
                   0) {
            std::printf("%s %s: stored hash verifies\n", argv[i], password);
        } else {
            std::printf("%s %s: stored hash does NOT verify\n", argv[i], password);
            status = 1;
        }
        wipe(password, sizeof password);
    }
    wipe(&device, sizeof device);
    wipe_password_work(&work);
    std::free(shadow);
    return status;
}

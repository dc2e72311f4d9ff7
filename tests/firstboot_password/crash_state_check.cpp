// crash_state_check SHIPPED_SHADOW FOUND_DIR ROOT_PASSWORD ADMIN_PASSWORD: judges what the
// emulated router's /etc held after a boot, finished or cut short, by the judge the sandboxed
// crash tests use. FOUND_DIR holds what the guest collected: shadow (a copy of /etc/shadow),
// shadow.stat ("NAME MODE UID GID SIZE", mode in octal) and etc.list (the names in /etc, one a
// line). Prints the state's kind, then each broken promise on a line of its own; exits 1 when
// there is one, 2 when it cannot judge.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "device_paths.hpp"
#include "device_state.hpp"

namespace {

bool read_file(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::cerr << "usage: crash_state_check SHIPPED_SHADOW FOUND_DIR ROOT_PASSWORD "
                     "ADMIN_PASSWORD\n";
        return 2;
    }
    const std::string dir = argv[2];
    fb_test::Found f;
    f.root_password = argv[3];
    f.admin_password = argv[4];
    struct stat st {};
    if (!read_file(argv[1], &f.shipped) || ::stat(argv[1], &st) != 0) {
        std::cerr << "crash_state_check: cannot read " << argv[1] << "\n";
        return 2;
    }
    f.shipped_owner =
        fb_test::Owner{static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                       static_cast<unsigned>(st.st_gid)};
    std::string list;
    if (!read_file(dir + "/etc.list", &list)) {
        std::cerr << "crash_state_check: no " << dir << "/etc.list\n";
        return 2;
    }
    std::istringstream names(list);
    for (std::string name; std::getline(names, name);) {
        f.marker = f.marker || name == base_name(kMarkerPath);
        f.temp = f.temp || name == base_name(kShadowTempPath);
    }
    f.shadow = read_file(dir + "/shadow", &f.shadow_text);
    if (f.shadow) {
        std::string stat_line, name, mode;
        std::istringstream fields(read_file(dir + "/shadow.stat", &stat_line) ? stat_line : "");
        if (!(fields >> name >> mode >> f.owner.uid >> f.owner.gid)) {
            std::cerr << "crash_state_check: no owner and mode in " << dir << "/shadow.stat\n";
            return 2;
        }
        f.owner.mode = static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 8));
    }
    fb_test::DeviceState state = fb_test::judge(f);
    std::cout << fb_test::kind_of(state) << "\n";
    for (const std::string &fault : state.faults)
        std::cout << fault << "\n";
    return state.faults.empty() ? 0 : 1;
}

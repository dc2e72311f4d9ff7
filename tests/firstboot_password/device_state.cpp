/*
 * Judges what a boot left of /etc/shadow against the text and owner it shipped with. judge pulls
 * the root and admin password fields out with password_field, then rebuilds the only text the file
 * may hold by putting those two fields into the shipped text with with_field. It records each
 * broken rule as a message in the state's faults. A changed field passes only when is_hash_of
 * finds that crypt turns the account's password into it. kind_of names the state from its flags
 * alone, never from its faults.
 */
#include "device_state.hpp"

#include <crypt.h>

#include <cstdio>
#include <sstream>

namespace fb_test {

std::string password_field(const std::string &shadow, const std::string &user) {
    std::istringstream lines(shadow);
    for (std::string line; std::getline(lines, line);) {
        // Only a line starting with the name and a colon matches, so "rootx:" is no match for
        // root; the first matching line wins.
        if (line.rfind(user + ":", 0) != 0)
            continue;
        std::string rest = line.substr(user.size() + 1);
        // Without a further colon the whole rest is the field; for "root:!:19000:..." the field is
        // "!".
        return rest.substr(0, rest.find(':'));
    }
    return "";
}

std::string with_field(const std::string &shadow, const std::string &user,
                       const std::string &field) {
    // The user must have a line; judge checks has_line before calling this. A match at the very
    // start counts as well as one just after a line feed.
    std::size_t line = shadow.rfind(user + ":", 0) == 0 ? 0 : shadow.find("\n" + user + ":") + 1;
    std::size_t start = line + user.size() + 1;
    std::size_t end = shadow.find(':', start);
    // Only the bytes between the line's first and second colon change: field "x" turns
    // "admin:!:19000..." into "admin:x:19000...".
    return shadow.substr(0, start) + field + shadow.substr(end);
}

bool is_hash_of(const std::string &hash, const char *password) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    // The form is checked before crypt runs: "$6$", sixteen salt characters at 3 to 18, '$' at 19
    // and at least one character after it.
    if (hash.size() < 21 || hash.compare(0, 3, "$6$") != 0 || hash[19] != '$')
        return false;
    for (std::size_t i = 3; i < 19; ++i)
        if (alphabet.find(hash[i]) == std::string::npos)
            return false;
    // crypt takes its salt from the stored hash, so the result equals the hash only when the same
    // password was hashed.
    const char *again = ::crypt(password, hash.c_str());
    return again != nullptr && hash == again;
}

namespace {

bool has_line(const std::string &shadow, const std::string &user) {
    return shadow.rfind(user + ":", 0) == 0 || shadow.find("\n" + user + ":") != std::string::npos;
}

}  // namespace

DeviceState judge(const Found &f) {
    DeviceState s;
    s.upgrade = f.upgrade;
    s.faults = f.faults;
    s.temp = f.temp;
    s.temp_is_shadow = f.temp_is_shadow;
    s.marker = f.marker;
    auto fault = [&s](const std::string &what) { s.faults.push_back(what); };
    // Without the file nothing more can be judged, so this fault is the only one added to the
    // caller's.
    if (!f.shadow) {
        fault("no /etc/shadow");
        return s;
    }
    const Owner &o = f.owner;
    const Owner &want = f.shipped_owner;
    // An owner, group or mode mismatch is recorded, but judging goes on.
    if (o.uid != want.uid || o.gid != want.gid || o.mode != want.mode) {
        char owner[64];
        std::snprintf(owner, sizeof owner, "/etc/shadow owner %u:%u, mode %04o", o.uid, o.gid,
                      o.mode);
        fault(owner);
    }
    const std::string &shadow = f.shadow_text;
    // with_field below needs both lines, so a missing one ends the judging, and root_new and
    // admin_new stay false.
    if (!has_line(shadow, "root") || !has_line(shadow, "admin")) {
        fault("a line is missing from /etc/shadow");
        return s;
    }
    std::string root = password_field(shadow, "root");
    std::string admin = password_field(shadow, "admin");
    s.root_new = root != password_field(f.shipped, "root");
    s.admin_new = admin != password_field(f.shipped, "admin");
    if (s.root_new && !is_hash_of(root, f.root_password))
        fault("root's field is neither the old one nor its password's hash: " + root);
    if (s.admin_new && !is_hash_of(admin, f.admin_password))
        fault("admin's field is neither the old one nor its password's hash: " + admin);
    // With the found fields put into the shipped text, any other difference shows here, even a
    // lost final line feed.
    if (shadow != with_field(with_field(f.shipped, "root", root), "admin", admin))
        fault("other bytes of /etc/shadow changed");
    if (!f.upgrade && s.marker && !(s.root_new && s.admin_new))
        fault("the marker exists without both new lines");
    if (f.upgrade && (s.root_new || s.admin_new || s.temp))
        fault("an upgrade boot touched the passwords");
    return s;
}

std::string kind_of(const DeviceState &s) {
    bool both = s.root_new && s.admin_new;
    bool none = !s.root_new && !s.admin_new;
    // An upgrade boot that leaves both lines as shipped is done once the marker stands.
    if (!s.temp && s.marker && (both || (none && s.upgrade)))
        return "done";
    if (!s.temp && none && !s.marker)
        return "untouched";
    std::string kind = both          ? "both new"
                       : s.root_new  ? "root's line new"
                       : s.admin_new ? "admin's line new"
                                     : "";
    auto add = [&kind](const char *part) {
        kind += (kind.empty() ? "" : ", ") + std::string(part);
    };
    if (s.temp)
        add(s.temp_is_shadow ? "temporary name of /etc/shadow present" : "temporary file present");
    if (both && !s.marker)
        add("no marker");
    if (!both && s.marker)
        add("marker");
    return kind;
}

}  // namespace fb_test

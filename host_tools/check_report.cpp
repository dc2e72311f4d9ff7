/*
 * Turns what one sandboxed installer run left behind into bundle-check's report: a signature
 * verdict, the manifest and package folder the device would use, each recorded opkg command, the
 * installer's errors without sandbox-only lines, warnings, a hint, then an exit status.
 * report_check drives the rest: split_nul breaks the NUL-ended records, signature_refused and
 * matches_format classify the error text, commands rebuilds the command lines, and add appends
 * each formatted line with its stream. Text that comes from the bundle goes through printable
 * before it is added.
 */
#include "check_report.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_layout.hpp"
#include "shell_command.hpp"
#include "signature.hpp"

namespace {

constexpr const char *kProgram = "bundle-check";

// A line is one of the signature check's refusals when it has that format's shape, each "%s"
// standing for any text.
bool matches_format(const std::string &line, const std::string &format) {
    // The format is cut at each "%s": "a%sb%sc" gives pieces "a", "b", "c", and a format with no
    // "%s" gives one piece that must equal the whole line.
    std::vector<std::string> pieces;
    for (size_t at = 0;;) {
        size_t hole = format.find("%s", at);
        pieces.push_back(format.substr(at, hole == std::string::npos ? hole : hole - at));
        if (hole == std::string::npos)
            break;
        at = hole + 2;
    }
    if (pieces.size() == 1)
        return line == pieces[0];
    const std::string &first = pieces.front(), &last = pieces.back();
    // The first piece must start the line and the last must end it, without the two overlapping.
    if (line.size() < first.size() + last.size() || line.compare(0, first.size(), first) != 0 ||
        line.compare(line.size() - last.size(), last.size(), last) != 0)
        return false;
    size_t at = first.size();
    const size_t end = line.size() - last.size();
    // Middle pieces are found leftmost and in order, each ending before the last piece begins: for
    // "a%sb%sc" and "axbyc", "b" is found at 2 and ends at 3, before the end at 4, so the line
    // matches.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        size_t found = line.find(pieces[i], at);
        if (found == std::string::npos || found + pieces[i].size() > end)
            return false;
        at = found + pieces[i].size();
    }
    return true;
}

// The installer checks the signature before anything else and, refusing, says only why: one
// line of the check's own, no output, status 1. Any other run got past the check.
bool signature_refused(int code, const std::string &output, const std::string &errors) {
    // Standard error must be exactly one line, its first line end being its final character: "x\n"
    // passes, "x\ny\n" and "x" do not. That line, line end included, is what each format is
    // matched against.
    if (code != 1 || !output.empty() || errors.empty() || errors.find('\n') != errors.size() - 1)
        return false;
    for (const char *format : kSignatureRefusals)
        if (matches_format(errors, format))
            return true;
    return false;
}

// Consecutive NULs give an empty part, but a final NUL adds none: "a\0b\0" gives "a" and "b", and
// empty text gives no parts.
std::vector<std::string> split_nul(const std::string &text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Lines of the installer's errors that only the sandbox causes: an unprivileged namespace may
// not make device nodes, which the device, as root, does.
bool sandbox_only(const std::string &line) {
    const std::string prefix = "tar: can't create node ";
    const std::string suffix = ": Operation not permitted";
    return line.compare(0, prefix.size(), prefix) == 0 && line.size() >= suffix.size() &&
           line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One line of the report, formatted.
void add(CheckReport *report, int stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void add(CheckReport *report, int stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring vsnprintf consumes its va_list, so a copy is kept for the second pass that
    // writes.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // Room for n characters; vsnprintf is given one more for its terminator. A negative n leaves
    // the line empty.
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    report->lines.push_back({stream, line});
}

}  // namespace

// Nothing a bundle holds can move the cursor, erase a line or pass for other text.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // Only space through tilde pass: a byte such as 0x1b becomes the four characters \x1b, and
        // each byte of a multibyte character is escaped on its own.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Each call in the record is a decimal count followed by that many words, so "2\0install\0pkg\0"
// gives "opkg" and the two words. A count that does not parse reads as 0 and gives a bare "opkg";
// a record cut short ends the last command early.
std::vector<std::string> commands(const std::string &record) {
    std::vector<std::string> result;
    std::vector<std::string> words = split_nul(record);
    for (size_t at = 0; at < words.size();) {
        size_t count = std::strtoul(words[at].c_str(), nullptr, 10);
        ++at;
        std::string command = "opkg";
        for (size_t i = 0; i < count && at < words.size(); ++i, ++at) {
            std::vector<char> quoted(4 * words[at].size() + 3);
            command += ' ';
            // A word shell_quote cannot spell in the buffer is added unquoted.
            if (shell_quote(words[at], quoted.data(), quoted.size()) == 0)
                command += quoted.data();
            else
                command += words[at];
        }
        result.push_back(command);
    }
    return result;
}

CheckReport report_check(const CheckRun &run) {
    CheckReport report{{}, 0};
    // The manifest the installer announced, matched whole against the tree's own list: a name
    // may hold a line end.
    std::vector<std::string> found = split_nul(run.manifests);
    std::string manifest;
    // The last announcement counts: its text up to the first line end is a fallback, replaced by
    // any listed path that, followed by a line end, starts the text after the label.
    size_t label = run.output.rfind(kFoundManifestLabel);
    if (label != std::string::npos) {
        std::string rest = run.output.substr(label + std::strlen(kFoundManifestLabel));
        manifest = rest.substr(0, rest.find('\n'));
        for (const std::string &path : found)
            if (rest.compare(0, path.size() + 1, path + "\n") == 0)
                manifest = path;
    }
    // Room for any argument: the check reports the folder even where the device would refuse it.
    std::string package_dir(std::strlen(kUpdateDir) + run.archive.size() + 2, '\0');
    package_dir_of(run.archive, package_dir.data(), package_dir.size());
    // package_dir_of writes a C string; this drops the unused NULs after it.
    package_dir.resize(std::strlen(package_dir.c_str()));
    // The verdict is chosen in this order: no key folder, a refusal recognized in the output, an
    // empty key folder, and only otherwise good.
    if (run.key_dir == nullptr)
        add(&report, 1, "Signature: not checked (no -P KEYFOLDER)");
    else if (signature_refused(run.code, run.output, run.errors))
        add(&report, 1, "Signature: refused");
    else if (!run.key_dir_has_entry)
        add(&report, 1, "Signature: not needed: %s holds no key, so unsigned bundles install",
            run.key_dir);
    else
        add(&report, 1, "Signature: good");
    if (!manifest.empty()) {
        add(&report, 1, "Manifest: %s", printable(manifest).c_str());
        add(&report, 1, "Package folder: %s", printable(package_dir).c_str());
    }
    std::vector<std::string> ran = commands(run.calls);
    for (const std::string &command : ran)
        add(&report, 1, "Command: %s", printable(command).c_str());

    bool missing = false;
    // A final line end moves at to the size and ends the loop, so no empty error line is echoed.
    for (size_t at = 0; at < run.errors.size();) {
        size_t end = run.errors.find('\n', at);
        if (end == std::string::npos)
            end = run.errors.size();
        std::string line = run.errors.substr(at, end - at);
        if (!sandbox_only(line))
            add(&report, 2, "%s", printable(line).c_str());
        missing = missing || line.compare(0, 17, "Missing package: ") == 0;
        at = end + 1;
    }
    if (found.size() > 1 && !manifest.empty()) {
        add(&report, 2,
            "Warning: %zu files named %s; the device takes %s, the first its search finds (/tmp "
            "lists the newest entry of a folder first)",
            found.size(), kManifestName, printable(manifest).c_str());
        for (const std::string &other : found)
            if (other != manifest)
                add(&report, 2, "Warning: also %s", printable(other).c_str());
    }
    // A manifest name with no slash leaves rfind at npos, and the whole name stands as its folder.
    std::string manifest_dir = manifest.substr(0, manifest.rfind('/'));
    if (missing && !manifest.empty() && manifest_dir != package_dir)
        add(&report, 2,
            "Hint: the manifest lies in %s, but packages are taken from %s, the folder named "
            "after the bundle's file name",
            printable(manifest_dir).c_str(), printable(package_dir).c_str());
    // Status 1 adds no line: the installer's own messages were already echoed. Any other code, 128
    // plus a signal number included, means the check itself could not run, and the tool exits 2.
    if (run.code == 0) {
        add(&report, 1, "OK: the device would install every package (%zu)", ran.size());
        report.status = 0;
    } else if (run.code == 1) {
        report.status = 1;
    } else {
        add(&report, 2, "%s: cannot run the check: the installer ended with status %d", kProgram,
            run.code);
        report.status = 2;
    }
    return report;
}

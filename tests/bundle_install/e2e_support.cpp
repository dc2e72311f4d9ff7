#include "e2e_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "opkg_stand_in.hpp"

namespace bi_test {

namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes for the shell and turns each quote inside into '\'' so it ends
// the quoted span, adds a literal quote and opens a new span: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

void BundleInstall::SetUp() {
    box.write("/stub/opkg", kOpkgStandIn, 0755);
    box.mkdir("/mnt/usb");
}

void BundleInstall::make_bundle(const std::string &archive, const BundleFiles &files) {
    // Staged in-process: bundles of thousands of entries must not cost a shell each.
    const fs::path stage = box.root() + "/stage";
    std::error_code ec;
    // Clears the previous bundle's stage so its files are not packed into this archive; a missing
    // stage is not an error here.
    fs::remove_all(stage, ec);
    std::set<std::string> tops;
    for (const auto &[path, content] : files) {
        fs::path host = stage / path;
        fs::create_directories(host.parent_path(), ec);
        ASSERT_FALSE(ec) << path << ": " << ec.message();
        // Content beginning with "->" becomes a symbolic link to the rest: "->/etc" links to /etc.
        if (content.rfind("->", 0) == 0) {
            fs::create_symlink(content.substr(2), host, ec);
            ASSERT_FALSE(ec) << path << ": " << ec.message();
        } else {
            FILE *f = std::fopen(host.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        // Only the first path component is passed to tar, which then recurses into it: "fw/a.ipk"
        // adds "fw".
        tops.insert(path.substr(0, path.find('/')));
    }
    // The names go through a file list: they may hold any byte but '/' and NUL.
    const std::string list = box.root() + "/stage.list";
    FILE *f = std::fopen(list.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const auto &top : tops)
        std::fwrite(top.c_str(), 1, top.size() + 1, f);
    std::fclose(f);
    // Makes the archive's folder, everything before its last slash: "/tmp/fw.tar.gz" needs "/tmp".
    box.mkdir(archive.substr(0, archive.rfind('/')));
    ASSERT_EQ(zu_test::host_shell("tar --sort=name --owner=0 --group=0 --null --no-unquote -czf " +
                                  quoted(box.host(archive)) + " -C " + quoted(stage.string()) +
                                  " -T " + quoted(list)),
              0)
        << archive;
}

RunResult BundleInstall::install(const std::vector<std::string> &args, RunOptions options) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    options.path = "/stub:/usr/bin:/bin";
    if (!opkg_test.empty()) {
        options.env.push_back("ZU_OPKG_TEST=" + opkg_test);
        options.env.push_back("ZU_OPKG_SAY=1");
    }
    return box.run(argv, options);
}

std::vector<std::vector<std::string>> BundleInstall::opkg_calls() const {
    std::vector<std::vector<std::string>> calls;
    if (!box.exists("/tmp/opkg.log"))
        return calls;
    // Argument count, then the arguments, each NUL-ended.
    const std::string record = box.read("/tmp/opkg.log");
    std::vector<std::string> words;
    // Splits on NUL; a trailing NUL ends the loop, so it adds no empty word.
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find('\0', at);
        if (end == std::string::npos)
            end = record.size();
        words.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    for (std::size_t at = 0; at < words.size();) {
        // The word read as the count gives how many of the following words form this call:
        // "2\0install\0/x.ipk\0" is one call of two words. A log cut short gives a shorter last
        // call.
        std::size_t count = std::strtoul(words[at++].c_str(), nullptr, 10);
        std::vector<std::string> call;
        for (; count > 0 && at < words.size(); --count)
            call.push_back(words[at++]);
        calls.push_back(call);
    }
    return calls;
}

std::string BundleInstall::opkg_log() const {
    if (!box.exists("/tmp/opkg.log"))
        return "<no opkg run>";
    std::string log;
    for (const auto &call : opkg_calls()) {
        for (const auto &word : call)
            log += "[" + word + "]";
        // A call with no arguments still gets a line, as "[]".
        log += call.empty() ? "[]\n" : "\n";
    }
    return log;
}

void BundleInstall::reset() {
    box.remove("/tmp/update");
    box.remove("/tmp/opkg.log");
}

std::vector<std::string> BundleInstall::traced(const std::vector<std::string> &args,
                                               const std::string &names) {
    RunOptions options{.strace = {"-y", "-o", "/tmp/bi.strace", "-e", "trace=" + names},
                       .env = traced_env()};
    RunResult r = install(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::istringstream lines(box.read("/tmp/bi.strace"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("---", 0) != 0 && line.rfind("+++", 0) != 0)
            calls.push_back(line);
    box.remove("/tmp/bi.strace");
    // Clears the run's update directory and opkg log after the trace file, so the next run starts
    // fresh.
    reset();
    return calls;
}

std::vector<std::string> traced_env() {
    const char *inherited = std::getenv("ASAN_OPTIONS");
    // Leak checking is switched off on top of any inherited ASan options; when none are inherited,
    // the value is ":detect_leaks=0".
    return {std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") + ":detect_leaks=0",
            "LSAN_OPTIONS=detect_leaks=0"};
}

RunOptions inject(const std::string &name, const std::string &what, int when) {
    // For example, inject("mkdir", "error=EACCES", 1) makes the first mkdir fail with
    // "inject=mkdir:error=EACCES:when=1"; the trace itself goes to /dev/null.
    return RunOptions{.strace = {"-o", "/dev/null", "-e", "trace=" + name, "-e",
                                 "inject=" + name + ":" + what + ":when=" + std::to_string(when)},
                      .env = traced_env()};
}

int occurrence(const std::vector<std::string> &calls, const std::string &name,
               const std::vector<std::string> &needles) {
    int seen = 0;
    for (const auto &call : calls) {
        // Only lines starting with the name and "(" count, so "mkdir" does not also count
        // "mkdirat" calls.
        if (call.rfind(name + "(", 0) != 0)
            continue;
        ++seen;
        bool all = true;
        for (const auto &needle : needles)
            all = all && call.find(needle) != std::string::npos;
        if (all)
            return seen;
    }
    return -1;
}

BundleFiles package_grid() {
    BundleFiles files;
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 100; ++f) {
            char path[48];
            // Gives names like "bundle/d07/pkg-42.ipk", 21 characters, well inside the buffer.
            std::snprintf(path, sizeof path, "bundle/d%02d/pkg-%02d.ipk", d, f);
            files.push_back({path, ""});
        }
    return files;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_order(const std::vector<std::string> &elements) {
    // For example, {"a.ipk", "b.ipk"} gives {"order":["a.ipk","b.ipk"]}.
    std::string out = "{\"order\":[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ',';
        out += json_string(elements[i]);
    }
    return out + "]}";
}

}  // namespace bi_test

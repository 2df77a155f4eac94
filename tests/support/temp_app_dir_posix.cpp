#include "support/os_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace vantrel::test::os {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

char path_list_separator() { return ':'; }

std::filesystem::path make_private_dir(const std::filesystem::path& base, const std::string& prefix) {
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return pattern;
}

namespace {

// Single-quoted for sh: every ' becomes '\''.
std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

void write_recorder(const std::filesystem::path& dir, const std::string& name, int exit_code,
                    const std::string& extra_shell) {
    const std::string base = (dir / name).string();
    const auto script = dir / name;
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
        << "argv_file=" << sh_quote(base + ".argv") << "\n"
        << "stdin_file=" << sh_quote(base + ".stdin") << "\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$argv_file\"; done\n"
        << "printf '\\036' >> \"$argv_file\"\n"
        << "tmp=\"$stdin_file.$$\"\n"
        << "cat > \"$tmp\"\n"
        << "printf '%s\\n' \"$(wc -c < \"$tmp\" | tr -d ' ')\" >> \"$stdin_file\"\n"
        << "cat \"$tmp\" >> \"$stdin_file\"\n"
        << "rm -f \"$tmp\"\n"
        << extra_shell << "\n"
        << "exit " << exit_code << "\n";
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + script.string());
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::optional<std::string> shell_output(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

} // namespace vantrel::test::os

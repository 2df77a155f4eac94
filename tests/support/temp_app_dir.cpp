/*
 * Provides scoped fixtures for the tests. TempAppDir points the application directory at a fresh
 * private temporary directory for its lifetime, then restores the previous one and deletes its
 * own. StandInPath puts a private directory at the front of PATH so programs written there by
 * add_recorder are found first. calls and inputs parse the argument and stdin logs those recorders
 * leave. read_file and write_file throw std::runtime_error on failure.
 */
#include "support/temp_app_dir.h"

#include "core/app_files.h"
#include "support/os_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vantrel::test {

namespace {

// The ASCII record separator byte ends each recorded call in the .argv log.
constexpr char RECORD_SEPARATOR = '\x1e';

// A missing file reads as empty, so a recorder that never ran shows zero calls. An error from
// exists counts as missing.
std::string read_if_present(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        return {};
    }
    return read_file(p);
}

} // namespace

TempAppDir::TempAppDir(const std::string& name_prefix)
    : dir(os::make_private_dir(std::filesystem::temp_directory_path(), name_prefix)) {
    // Saving the old directory before switching lets nested TempAppDir objects unwind in reverse
    // order.
    previous = APP_DIR();
    set_app_dir(dir);
}

TempAppDir::~TempAppDir() {
    set_app_dir(previous);
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path_utf8(p));
    }
    // The stream is binary, so bytes come back exactly as stored, with no line-ending translation.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path_utf8(p));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here reports a failed write now, instead of losing it silently when the stream
    // closes.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path_utf8(p));
    }
}

StandInPath::StandInPath(const std::string& name_prefix)
    : dir(os::make_private_dir(std::filesystem::temp_directory_path(), name_prefix)) {
    // Keeps PATH being unset apart from PATH set to an empty string, so the destructor can restore
    // either one exactly.
    const auto current = os::get_env("PATH");
    had_path = current.has_value();
    old_path = current.value_or("");
    const std::string first = path_utf8(dir);
    // With `dir` /tmp/x and PATH /usr/bin on POSIX, this gives "/tmp/x:/usr/bin". An unset or
    // empty PATH becomes just the directory.
    os::set_env("PATH", had_path && !old_path.empty() ? first + os::path_list_separator() + old_path : first);
}

StandInPath::~StandInPath() {
    // nullopt asks set_env to remove PATH again when it was unset before.
    os::set_env("PATH", had_path ? std::optional<std::string>(old_path) : std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void StandInPath::add_recorder(const std::string& name, int exit_code, const std::string& extra_shell) {
    os::write_recorder(dir, name, exit_code, extra_shell);
}

std::vector<std::vector<std::string>> StandInPath::calls(const std::string& name) const {
    // Each call: every argument followed by NUL, then one record separator. An argument
    // is read up to its NUL, so a separator byte inside an argument does no harm.
    const std::string bytes = read_if_present(dir / (name + ".argv"));
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> current;
    std::size_t i = 0;
    // Trace: the bytes "a\0b\0\x1e" give one call with arguments "a" and "b".
    while (i < bytes.size()) {
        if (bytes[i] == RECORD_SEPARATOR) {
            out.push_back(std::move(current));
            current.clear();
            ++i;
            continue;
        }
        const auto nul = bytes.find('\0', i);
        if (nul == std::string::npos) {
            // An argument without its NUL is dropped, along with the unfinished call it belongs
            // to.
            break; // a call still being written
        }
        current.push_back(bytes.substr(i, nul - i));
        i = nul + 1;
    }
    return out;
}

std::vector<std::string> StandInPath::inputs(const std::string& name) const {
    // Each call: its byte count in decimal, a line feed, then the bytes.
    const std::string bytes = read_if_present(dir / (name + ".stdin"));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto eol = bytes.find('\n', i);
        if (eol == std::string::npos) {
            break;
        }
        // std::stoul throws std::invalid_argument when the count line is not a number. Trace:
        // "3\nabc" yields "abc" and moves i to 5. A short final record yields the bytes there are,
        // and the loop ends.
        const std::size_t length = std::stoul(bytes.substr(i, eol - i));
        out.push_back(bytes.substr(eol + 1, length));
        i = eol + 1 + length;
    }
    return out;
}

} // namespace vantrel::test

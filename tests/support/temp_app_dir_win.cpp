#include "support/os_support.h"

#include <windows.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vantrel::test::os {

namespace {

std::wstring to_wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string to_utf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

} // namespace

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = to_wide(name);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return std::nullopt;
    }
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(wname.c_str(), value.data(), n));
    return to_utf8(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // _wputenv_s changes the C runtime's copy and the process environment together.
    const std::wstring wname = to_wide(name);
    const std::wstring wvalue = value ? to_wide(*value) : std::wstring{};
    ::_wputenv_s(wname.c_str(), wvalue.c_str());
}

char path_list_separator() { return ';'; }

std::filesystem::path make_private_dir(const std::filesystem::path& base, const std::string& prefix) {
    // The directory's creation is the atomic step: a name taken already is tried again.
    std::random_device seed;
    std::mt19937_64 gen(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / to_wide(prefix + std::to_string(gen() % 1'000'000'000ULL));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            return candidate;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

void write_recorder(const std::filesystem::path& dir, const std::string& name, int exit_code,
                    const std::string& extra_shell) {
    if (!extra_shell.empty()) {
        throw std::logic_error("recorders on Windows take no extra shell text");
    }
    const auto exe = dir / (to_wide(name) + L".exe");
    std::filesystem::copy_file(std::filesystem::path(VANTREL_RECORDER_EXE), exe,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream code(dir / (to_wide(name) + L".exit"), std::ios::binary | std::ios::trunc);
    code << exit_code;
}

std::optional<std::string> shell_output(const std::string&) { return std::nullopt; }

} // namespace vantrel::test::os

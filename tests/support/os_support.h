#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The few OS calls of the test helpers, one file per OS chosen by CMake.
namespace vantrel::test::os {

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);
char path_list_separator();
// A new directory that only this user can enter.
std::filesystem::path make_private_dir(const std::filesystem::path& base, const std::string& prefix);
void write_recorder(const std::filesystem::path& dir, const std::string& name, int exit_code,
                    const std::string& extra_shell);

} // namespace vantrel::test::os

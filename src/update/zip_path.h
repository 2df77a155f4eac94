#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::update {

// Turns a ZIP entry name (UTF-8) into the components of a path relative to the
// application directory, so no entry can land outside it: both slashes separate;
// a drive letter, a UNC prefix ("\\server\share") and leading separators go; empty,
// "." and ".." components are dropped; : < > | " ? * and NUL become "_"; trailing dots and
// blanks are cut from each component and components left empty are dropped.
// An empty result means the name names no path at all.
std::vector<std::string> sanitize_zip_entry_path(std::string_view name);

// The components joined by "/", for messages and tests.
std::string join_components(const std::vector<std::string>& parts);

} // namespace vantrel::update

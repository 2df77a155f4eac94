#pragma once

#include "decoys/shell/commands.h"

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What several commands share: option splitting, file modes as ls shows them, reading
// operands as cat does, echo's backslash escapes. Internal to the shell.
namespace vantrel::decoys::shell::tools {

// `t` through strftime's `format`, in UTC.
std::string clock_text(std::time_t t, const char* format);

// Splits `-abc` style options from operands; `--` ends the options.
struct Arguments {
    std::string flags; // every single-letter option given
    std::vector<std::string> operands;
    bool has(char c) const { return flags.find(c) != std::string::npos; }
};
Arguments split(const std::vector<std::string>& args);

// "-rwxr-xr-x" for a node.
std::string mode_text(const VirtualFs::Node& node);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(std::string_view text);

// The text of each operand (or the input when there is none), as cat reads them.
struct Read {
    std::vector<std::pair<std::string, std::string>> texts; // name, bytes
    std::string err;
};
Read read_operands(Invocation& call, const std::vector<std::string>& operands, const std::string& tool);

// echo's backslash escapes (-e): \\ \a \b \c \e \f \n \r \t \v \0nnn \xHH; `stop` is set at \c.
std::string unescape(std::string_view s, bool& stop);

} // namespace vantrel::decoys::shell::tools

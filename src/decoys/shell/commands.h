#pragma once

#include "decoys/shell/shell.h"

#include <string>
#include <string_view>
#include <vector>

// The commands of the emulated shell, one row each (commands.cpp). Internal to the shell.
namespace vantrel::decoys::shell {

struct Output {
    std::string out;
    std::string err;
    int status = 0;
};

struct Invocation {
    ShellState& state;
    std::vector<std::string> args; // args[0] is the name as typed
    std::string_view input;        // what the pipe before it gave
    bool to_terminal = true;       // false when piped or redirected
    int depth = 0;
};

using CommandFn = Output (*)(Invocation&);

// The command called `name` (no directory); nullptr when the machine has none.
CommandFn find_command(std::string_view name);

} // namespace vantrel::decoys::shell

#pragma once

#include "alerts/source_blocker.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel::app {

// The block list verbs for headless hosts: --list-blocks, --unblock ADDRESS,
// --unblock-all. They act on the block list file and the firewall and end; they never
// start the console or stop a running copy, which picks up the change by itself.
bool has_block_command(const std::vector<std::string>& args_without_program);

// Runs the verb found in the arguments and gives the exit code: 0 done, 1 it failed,
// 2 the command line was wrong. Results go to `out`, errors to `err`, one line each.
int run_block_command(const std::vector<std::string>& args_without_program, SourceBlocker& blocker, std::ostream& out,
                      std::ostream& err);

// At start, before the decoys open: every unexpired block of the file back into the
// firewall. A failure is one line on stderr; start-up goes on.
void restore_blocks_at_start();

} // namespace vantrel::app

#pragma once

#include <string>

// Pieces shared by the per-OS files; not part of the module's interface.
namespace vantrel::platform::detail {

void store_app_identity(std::string id);

// Length to which Linux cuts a process's short command name (TASK_COMM_LEN - 1).
inline constexpr std::size_t COMM_MAX = 15;

// Linux, while the port-scan source is on: the nft script of its chain. Every firewall call
// that sets our table up (first use, made anew, put back after a flush) runs it in the same
// transaction, so the chain lives as long as the table does. Empty: the source is off.
void set_scan_chain_script(std::string script);
std::string scan_chain_script();

} // namespace vantrel::platform::detail

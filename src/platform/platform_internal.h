#pragma once

#include <string>

// Pieces shared by the per-OS files; not part of the module's interface.
namespace vantrel::platform::detail {

void store_app_identity(std::string id);

// Length to which Linux cuts a process's short command name (TASK_COMM_LEN - 1).
inline constexpr std::size_t COMM_MAX = 15;

} // namespace vantrel::platform::detail

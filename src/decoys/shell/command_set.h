#pragma once

#include "decoys/shell/commands.h"

// Each command of the emulated shell, by concern: files (commands_files.cpp), the machine
// and the shell itself (commands_system.cpp), downloads (commands_download.cpp); the table
// that names them is commands.cpp. Internal to the shell.
namespace vantrel::decoys::shell {

Output cmd_pwd(Invocation& call);
Output cmd_cd(Invocation& call);
Output cmd_ls(Invocation& call);
Output cmd_cat(Invocation& call);
Output cmd_chmod(Invocation& call);
Output cmd_rm(Invocation& call);
Output cmd_mkdir(Invocation& call);
Output cmd_touch(Invocation& call);
Output cmd_cp(Invocation& call);
Output cmd_mv(Invocation& call);
Output cmd_grep(Invocation& call);
Output cmd_wc(Invocation& call);
Output cmd_head(Invocation& call);
Output cmd_tail(Invocation& call);
Output cmd_true(Invocation& call);
Output cmd_false(Invocation& call);
Output cmd_exit(Invocation& call);
Output cmd_uname(Invocation& call);
Output cmd_id(Invocation& call);
Output cmd_whoami(Invocation& call);
Output cmd_hostname(Invocation& call);
Output cmd_echo(Invocation& call);
Output cmd_printf(Invocation& call);
Output cmd_export(Invocation& call);
Output cmd_ps(Invocation& call);
Output cmd_free(Invocation& call);
Output cmd_uptime(Invocation& call);
Output cmd_w(Invocation& call);
Output cmd_nproc(Invocation& call);
Output cmd_history(Invocation& call);
Output cmd_enable(Invocation& call);
Output cmd_sh(Invocation& call);
Output cmd_which(Invocation& call);
Output cmd_clear(Invocation& call);
Output cmd_wget(Invocation& call);
Output cmd_curl(Invocation& call);
Output cmd_tftp(Invocation& call);
Output cmd_ftpget(Invocation& call);
Output cmd_busybox(Invocation& call);

} // namespace vantrel::decoys::shell

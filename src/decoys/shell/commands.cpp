/*
 * Maps a typed command name to the function that emulates it, using one constant table searched in
 * order. find_command serves ordinary lookups. cmd_busybox uses the same table but accepts only
 * rows flagged as applets. It drops its own name from the arguments and hands the rest to that
 * row's function, so `busybox cat f` runs as `cat f`. A name with no row gives nullptr, or under
 * busybox an applet-not-found error with status 127.
 */
#include "decoys/shell/commands.h"

#include "decoys/shell/command_set.h"

// The table of commands: each name, what runs it, and whether busybox has it as an applet.
namespace vantrel::decoys::shell {

namespace {

struct Row {
    std::string_view name;
    CommandFn run;
    bool applet; // busybox has it too
};

// Rows are matched by exact, case-sensitive comparison in table order, so a repeated name would
// never reach its later row. Several names share a function: kill and sleep both succeed silently
// through cmd_true, and logout ends the session like exit.
constexpr Row TABLE[] = {
    {":", cmd_true, false},
    {"bash", cmd_sh, false},
    {"busybox", cmd_busybox, false},
    {"cat", cmd_cat, true},
    {"cd", cmd_cd, true},
    {"chmod", cmd_chmod, true},
    {"clear", cmd_clear, true},
    {"cp", cmd_cp, true},
    {"curl", cmd_curl, false},
    {"echo", cmd_echo, true},
    {"enable", cmd_enable, false},
    {"exit", cmd_exit, false},
    {"export", cmd_export, false},
    {"false", cmd_false, true},
    {"free", cmd_free, true},
    {"ftpget", cmd_ftpget, true},
    {"grep", cmd_grep, true},
    {"head", cmd_head, true},
    {"history", cmd_history, false},
    {"hostname", cmd_hostname, true},
    {"id", cmd_id, true},
    {"kill", cmd_true, true},
    {"logout", cmd_exit, false},
    {"ls", cmd_ls, true},
    {"mkdir", cmd_mkdir, true},
    {"mv", cmd_mv, true},
    {"nproc", cmd_nproc, true},
    {"printf", cmd_printf, true},
    {"ps", cmd_ps, true},
    {"pwd", cmd_pwd, true},
    {"rm", cmd_rm, true},
    {"sh", cmd_sh, true},
    {"sleep", cmd_true, true},
    {"tail", cmd_tail, true},
    {"tftp", cmd_tftp, true},
    {"touch", cmd_touch, true},
    {"true", cmd_true, true},
    {"uname", cmd_uname, true},
    {"uptime", cmd_uptime, true},
    {"w", cmd_w, true},
    {"wc", cmd_wc, true},
    {"wget", cmd_wget, true},
    {"which", cmd_which, true},
    {"whoami", cmd_whoami, true},
};

const Row* find_row(std::string_view name) {
    for (const Row& row : TABLE) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

} // namespace

// busybox: the usual applet probe (`/bin/busybox ABCDE` gives "ABCDE: applet not found"),
// and the applets this table has.
Output cmd_busybox(Invocation& call) {
    // With no applet named, busybox prints the machine profile's own banner text with status 0.
    if (call.args.size() < 2)
        return {std::string(call.state.machine->busybox), {}, 0};
    const Row* row = find_row(call.args[1]);
    // Rows not flagged as applets, such as bash or curl, are refused the same way as unknown
    // names.
    if (row == nullptr || !row->applet)
        return {{}, call.args[1] + ": applet not found\n", 127};
    // Erasing args[0] makes the applet name the new args[0]: `busybox wget -q x` reaches cmd_wget
    // with {"wget","-q","x"}. The Invocation is a reference, so the caller sees the shortened
    // argument list too.
    call.args.erase(call.args.begin());
    return row->run(call);
}

CommandFn find_command(std::string_view name) {
    const Row* row = find_row(name);
    return row ? row->run : nullptr;
}

} // namespace vantrel::decoys::shell

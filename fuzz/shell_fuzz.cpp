// A peer's command lines through the emulated shell: the parser must take any bytes, words
// must expand within their bound, and a session must keep its caps (output per command,
// commands, download addresses) whatever is typed.
#include "decoys/shell/command_line.h"
#include "decoys/shell/machine.h"
#include "decoys/shell/shell.h"
#include "decoys/shell_service.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::decoys::shell;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const ParsedLine parsed = parse_command_line(input);
    check(parsed.syntax_error.empty() || parsed.items.empty());
    std::size_t words = 0;
    Expansion expansion;
    expansion.variable = [](std::string_view name) { return std::string(name) + std::string(name); };
    expansion.substitute = [](std::string_view command) { return std::string(command); };
    for (const auto& item : parsed.items) {
        check(!item.pipeline.commands.empty());
        for (const auto& command : item.pipeline.commands) {
            check(!command.words.empty() || !command.redirects.empty());
            words += command.words.size();
            for (const auto& word : command.words)
                check(expand_word(word, expansion, 512).size() <= 512);
        }
    }
    check(words <= MAX_WORDS);

    ShellLimits limits;
    limits.commands = 8;
    limits.output_bytes = 4096;
    ShellSession session(shell_debian_12(), "fuzz", "root", limits);
    session.set_time(1709632931);
    std::size_t start = 0;
    while (start <= input.size() && !session.exited()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        check(session.run(input.substr(start, end - start)).size() <= limits.output_bytes);
        start = end + 1;
    }
    check(session.commands().size() <= limits.commands);
    check(session.downloads().size() <= DOWNLOAD_LIMIT);
    (void)session.prompt();

    // The same bytes as keystrokes on a terminal and down a pipe: echo, line editing and
    // the prompt never let a command line past its bound.
    static vantrel::decoys::ShellService service(ShellSettings{true, {}, limits, 4, 4}, shell_debian_12(), "fuzz", {});
    for (const bool tty : {true, false}) {
        if (!service.take("192.0.2.1"))
            __builtin_trap();
        vantrel::decoys::ShellTerminal terminal(service, "root", "192.0.2.1", tty, 80, 24, "xterm");
        (void)terminal.start();
        (void)terminal.keys(input);
        check(terminal.commands().size() <= limits.commands);
        for (const auto& line : terminal.commands())
            check(line.size() <= COMMAND_LINE_LIMIT);
    }
    check(service.open_shells() == 0);
    return 0;
}

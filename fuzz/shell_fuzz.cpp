// A peer's command lines through the emulated shell: the parser must take any bytes, words
// must expand within their bound, and a session must keep its caps (output per command,
// commands, download addresses) whatever is typed.
#include "decoys/shell/command_line.h"
#include "decoys/shell/machine.h"
#include "decoys/shell/shell.h"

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
    return 0;
}

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The command lines of the emulated shell, read the way bash reads them, well enough for the
// one-liners bots send: words with their quotes, pipes, `;`, `&&`, `||`, `&` and the usual
// redirections. Words keep their source text (quotes and `$` included) so that they are
// expanded only when their command runs: `export A=1; echo $A` sees the new value.
namespace vantrel::decoys::shell {

struct Redirect {
    int fd = 1;             // the descriptor redirected: 1 (`>`), 2 (`2>`), 0 (`<`)
    bool append = false;    // `>>`
    bool to_stdout = false; // `2>&1`
    std::string target;     // a word, unexpanded
};

struct SimpleCommand {
    std::vector<std::string> words; // unexpanded, assignments (`A=1`) included
    std::vector<Redirect> redirects;
};

struct Pipeline {
    std::vector<SimpleCommand> commands;
    bool background = false; // ended by `&`
};

// How a pipeline hangs on the one before it.
enum class Link { always, on_success, on_failure };

struct ChainItem {
    Link link = Link::always;
    Pipeline pipeline;
};

struct ParsedLine {
    std::vector<ChainItem> items;
    // Set when bash would refuse the line: the token it names ("-bash: syntax error near
    // unexpected token `;'"); nothing of the line then runs.
    std::string syntax_error;
};

// At most this many words and commands are taken from one line; the rest is dropped.
inline constexpr std::size_t MAX_WORDS = 512;

// Never throws; any bytes give a result. An unclosed quote runs to the end of the line.
ParsedLine parse_command_line(std::string_view line);

// What a word's `$NAME`, `${NAME}`, `$?` and `$(...)` / `` `...` `` stand for.
struct Expansion {
    std::function<std::string(std::string_view name)> variable;
    std::function<std::string(std::string_view command)> substitute; // empty: expands to ""
};

// The word as its command sees it: quotes removed, escapes and expansions done. At most
// `limit` bytes.
std::string expand_word(std::string_view word, const Expansion& expansion, std::size_t limit = 64 * 1024);

// `A=1`: true with the name and the unexpanded value.
bool split_assignment(std::string_view word, std::string& name, std::string& value);

} // namespace vantrel::decoys::shell

/*
 * Turns a command line into chained pipelines of simple commands, and later expands each word on
 * demand. The Lexer splits the raw text into operator tokens and words, with each word's quotes
 * and substitutions left intact. parse_command_line groups the tokens into commands, pipelines and
 * links, turning redirection tokens into Redirect records. expand_word later strips quotes and
 * resolves escapes, variables and substitutions through the caller's Expansion callbacks, and
 * split_assignment spots NAME=value words.
 */
#include "decoys/shell/command_line.h"

namespace vantrel::decoys::shell {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

bool operator_char(char c) {
    // Newlines and carriage returns count as operators, so several lines split like `;`.
    return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '\n' || c == '\r';
}

bool name_start(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

// The end of a `$(...)` starting at `i` (just after the opening parenthesis): the index
// after its closing one, nested parentheses and quotes within counted; the line's end when
// it is never closed.
std::size_t skip_substitution(std::string_view s, std::size_t i) {
    // Starts at 1 for the parenthesis already passed. For "$(b (c)) d", the first ) drops depth to
    // 1 and the second to 0, so the result is the index just past it.
    int depth = 1;
    char quote = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            // In double quotes a backslash hides the next character, so \" does not close the
            // quote; single quotes take no escapes.
            if (c == '\\' && quote == '"' && i + 1 < s.size())
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\\' && i + 1 < s.size()) {
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return s.size();
}

struct Token {
    // end is the default, so a value-initialized token ({}) marks the end of input.
    enum Kind { word, op, end } kind = end;
    std::string text;
};

class Lexer {
public:
    explicit Lexer(std::string_view s) : s(s) {}

    Token next() {
        while (i < s.size() && blank(s[i]))
            ++i;
        if (i >= s.size())
            return {};
        // Only a # that starts a token is a comment; one inside a word is read as part of that
        // word.
        if (s[i] == '#') { // a comment runs to the end of the line
            i = s.size();
            return {};
        }
        // A descriptor number right before a redirection belongs to it: `2>`, `2>&1`.
        std::size_t digits = i;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
            ++digits;
        // One or two digits right before < or > join the redirection, e.g. "2>&1" becomes one
        // token. With "123>" the digits become a word and ">" a separate token.
        if (digits > i && digits - i <= 2 && digits < s.size() && (s[digits] == '>' || s[digits] == '<')) {
            const std::size_t start = i;
            i = digits;
            Token t = redirection();
            t.text = std::string(s.substr(start, digits - start)) + t.text;
            return t;
        }
        const char c = s[i];
        if (c == '<' || c == '>')
            return redirection();
        if (operator_char(c)) {
            if (c == '\n' || c == '\r') {
                ++i;
                return {Token::op, ";"};
            }
            // A doubled &, | or ; gives &&, || or ;;, and any other operator character is a
            // one-character token.
            if ((c == '&' || c == '|' || c == ';') && i + 1 < s.size() && s[i + 1] == c) {
                i += 2;
                return {Token::op, std::string(2, c)};
            }
            ++i;
            return {Token::op, std::string(1, c)};
        }
        return word();
    }

private:
    Token redirection() {
        const std::size_t start = i;
        ++i;
        // Only >> is merged; << is read as two < tokens.
        if (i < s.size() && s[i] == '>' && s[start] == '>')
            ++i; // >>
        // After & any run of digits is taken, and a bare >& with no digits is also accepted.
        if (i + 1 < s.size() + 1 && i < s.size() && s[i] == '&') {
            ++i; // >&1, 2>&1
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i;
        }
        return {Token::op, std::string(s.substr(start, i - start))};
    }

    Token word() {
        const std::size_t start = i;
        char quote = 0;
        while (i < s.size()) {
            const char c = s[i];
            // Inside a quote everything up to the closing mark, blanks and operators included,
            // belongs to the word.
            if (quote) {
                if (c == '\\' && quote == '"' && i + 1 < s.size())
                    ++i;
                else if (c == quote)
                    quote = 0;
                ++i;
                continue;
            }
            if (blank(c) || operator_char(c))
                break;
            if (c == '\\') {
                // A backslash carries the next character with it, so an escaped blank or ; stays
                // in the word.
                i = std::min(s.size(), i + 2);
            } else if (c == '\'' || c == '"' || c == '`') {
                quote = c;
                ++i;
            } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
                // A whole $( ... ) is skipped, so blanks and operators inside it do not end the
                // word.
                i = skip_substitution(s, i + 2);
            } else {
                ++i;
            }
        }
        return {Token::word, std::string(s.substr(start, i - start))};
    }

    std::string_view s;
    std::size_t i = 0;
};

bool is_redirection(const std::string& op) {
    return !op.empty() && (op.find('>') != std::string::npos || op.find('<') != std::string::npos);
}

} // namespace

ParsedLine parse_command_line(std::string_view line) {
    ParsedLine parsed;
    Lexer lexer(line);
    ChainItem item;
    SimpleCommand command;
    Link next_link = Link::always;
    // Counts words across the whole line. Going past MAX_WORDS stops parsing: items already
    // completed stay, and the command in progress is dropped.
    std::size_t words = 0;
    bool pending_redirect = false;

    // Any syntax error throws away every item already parsed, so nothing of the line runs.
    auto fail = [&](std::string token) {
        parsed.items.clear();
        parsed.syntax_error = std::move(token);
        return parsed;
    };
    auto command_empty = [&] { return command.words.empty() && command.redirects.empty(); };

    for (;;) {
        Token t = lexer.next();
        if (t.kind == Token::word) {
            if (++words > MAX_WORDS)
                break;
            if (pending_redirect) {
                command.redirects.back().target = std::move(t.text);
                pending_redirect = false;
            } else {
                command.words.push_back(std::move(t.text));
            }
            continue;
        }
        // A redirection followed by an operator or the line's end, e.g. "ls > ;", fails with that
        // operator's text, or "newline" at the end.
        if (pending_redirect)
            return fail(t.kind == Token::end ? "newline" : t.text);
        if (t.kind == Token::op && is_redirection(t.text)) {
            Redirect r;
            std::size_t at = 0;
            // A leading number sets the descriptor, so "2>>" gives fd 2 with append; otherwise <
            // means 0 and > means 1.
            if (t.text[0] >= '0' && t.text[0] <= '9') {
                r.fd = 0;
                while (at < t.text.size() && t.text[at] >= '0' && t.text[at] <= '9')
                    r.fd = r.fd * 10 + (t.text[at++] - '0');
            } else {
                r.fd = t.text[0] == '<' ? 0 : 1;
            }
            const std::string_view rest = std::string_view(t.text).substr(at);
            r.append = rest.starts_with(">>");
            // A redirection with & takes no target word and is marked to_stdout, whatever number
            // follows the &.
            if (rest.find('&') != std::string_view::npos) {
                // `>&1` and `2>&1` send the output where the standard output goes.
                r.to_stdout = true;
                command.redirects.push_back(std::move(r));
            } else {
                command.redirects.push_back(std::move(r));
                pending_redirect = true;
            }
            continue;
        }
        // The end of a simple command: `|`, `;`, `&`, `&&`, `||` or the end of the line.
        if (t.kind == Token::end) {
            // At the end, the last command joins the current pipeline. With a trailing |, the
            // unfinished pipeline is left out, so "ls |" runs nothing, and a line ending in ; adds
            // no empty item.
            if (!command_empty())
                item.pipeline.commands.push_back(std::move(command));
            else if (!item.pipeline.commands.empty())
                break; // `ls |` waits for more in bash; taken as ended here
            if (!item.pipeline.commands.empty()) {
                item.link = next_link;
                parsed.items.push_back(std::move(item));
            }
            break;
        }
        // An operator with no command before it, such as a leading ; or "ls | | wc", is a syntax
        // error that names it.
        if (command_empty())
            return fail(t.text);
        item.pipeline.commands.push_back(std::move(command));
        command = {};
        // | keeps adding to the same pipeline, and every other operator closes the item.
        if (t.text == "|")
            continue;
        if (t.text == ";;")
            return fail(t.text);
        item.pipeline.background = t.text == "&";
        item.link = next_link;
        parsed.items.push_back(std::move(item));
        item = {};
        // The link chosen here belongs to the next item: "a && b || c" gives always, on_success,
        // on_failure.
        next_link = t.text == "&&" ? Link::on_success : t.text == "||" ? Link::on_failure : Link::always;
    }
    return parsed;
}

std::string expand_word(std::string_view s, const Expansion& expansion, std::size_t limit) {
    std::string out;
    // Each append is cut so that out never grows past limit.
    auto put = [&](std::string_view text) {
        if (out.size() < limit)
            out.append(text.substr(0, limit - out.size()));
    };
    auto variable = [&](std::string_view name) {
        if (expansion.variable)
            put(expansion.variable(name));
    };
    auto substitute = [&](std::string_view command) {
        if (expansion.substitute) {
            std::string text = expansion.substitute(command);
            while (!text.empty() && text.back() == '\n') // as bash, trailing line ends go
                text.pop_back();
            put(text);
        }
    };
    // A `$` at `i`: expands what follows and gives the index after it.
    auto dollar = [&](std::size_t i) -> std::size_t {
        if (i + 1 >= s.size()) {
            put("$");
            return i + 1;
        }
        const char c = s[i + 1];
        if (c == '(') {
            const std::size_t end = skip_substitution(s, i + 2);
            // When the substitution was closed, the final ) is left out of the command text; when
            // it was not, the rest of the word is used.
            const std::size_t inner_end = end > i + 2 && end <= s.size() && s[end - 1] == ')' ? end - 1 : end;
            substitute(s.substr(i + 2, inner_end - (i + 2)));
            return end;
        }
        if (c == '{') {
            // An unclosed ${ is copied as it stands to the end of the word. Braces take no
            // operators, so ${A:-x} asks for a variable named "A:-x".
            const std::size_t close = s.find('}', i + 2);
            if (close == std::string_view::npos) {
                put(s.substr(i));
                return s.size();
            }
            variable(s.substr(i + 2, close - (i + 2)));
            return close + 1;
        }
        // Special parameters and digits take a single character, so $10 is $1 followed by "0".
        if (c == '?' || c == '$' || c == '#' || c == '!' || c == '@' || c == '*' || c == '-' ||
            (c >= '0' && c <= '9')) {
            variable(s.substr(i + 1, 1));
            return i + 2;
        }
        if (name_start(c)) {
            std::size_t end = i + 1;
            while (end < s.size() && name_char(s[end]))
                ++end;
            variable(s.substr(i + 1, end - (i + 1)));
            return end;
        }
        // A $ before anything else, e.g. "$%", stays literal.
        put("$");
        return i + 1;
    };

    std::size_t i = 0;
    // Only a leading ~ that stands alone or comes before / becomes HOME; ~user and a ~ elsewhere
    // stay literal.
    if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
        variable("HOME");
        i = 1;
    }
    while (i < s.size() && out.size() < limit) {
        const char c = s[i];
        if (c == '\\') {
            // Unquoted, a backslash yields the next character as is, and a lone backslash at the
            // end yields nothing.
            if (i + 1 < s.size())
                put(s.substr(i + 1, 1));
            i += 2;
        } else if (c == '\'') {
            // Single quotes keep everything literally up to the next ', or to the end when
            // unclosed.
            const std::size_t close = s.find('\'', i + 1);
            const std::size_t end = close == std::string_view::npos ? s.size() : close;
            put(s.substr(i + 1, end - (i + 1)));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (i < s.size() && s[i] != '"' && out.size() < limit) {
                // In double quotes a backslash escapes only ", \, $ and `; before any other
                // character both characters are kept, as in bash.
                if (s[i] == '\\' && i + 1 < s.size() &&
                    (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`')) {
                    put(s.substr(i + 1, 1));
                    i += 2;
                } else if (s[i] == '$') {
                    i = dollar(i);
                } else if (s[i] == '`') {
                    const std::size_t close = s.find('`', i + 1);
                    const std::size_t end = close == std::string_view::npos ? s.size() : close;
                    substitute(s.substr(i + 1, end - (i + 1)));
                    i = end + 1;
                } else {
                    put(s.substr(i++, 1));
                }
            }
            ++i; // the closing quote
        } else if (c == '`') {
            const std::size_t close = s.find('`', i + 1);
            const std::size_t end = close == std::string_view::npos ? s.size() : close;
            substitute(s.substr(i + 1, end - (i + 1)));
            i = end + 1;
        } else if (c == '$') {
            i = dollar(i);
        } else {
            put(s.substr(i++, 1));
        }
    }
    return out;
}

// The name must start with a letter or _ and consist of name characters up to the first =.
// "A_1=x=y" gives A_1 and "x=y"; "1A=x" and "=x" are not assignments.
bool split_assignment(std::string_view word, std::string& name, std::string& value) {
    const std::size_t eq = word.find('=');
    if (eq == 0 || eq == std::string_view::npos || !name_start(word[0]))
        return false;
    for (std::size_t i = 1; i < eq; ++i) {
        if (!name_char(word[i]))
            return false;
    }
    name = std::string(word.substr(0, eq));
    value = std::string(word.substr(eq + 1));
    return true;
}

} // namespace vantrel::decoys::shell

/*
 * Three mail servers that accept no login: each answers greetings and capability queries, passes
 * credentials to add_login or a SaslExchange, and answers every credential with its protocol's
 * failure reply. The SMTP and POP3 classes build on LineConversation and handle one line at a time
 * in on_line. The IMAP class implements feed itself, because it must fold literals into a command
 * before parsing it. While a SASL exchange is active, every incoming line goes to that exchange
 * instead of the command parser, and each class's answer turns the resulting SaslStep into its own
 * protocol's wording. Refused attempts are counted, and the conversation ends once MAX_ATTEMPTS is
 * reached.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

#include <vector>

// Mail decoys before a login: Postfix on SMTP, Dovecot on POP3 and IMAP. Each offers
// PLAIN and LOGIN (and USER/PASS, LOGIN), records every credential and refuses it.
// STARTTLS is refused as a server without certificates does.
namespace vantrel::decoys {
namespace {

// A password travels in the clear inside the transcript as well: the record is the point.
class SmtpConversation final : public LineConversation {
public:
    // The greeting is built once from the persona, and start returns it unchanged for the 220
    // banner.
    explicit SmtpConversation(const Persona& persona)
        : greeting("220 " + persona.host() + " " + std::string(persona.smtp_product) + "\r\n") {
        record.protocol = "smtp";
    }
    std::string start() override { return greeting; }

protected:
    std::string on_line(const std::string& line) override {
        // Continuation lines of an AUTH exchange bypass verb parsing, so a client's base64
        // response is never taken for a command.
        if (sasl.active())
            return answer(sasl.next(line, record));
        auto [verb, argument] = split_command(line);
        verb = upper_ascii(verb);
        // For AUTH only the verb and the mechanism are written to the transcript; the initial
        // response goes to sasl.begin together with the record.
        record.transcript.add(verb == "AUTH" ? "AUTH " + split_command(argument).first : line);
        // A multi-line reply uses "250-" on every line but the last, which uses "250 "; the AUTH
        // line lists the mechanisms that begin is offered.
        if (verb == "EHLO")
            return "250-" + decoy_host_name() +
                   "\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-VRFY\r\n250-ETRN\r\n250-AUTH PLAIN LOGIN\r\n"
                   "250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250-DSN\r\n250 SMTPUTF8\r\n";
        if (verb == "HELO")
            return "250 " + decoy_host_name() + "\r\n";
        if (verb == "AUTH") {
            auto [mechanism, initial] = split_command(argument);
            return answer(sasl.begin(mechanism, initial, record));
        }
        if (verb == "STARTTLS")
            return "454 4.7.0 TLS not available due to local problem\r\n";
        // MAIL succeeds but RCPT is always refused, so a later DATA always finds no recipients and
        // no message body is ever accepted.
        if (verb == "MAIL")
            return "250 2.1.0 Ok\r\n";
        if (verb == "RCPT")
            return "554 5.7.1 Relay access denied\r\n";
        if (verb == "DATA")
            return "554 5.5.1 Error: no valid recipients\r\n";
        if (verb == "RSET" || verb == "NOOP")
            return "250 2.0.0 Ok\r\n";
        // VRFY echoes the argument with 252, which neither confirms nor denies the mailbox.
        if (verb == "VRFY")
            return "252 2.0.0 " + argument + "\r\n";
        if (verb == "QUIT") {
            done = true;
            return "221 2.0.0 Bye\r\n";
        }
        return "502 5.5.2 Error: command not recognized\r\n";
    }

private:
    std::string greeting;
    // This maps each SaslStep kind to an SMTP reply; a challenge's text is base64-encoded after
    // the 334 code.
    std::string answer(const SaslStep& step) {
        switch (step.kind) {
        case SaslStep::challenge:
            return "334 " + base64_encode(step.text) + "\r\n";
        case SaslStep::attempt:
            // Only a completed credential attempt counts toward the limit. Aborted, unsupported or
            // malformed exchanges never close the session.
            if (++attempts >= MAX_ATTEMPTS)
                done = true;
            return "535 5.7.8 Error: authentication failed: authentication failure\r\n";
        case SaslStep::aborted:
            return "501 5.7.0 Authentication aborted\r\n";
        case SaslStep::unsupported:
            return "535 5.7.8 Error: authentication failed: Invalid authentication mechanism\r\n";
        case SaslStep::malformed:
            return "501 5.5.2 Cannot decode response\r\n";
        }
        return {};
    }

    SaslExchange sasl;
    int attempts = 0;
};

class Pop3Conversation final : public LineConversation {
public:
    explicit Pop3Conversation(const Persona& persona) : greeting("+OK " + std::string(persona.pop3_greeting) + "\r\n") {
        record.protocol = "pop3";
    }
    std::string start() override { return greeting; }

protected:
    std::string on_line(const std::string& line) override {
        if (sasl.active())
            return answer(sasl.next(line, record));
        auto [verb, argument] = split_command(line);
        verb = upper_ascii(verb);
        // PASS lines never reach the transcript, so the password is kept only through add_login.
        if (verb != "PASS")
            record.transcript.add(verb == "AUTH" ? "AUTH " + split_command(argument).first : line);
        if (verb == "CAPA")
            return "+OK\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nAUTH-RESP-CODE\r\nUSER\r\n"
                   "SASL PLAIN LOGIN\r\n.\r\n";
        // A repeated USER overwrites the stored name, and the next PASS pairs with the latest one.
        if (verb == "USER") {
            user = argument;
            have_user = true;
            return "+OK\r\n";
        }
        if (verb == "PASS") {
            if (!have_user)
                return "-ERR No username given.\r\n";
            // The flag is cleared so that each PASS needs its own USER; a second PASS in a row
            // gets "No username given."
            have_user = false;
            add_login(record, user, argument);
            return refuse();
        }
        if (verb == "AUTH") {
            // A bare AUTH lists the mechanisms as a multi-line reply ending with a lone dot.
            if (argument.empty())
                return "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n";
            auto [mechanism, initial] = split_command(argument);
            return answer(sasl.begin(mechanism, initial, record));
        }
        if (verb == "QUIT") {
            done = true;
            return "+OK Logging out.\r\n";
        }
        if (verb == "NOOP")
            return "+OK\r\n";
        return "-ERR Unknown command.\r\n";
    }

private:
    std::string greeting;
    // USER/PASS logins and SASL attempts both go through here, so they share one attempt counter.
    std::string refuse() {
        if (++attempts >= MAX_ATTEMPTS)
            done = true;
        return "-ERR [AUTH] Authentication failed.\r\n";
    }

    std::string answer(const SaslStep& step) {
        switch (step.kind) {
        case SaslStep::challenge:
            return "+ " + base64_encode(step.text) + "\r\n";
        case SaslStep::attempt:
            return refuse();
        case SaslStep::aborted:
            return "-ERR Authentication aborted by client.\r\n";
        case SaslStep::unsupported:
            return "-ERR Unsupported authentication mechanism.\r\n";
        case SaslStep::malformed:
            return "-ERR Invalid base64 data in continued response\r\n";
        }
        return {};
    }

    SaslExchange sasl;
    std::string user;
    bool have_user = false;
    int attempts = 0;
};

// IMAP arguments: atoms, quoted strings (with \" and \\) and parentheses as tokens.
std::vector<std::string> imap_tokens(std::string_view text) {
    // Example: `(a "b \"c\"")` yields "(", "a", `b "c"`, ")"; a space is only a separator and is
    // never a token.
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ') {
            ++i;
        } else if (c == '(' || c == ')') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (c == '"') {
            std::string token;
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash makes the next byte literal; a backslash as the last byte is kept as
                // itself.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                token += text[i++];
            }
            // This steps over the closing quote. With an unterminated quote i passes the end, and
            // the outer loop stops.
            ++i;
            tokens.push_back(std::move(token));
        } else {
            const std::size_t start = i;
            while (i < text.size() && text[i] != ' ' && text[i] != '(' && text[i] != ')')
                ++i;
            tokens.emplace_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

// The same list is sent in the greeting and in the CAPABILITY reply.
constexpr std::string_view IMAP_CAPABILITIES =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN AUTH=LOGIN";
const std::string IMAP_ERROR = "Error in IMAP command received by server.\r\n";
constexpr std::size_t IMAP_LITERAL_LIMIT = 8192;

// This class tracks its own done flag and line buffer, because literals must be counted in bytes
// and not in lines.
class ImapConversation final : public Conversation {
public:
    explicit ImapConversation(const Persona& persona) : greeting(persona.imap_greeting) { record.protocol = "imap"; }
    std::string start() override {
        return "* OK [CAPABILITY " + std::string(IMAP_CAPABILITIES) + "] " + greeting + "\r\n";
    }
    bool finished() const override { return done; }

    // Lines, with literals ({n} or {n+} at a line's end) folded into the command as
    // quoted strings, so the command parser only sees atoms and quoted strings.
    std::string feed(std::string_view in) override {
        // Input collects in the buffer. The loop runs only while whole lines or literal bytes are
        // present, and output for all commands completed in this chunk is joined.
        lines.append(in);
        std::string out;
        while (!done) {
            // While a literal is pending, raw bytes are taken regardless of line breaks. A partial
            // literal waits in `literal` for the next feed.
            if (literal_left > 0) {
                std::string part = lines.take(literal_left);
                if (part.empty())
                    break;
                literal_left -= part.size();
                literal += part;
                if (literal_left > 0)
                    break;
                // The finished literal is appended as a quoted string, escaping quote and
                // backslash the way imap_tokens undoes them, so the rest of the command's line
                // continues after it.
                command += '"';
                for (const char c : literal) {
                    if (c == '"' || c == '\\')
                        command += '\\';
                    command += c;
                }
                command += '"';
                literal.clear();
                continue;
            }
            auto line = lines.next();
            if (!line)
                break;
            // A SASL continuation is a whole line answered at once; it never joins `command`.
            if (sasl.active()) {
                out += answer(sasl.next(*line, record));
                continue;
            }
            command += *line;
            // A command grown past 16 KiB through repeated literals closes the connection with no
            // reply.
            if (command.size() > 16 * 1024) {
                done = true;
                break;
            }
            // Example: "a1 LOGIN {4}" gives size 4; the command becomes "a1 LOGIN ", "+ OK" is
            // sent, and after the bytes "bob!" and the line " pw" it reads `a1 LOGIN "bob!" pw`.
            if (const auto size = literal_size(command)) {
                if (*size > IMAP_LITERAL_LIMIT) {
                    done = true;
                    out += "* BYE Literal too large\r\n";
                    break;
                }
                // literal_size succeeded, so the command ends in "}" with at least one digit
                // before it; the byte before "}" is "+" only for the non-synchronizing form.
                const bool plus = command[command.size() - 2] == '+';
                command.erase(command.rfind('{'));
                literal_left = *size;
                // The non-synchronizing form {n+} lets the client send at once, so no continuation
                // is sent for it.
                if (!plus)
                    out += "+ OK\r\n";
                // A zero-length literal has no bytes to wait for, so an empty quoted string is
                // added at once.
                if (literal_left == 0)
                    command += "\"\"";
                continue;
            }
            out += on_command(command);
            command.clear();
        }
        // If the buffer reports an overflowing line, the conversation ends quietly.
        if (!done && lines.overflowed())
            done = true;
        return out;
    }

private:
    std::string greeting;
    // This returns n from a trailing {n} or {n+}, for example 12 from "x {12+}". An empty,
    // non-numeric or longer-than-nine-digit count is rejected.
    static std::optional<std::size_t> literal_size(std::string_view line) {
        if (line.empty() || line.back() != '}')
            return std::nullopt;
        const auto open = line.rfind('{');
        if (open == std::string_view::npos)
            return std::nullopt;
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        if (!digits.empty() && digits.back() == '+')
            digits.remove_suffix(1);
        // Nine digits at most keep the value below 10^9, so the multiplication below cannot
        // overflow.
        if (digits.empty() || digits.size() > 9)
            return std::nullopt;
        std::size_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return value;
    }

    // This receives a complete command with literals already folded into quoted strings;
    // split_command separates the tag, the verb and the rest.
    std::string on_command(const std::string& line) {
        auto [tag, rest] = split_command(line);
        auto [verb, argument] = split_command(rest);
        verb = upper_ascii(verb);
        // LOGIN and AUTHENTICATE carry the password: their login line stands for them.
        if (verb == "LOGIN" || verb == "AUTHENTICATE")
            record.transcript.add(tag + " " + verb + (verb == "LOGIN" ? "" : " " + split_command(argument).first));
        else
            record.transcript.add(line);
        if (tag.empty() || verb.empty())
            return "* BAD " + IMAP_ERROR;
        // The tag is kept so that SASL replies, which arrive on later untagged lines, can still
        // answer with it.
        current_tag = tag;
        if (verb == "CAPABILITY")
            return "* CAPABILITY " + std::string(IMAP_CAPABILITIES) + "\r\n" + tag +
                   " OK Pre-login capabilities listed, post-login capabilities have more.\r\n";
        if (verb == "LOGIN") {
            // Example: `a1 LOGIN "bo b" pw` gives tokens "bo b" and "pw"; extra tokens are
            // ignored.
            const auto args = imap_tokens(argument);
            if (args.size() < 2)
                return tag + " BAD " + IMAP_ERROR;
            add_login(record, args[0], args[1]);
            return refuse();
        }
        if (verb == "AUTHENTICATE") {
            auto [mechanism, initial] = split_command(argument);
            return answer(sasl.begin(mechanism, initial, record));
        }
        if (verb == "ID") {
            const auto args = imap_tokens(argument);
            // The first token equal to "name", compared case-insensitively, names the client. Its
            // neighbour is stored after clean_text, and only the fixed reply is returned.
            for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                if (iequals(args[i], "name")) {
                    record.client = clean_text(args[i + 1]);
                    break;
                }
            }
            return "* ID (\"name\" \"Dovecot\")\r\n" + tag + " OK ID completed.\r\n";
        }
        if (verb == "NOOP")
            return tag + " OK NOOP completed.\r\n";
        if (verb == "LOGOUT") {
            done = true;
            return "* BYE Logging out\r\n" + tag + " OK Logout completed.\r\n";
        }
        if (verb == "STARTTLS")
            return tag + " BAD TLS support isn't enabled.\r\n";
        // Before a login Dovecot names neither the command nor what is wrong with it.
        return tag + " BAD " + IMAP_ERROR;
    }

    // This is shared by LOGIN and SASL attempts and answers with the tag of the command that
    // started them.
    std::string refuse() {
        if (++attempts >= MAX_ATTEMPTS)
            done = true;
        return current_tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
    }

    // Like the other protocols' answer, but failures are tagged with current_tag, and BAD or NO
    // follows the kind of failure.
    std::string answer(const SaslStep& step) {
        switch (step.kind) {
        case SaslStep::challenge:
            return "+ " + base64_encode(step.text) + "\r\n";
        case SaslStep::attempt:
            return refuse();
        case SaslStep::aborted:
            return current_tag + " BAD Authentication aborted by client.\r\n";
        case SaslStep::unsupported:
            return current_tag + " NO Unsupported authentication mechanism.\r\n";
        case SaslStep::malformed:
            return current_tag + " BAD Invalid base64 data in continued response\r\n";
        }
        return {};
    }

    // This buffer is limited to 16 KiB per line, and `command` holds the command being assembled
    // across lines and literals.
    LineBuffer lines{16 * 1024};
    SaslExchange sasl;
    std::string command;
    std::string literal;
    // These are the bytes still owed to the current literal; `literal` holds what has arrived of
    // it so far.
    std::size_t literal_left = 0;
    std::string current_tag;
    int attempts = 0;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_smtp_conversation(const Persona& persona) {
    return std::make_unique<SmtpConversation>(persona);
}
std::unique_ptr<Conversation> make_pop3_conversation(const Persona& persona) {
    return std::make_unique<Pop3Conversation>(persona);
}
std::unique_ptr<Conversation> make_imap_conversation(const Persona& persona) {
    return std::make_unique<ImapConversation>(persona);
}

} // namespace vantrel::decoys

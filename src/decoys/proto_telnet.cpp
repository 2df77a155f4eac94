/*
 * Runs the Telnet login decoy. TelnetOptionParser strips option negotiation out of the peer's
 * bytes and answers it, and TelnetConversation builds lines from the remaining data, alternating
 * the login and password prompts. start must come first, sending the greeting, our opening
 * negotiation and "login: ". Each feed then returns the negotiation replies followed by echo and
 * prompts. Every name and password pair is recorded, and the conversation ends after MAX_ATTEMPTS
 * failures.
 */
#include "decoys/proto_telnet.h"

namespace vantrel::decoys {

using namespace telnet;

namespace {

// Bytes kept per subnegotiation; later ones are dropped, so a peer that never sends IAC SE cannot
// grow `sb` without bound.
constexpr std::size_t SUBNEGOTIATION_LIMIT = 64;

// Builds IAC, verb, option; command(DO, OPT_NAWS) gives the bytes 255 253 31.
std::string command(unsigned char verb, unsigned char option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

bool offered_locally(unsigned char option) {
    return option == OPT_ECHO || option == OPT_SGA;
}

bool wanted_remotely(unsigned char option) {
    return option == OPT_NAWS || option == OPT_TTYPE;
}

std::string ttype_send() {
    return std::string{static_cast<char>(IAC),        static_cast<char>(SB),  static_cast<char>(OPT_TTYPE),
                       static_cast<char>(TTYPE_SEND), static_cast<char>(IAC), static_cast<char>(SE)};
}

} // namespace

std::string TelnetOptionParser::opening() {
    // The flags are set before the peer answers, so its DO ECHO or WILL NAWS gets no second WILL
    // or DO. Only WILL TTYPE still triggers the SEND request.
    local_on[OPT_ECHO] = local_on[OPT_SGA] = true;
    remote_on[OPT_NAWS] = remote_on[OPT_TTYPE] = true;
    return command(WILL, OPT_ECHO) + command(WILL, OPT_SGA) + command(DO, OPT_NAWS) + command(DO, OPT_TTYPE);
}

void TelnetOptionParser::feed(std::string_view in, std::string& data, std::string& reply) {
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        // A byte-at-a-time state machine whose state persists across calls, so a command split
        // over two reads is still decoded.
        switch (state) {
        case State::data:
            if (c == IAC)
                state = State::iac;
            else
                data += ch;
            break;
        case State::iac:
            if (c == IAC) {
                data += ch;
                state = State::data;
            } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                pending_verb = c;
                state = State::verb;
            } else if (c == SB) {
                sb.clear();
                state = State::sb;
            } else {
                state = State::data; // NOP, GA, AYT, BRK and the like carry nothing for us
            }
            break;
        case State::verb:
            on_verb(pending_verb, c, reply);
            state = State::data;
            break;
        case State::sb:
            if (c == IAC)
                state = State::sb_iac;
            else if (sb.size() < SUBNEGOTIATION_LIMIT)
                sb += ch;
            break;
        case State::sb_iac:
            if (c == SE) {
                on_subnegotiation();
                state = State::data;
            } else {
                // IAC IAC inside a subnegotiation is a 0xFF byte; anything else is kept
                // as the byte it is, and the subnegotiation goes on until IAC SE.
                if (sb.size() < SUBNEGOTIATION_LIMIT)
                    sb += ch;
                state = State::sb;
            }
            break;
        }
    }
}

void TelnetOptionParser::on_verb(unsigned char verb, unsigned char option, std::string& reply) {
    switch (verb) {
    case DO: // the peer asks us to use the option
        if (offered_locally(option)) {
            if (!local_on[option]) {
                local_on[option] = true;
                reply += command(WILL, option);
            }
        } else if (!refused_local[option]) {
            refused_local[option] = true;
            reply += command(WONT, option);
        }
        break;
    case DONT:
        if (local_on[option]) {
            local_on[option] = false;
            reply += command(WONT, option);
        }
        break;
    case WILL: // the peer offers to use the option
        if (wanted_remotely(option)) {
            if (!remote_on[option]) {
                remote_on[option] = true;
                reply += command(DO, option);
            }
            // The SEND request goes out on every WILL TERMINAL-TYPE until an IS reply fills
            // `terminal`, even when DO was already on.
            if (option == OPT_TTYPE && terminal.empty())
                reply += ttype_send();
        } else if (!refused_remote[option]) {
            refused_remote[option] = true;
            reply += command(DONT, option);
        }
        break;
    case WONT:
        if (remote_on[option]) {
            remote_on[option] = false;
            reply += command(DONT, option);
        }
        break;
    default:
        break;
    }
}

void TelnetOptionParser::on_subnegotiation() {
    if (sb.empty())
        return;
    const auto option = static_cast<unsigned char>(sb[0]);
    // NAWS carries width and height as 16-bit big-endian values; after the option byte, 0 80 0 24
    // gives width 80 and height 24.
    if (option == OPT_NAWS && sb.size() >= 5) {
        auto byte = [this](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(sb[i])); };
        width = byte(1) << 8 | byte(2);
        height = byte(3) << 8 | byte(4);
    } else if (option == OPT_TTYPE && sb.size() >= 2 && static_cast<unsigned char>(sb[1]) == TTYPE_IS) {
        terminal = readable_text(std::string_view(sb).substr(2), SUBNEGOTIATION_LIMIT);
    }
}

TelnetConversation::TelnetConversation(std::string_view greeting) : greeting(greeting) {
    record.protocol = "telnet";
}

std::string TelnetConversation::start() {
    return greeting + options.opening() + "login: ";
}

std::string TelnetConversation::feed(std::string_view in) {
    std::string data, out;
    options.feed(in, data, out);
    if (!options.terminal_type().empty())
        record.extra["terminal"] = options.terminal_type();
    for (const char ch : data) {
        if (done)
            break;
        // after_cr survives across feed calls, so a CR ending one read and the LF starting the
        // next still end only one line.
        const bool was_cr = after_cr;
        after_cr = false;
        if (ch == '\r') {
            after_cr = true;
            on_line(out);
        } else if (ch == '\n' || ch == '\0') {
            if (!was_cr) // CR LF and CR NUL end one line, a lone LF ends one too
                on_line(out);
        } else if (ch == '\b' || ch == '\x7f') {
            if (!line.empty()) {
                line.pop_back();
                if (!asking_password)
                    out += "\b \b";
            }
        } else if (line.size() < LINE_LIMIT) {
            line += ch;
            if (!asking_password && static_cast<unsigned char>(ch) >= 0x20)
                out += ch; // we said WILL ECHO: the peer sees what it types, except the password
        }
    }
    return out;
}

void TelnetConversation::on_line(std::string& out) {
    out += "\r\n";
    // Pressing Enter at "login: " records nothing and only repeats the prompt.
    if (!asking_password) {
        if (line.empty()) {
            out += "login: ";
            return;
        }
        user = std::move(line);
        line.clear();
        asking_password = true;
        out += "Password: ";
        return;
    }
    // The attempt is recorded with its password. After the third one, `done` makes feed ignore the
    // rest of the input, even within the same read.
    record.add_password_login(user, line);
    line.clear();
    user.clear();
    asking_password = false;
    ++attempts;
    out += "Login incorrect\r\n";
    if (attempts >= MAX_ATTEMPTS)
        done = true;
    else
        out += "login: ";
}

void TelnetConversation::on_close() {
    // A name typed without its password, or a name still being typed, is still worth keeping.
    if (asking_password)
        record.transcript.add("login " + readable_text(user, 512));
    else if (!line.empty())
        record.transcript.add("login " + readable_text(line, 512));
    // With this state cleared, a second on_close adds nothing.
    asking_password = false;
    line.clear();
}

} // namespace vantrel::decoys

#include "decoys/protocols/telnet.h"

#include "decoys/protocols/common.h"
#include "decoys/shell_service.h"

namespace vantrel::decoys {

using namespace telnet;

namespace {

constexpr std::size_t SUBNEGOTIATION_LIMIT = 64;

std::string command(unsigned char verb, unsigned char option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string subnegotiation_send(unsigned char option) {
    return std::string{static_cast<char>(IAC),        static_cast<char>(SB),  static_cast<char>(option),
                       static_cast<char>(TTYPE_SEND), static_cast<char>(IAC), static_cast<char>(SE)};
}

std::string bytes(std::initializer_list<unsigned char> list) {
    std::string out;
    for (const unsigned char b : list)
        out += static_cast<char>(b);
    return out;
}

// inetutils telnetd: AUTHENTICATION and ENCRYPT offered, then the peer's terminal and
// environment asked for; after those, SGA, ECHO, LINEMODE, NAWS, STATUS and flow control;
// last the echo and a timing mark as login sets its terminal.
TelnetIdentity inetutils(std::string banner) {
    TelnetIdentity id;
    id.opening =
        bytes({IAC, WILL, OPT_AUTHENTICATION, IAC, WILL, OPT_ENCRYPT,     IAC, DO, OPT_TTYPE,      IAC, DO, OPT_TSPEED,
               IAC, DO,   OPT_XDISPLOC,       IAC, DO,   OPT_NEW_ENVIRON, IAC, DO, OPT_OLD_ENVIRON});
    id.local = bytes({OPT_BINARY, OPT_ECHO, OPT_SGA, OPT_STATUS});
    id.remote = bytes({OPT_BINARY, OPT_TTYPE, OPT_NAWS, OPT_TSPEED, OPT_XDISPLOC, OPT_NEW_ENVIRON, OPT_OLD_ENVIRON,
                       OPT_LFLOW, OPT_LINEMODE, OPT_TM});
    id.setup = bytes({IAC, WILL, OPT_SGA, IAC, DO, OPT_ECHO, IAC, DO, OPT_LINEMODE, IAC, DO, OPT_NAWS, IAC, WILL,
                      OPT_STATUS, IAC, DO, OPT_LFLOW});
    // The daemon also asks DO BINARY here; its NUL option byte makes clients that read the
    // negotiation as C text (hydra) cut their answer short, and the peer's next typed byte
    // would be taken for the missing option. Nothing a scanner sees comes this late.
    id.before_banner = bytes({IAC, WILL, OPT_ECHO, IAC, DO, OPT_TM});
    id.banner = std::move(banner);
    id.login_prompt = "%h login: ";
    id.password_prompt = "Password: ";
    id.login_incorrect = "\r\nLogin incorrect\r\n";
    return id;
}

} // namespace

const TelnetIdentity& telnet_ubuntu_20_04() {
    static const TelnetIdentity identity = inetutils("\r\nLinux 5.4.0-169-generic (%h) (pts/0)\r\n\r\n");
    return identity;
}

const TelnetIdentity& telnet_debian_12() {
    static const TelnetIdentity identity = inetutils("\r\nLinux 6.1.0-18-amd64 (%h) (pts/0)\r\n\r\n");
    return identity;
}

const TelnetIdentity& telnet_windows_server_2019() {
    static const TelnetIdentity identity = [] {
        TelnetIdentity id;
        id.opening = bytes({IAC, WILL, OPT_ECHO, IAC, WILL, OPT_SGA, IAC, DO, OPT_NAWS, IAC, DO, OPT_TTYPE});
        id.local = bytes({OPT_ECHO, OPT_SGA});
        id.remote = bytes({OPT_NAWS, OPT_TTYPE});
        id.banner = "Welcome to Microsoft Telnet Service \r\n\n";
        id.login_prompt = "login: ";
        id.password_prompt = "password: ";
        id.login_incorrect = "\r\nLogin Failed\r\n";
        return id;
    }();
    return identity;
}

TelnetOptionParser::TelnetOptionParser(std::string local_options, std::string remote_options) {
    for (const char c : local_options)
        take_local[static_cast<unsigned char>(c)] = true;
    for (const char c : remote_options)
        take_remote[static_cast<unsigned char>(c)] = true;
}

std::string TelnetOptionParser::ask(std::string_view commands) {
    // An option already on, or already asked for, is not asked again.
    std::string sent;
    for (std::size_t i = 0; i + 2 < commands.size(); i += 3) {
        const auto verb = static_cast<unsigned char>(commands[i + 1]);
        const auto option = static_cast<unsigned char>(commands[i + 2]);
        auto& side = verb == WILL ? local[option] : remote[option];
        if ((verb == WILL || verb == DO) && side != Side::off)
            continue;
        if (verb == WILL || verb == DO)
            side = Side::asked;
        sent += commands.substr(i, 3);
    }
    return sent;
}

std::string TelnetOptionParser::opening() {
    take_local[OPT_ECHO] = take_local[OPT_SGA] = true;
    take_remote[OPT_NAWS] = take_remote[OPT_TTYPE] = true;
    return ask(command(WILL, OPT_ECHO) + command(WILL, OPT_SGA) + command(DO, OPT_NAWS) + command(DO, OPT_TTYPE));
}

bool TelnetOptionParser::settled() const {
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] == Side::asked || remote[i] == Side::asked)
            return false;
    }
    return true;
}

void TelnetOptionParser::feed(std::string_view in, std::string& data, std::string& reply) {
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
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
    case DO: // the peer asks us to use the option, or agrees to our offer
        if (local[option] == Side::asked) {
            local[option] = Side::on;
        } else if (local[option] == Side::off) {
            if (take_local[option]) {
                local[option] = Side::on;
                reply += command(WILL, option);
            } else if (!refused_local[option]) {
                refused_local[option] = true;
                reply += command(WONT, option);
            }
        }
        break;
    case DONT:
        if (local[option] == Side::on)
            reply += command(WONT, option);
        local[option] = Side::off;
        break;
    case WILL: // the peer offers to use the option, or agrees to our request
        if (remote[option] == Side::asked) {
            remote[option] = Side::on;
        } else if (remote[option] == Side::off) {
            if (take_remote[option]) {
                remote[option] = Side::on;
                reply += command(DO, option);
            } else if (!refused_remote[option]) {
                refused_remote[option] = true;
                reply += command(DONT, option);
            }
        }
        break;
    case WONT:
        if (remote[option] == Side::on)
            reply += command(DONT, option);
        remote[option] = Side::off;
        break;
    default:
        break;
    }
}

void TelnetOptionParser::on_subnegotiation() {
    if (sb.empty())
        return;
    const auto option = static_cast<unsigned char>(sb[0]);
    ++sb_count[option];
    if (option == OPT_NAWS && sb.size() >= 5) {
        auto byte = [this](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(sb[i])); };
        width = byte(1) << 8 | byte(2);
        height = byte(3) << 8 | byte(4);
    } else if (option == OPT_TTYPE && sb.size() >= 2 && static_cast<unsigned char>(sb[1]) == TTYPE_IS) {
        terminal = readable_text(std::string_view(sb).substr(2), SUBNEGOTIATION_LIMIT);
    }
}

TelnetConversation::TelnetConversation(const TelnetIdentity& identity, std::shared_ptr<ShellService> shell)
    : id(identity), options(identity.local, identity.remote), shell(std::move(shell)) {
    record.protocol = "telnet";
}

TelnetConversation::~TelnetConversation() = default;

std::optional<ConversationLimits> TelnetConversation::longer_limits() const {
    if (!terminal)
        return std::nullopt;
    return shell->limits_for_shell(ConversationLimits{});
}

void TelnetConversation::end_shell() {
    if (!terminal)
        return;
    terminal->finish(record, 23);
    done = true;
}

std::string TelnetConversation::text(const std::string& with_host) const {
    std::string out;
    for (std::size_t i = 0; i < with_host.size(); ++i) {
        if (with_host[i] == '%' && i + 1 < with_host.size() && with_host[i + 1] == 'h') {
            out += decoy_host_name();
            ++i;
        } else {
            out += with_host[i];
        }
    }
    return out;
}

std::string TelnetConversation::start() {
    if (id.opening.empty()) {
        stage = Stage::ready;
        return text(id.banner) + text(id.login_prompt);
    }
    stage = Stage::opening;
    return options.ask(id.opening);
}

void TelnetConversation::advance(std::string& out) {
    // The subnegotiations the daemon asks for once the peer agreed to the option, in its order.
    static constexpr unsigned char ASKED[] = {OPT_TSPEED, OPT_XDISPLOC, OPT_NEW_ENVIRON, OPT_TTYPE};
    for (;;) {
        if (stage == Stage::opening && options.settled()) {
            stage = Stage::subnegotiation;
            for (const unsigned char option : ASKED) {
                if (options.remote_on(option)) {
                    awaited_sb[option] = options.subnegotiations(option) + 1;
                    out += subnegotiation_send(option);
                }
            }
        } else if (stage == Stage::subnegotiation) {
            for (const unsigned char option : ASKED) {
                if (options.subnegotiations(option) < awaited_sb[option])
                    return;
            }
            stage = Stage::setup;
            out += options.ask(id.setup);
        } else if (stage == Stage::setup && options.settled()) {
            stage = Stage::ready;
            out += options.ask(id.before_banner) + text(id.banner) +
                   text(asking_password ? id.password_prompt : id.login_prompt);
        } else {
            return;
        }
    }
}

std::string TelnetConversation::feed(std::string_view in) {
    std::string data, out;
    options.feed(in, data, out);
    if (!options.terminal_type().empty())
        record.extra["terminal"] = options.terminal_type();
    advance(out);
    // Until the daemon greeted, what the peer types waits in the terminal: it is taken as the
    // login all the same, but nothing is echoed or prompted.
    std::string said;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char ch = data[i];
        if (done)
            break;
        if (terminal) { // logged in: the rest is the shell's
            said += terminal->keys(std::string_view(data).substr(i));
            if (terminal->ended())
                end_shell();
            break;
        }
        const bool was_cr = after_cr;
        after_cr = false;
        if (ch == '\r') {
            after_cr = true;
            on_line(said);
        } else if (ch == '\n' || ch == '\0') {
            if (!was_cr) // CR LF and CR NUL end one line, a lone LF ends one too
                on_line(said);
        } else if (ch == '\b' || ch == '\x7f') {
            if (!line.empty()) {
                line.pop_back();
                if (!asking_password && echoing())
                    said += "\b \b";
            }
        } else if (line.size() < LINE_LIMIT) {
            line += ch;
            if (!asking_password && echoing() && static_cast<unsigned char>(ch) >= 0x20)
                said += ch; // the peer sees what it types, except the password
        }
    }
    if (stage == Stage::ready)
        out += said;
    return out;
}

void TelnetConversation::on_line(std::string& out) {
    if (!asking_password) {
        if (echoing())
            out += "\r\n";
        if (line.empty()) {
            out += text(id.login_prompt);
            return;
        }
        user = std::move(line);
        line.clear();
        asking_password = true;
        out += text(id.password_prompt);
        return;
    }
    out += "\r\n"; // login ends the unechoed password line itself
    record.add_password_login(user, line);
    if (shell && shell->accepts(user, line, attempts + 1) && shell->take(peer)) {
        terminal = std::make_unique<ShellTerminal>(*shell, user, peer, true, options.window_width(),
                                                   options.window_height(), options.terminal_type());
        line.clear();
        user.clear();
        asking_password = false;
        out += terminal->start();
        return;
    }
    line.clear();
    user.clear();
    asking_password = false;
    ++attempts;
    out += text(id.login_incorrect);
    if (attempts >= MAX_ATTEMPTS)
        done = true;
    else
        out += text(id.login_prompt);
}

void TelnetConversation::on_close() {
    if (terminal) {
        end_shell();
        return;
    }
    // A name typed without its password, or a name still being typed, is still worth keeping.
    if (asking_password)
        record.transcript.add_login("login " + readable_text(user, 512));
    else if (!line.empty())
        record.transcript.add_login("login " + readable_text(line, 512));
    asking_password = false;
    line.clear();
}

std::unique_ptr<Conversation> make_telnet_conversation_for(const TelnetIdentity& identity,
                                                           std::shared_ptr<ShellService> shell) {
    return std::make_unique<TelnetConversation>(identity, std::move(shell));
}

} // namespace vantrel::decoys

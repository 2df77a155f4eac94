#pragma once

#include "decoys/conversation.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::decoys {

class ShellService;
class ShellTerminal;

namespace telnet {
inline constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr unsigned char OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_STATUS = 5, OPT_TM = 6, OPT_TTYPE = 24,
                               OPT_NAWS = 31, OPT_TSPEED = 32, OPT_LFLOW = 33, OPT_LINEMODE = 34, OPT_XDISPLOC = 35,
                               OPT_OLD_ENVIRON = 36, OPT_AUTHENTICATION = 37, OPT_ENCRYPT = 38, OPT_NEW_ENVIRON = 39;
inline constexpr unsigned char TTYPE_IS = 0, TTYPE_SEND = 1;
} // namespace telnet

// The Telnet layer of a connection: takes the peer's bytes, keeps the data and answers the
// option negotiation. Each side of each option is off, on, or asked for by us and not yet
// answered; an answer to our own request is not answered again, an option we do not take
// is refused once, so a peer cannot make us loop.
class TelnetOptionParser {
public:
    // `local`: options we agree to do when asked (DO); `remote`: options we let the peer do
    // when it offers (WILL).
    explicit TelnetOptionParser(std::string local = {telnet::OPT_ECHO, telnet::OPT_SGA},
                                std::string remote = {telnet::OPT_NAWS, telnet::OPT_TTYPE});
    // Sends a block of IAC WILL/DO commands as our own requests: each is marked asked.
    std::string ask(std::string_view commands);
    // WILL ECHO, WILL SGA, DO NAWS, DO TERMINAL-TYPE.
    std::string opening();
    // Consumes `in`: appends the data bytes (IAC sequences removed, IAC IAC as one 0xFF) to
    // `data` and the negotiation answers to `reply`.
    void feed(std::string_view in, std::string& data, std::string& reply);

    // True once the peer answered every request we made.
    bool settled() const;
    bool local_on(unsigned char option) const { return local[option] == Side::on; }
    bool remote_on(unsigned char option) const { return remote[option] == Side::on; }
    // Subnegotiations the peer sent for `option`.
    unsigned subnegotiations(unsigned char option) const { return sb_count[option]; }

    // From the peer's subnegotiations; empty / 0 until it told us.
    const std::string& terminal_type() const { return terminal; }
    unsigned window_width() const { return width; }
    unsigned window_height() const { return height; }

private:
    enum class State { data, iac, verb, sb, sb_iac };
    enum class Side : std::uint8_t { off, on, asked };
    void on_verb(unsigned char verb, unsigned char option, std::string& reply);
    void on_subnegotiation();

    State state = State::data;
    unsigned char pending_verb = 0;
    std::string sb; // the current subnegotiation, bounded
    std::string terminal;
    unsigned width = 0, height = 0;
    std::array<bool, 256> take_local{}, take_remote{}, refused_local{}, refused_remote{};
    std::array<Side, 256> local{}, remote{};
    std::array<unsigned, 256> sb_count{};
};

// How a telnet daemon and the login behind it talk. Raw Telnet commands are bytes as sent;
// "%h" in the texts stands for the host name.
struct TelnetIdentity {
    std::string opening;       // sent on connect
    std::string local, remote; // options taken when the peer asks / offers (see TelnetOptionParser)
    // Once the peer answered the opening (and the subnegotiations it agreed to), `setup`;
    // once it answered that, `before_banner`, the banner and the login prompt. A daemon with
    // an empty opening greets at once.
    std::string setup;
    std::string before_banner;
    std::string banner;
    std::string login_prompt;
    std::string password_prompt;
    std::string login_incorrect;
};

// inetutils telnetd and /bin/login on Ubuntu 20.04 (the default machine) and on Debian 12.
const TelnetIdentity& telnet_ubuntu_20_04();
const TelnetIdentity& telnet_debian_12();
// Windows Server's Telnet Server: greets at the first answers, "login: " and "password: ".
const TelnetIdentity& telnet_windows_server_2019();

// Telnet login on port 23: the daemon's negotiation, its banner, "login: ", "Password: "
// without echo, "Login incorrect", and the end after three attempts. As the real daemon,
// it says nothing more until the peer has answered its options; lines typed meanwhile are
// still taken as the login.
//
// With a shell service, a login its rule accepts (and a place under its caps) goes on into
// the emulated shell instead: the message of the day, the prompt, and every line after it
// for the shell, until it ends.
class TelnetConversation : public Conversation {
public:
    static constexpr int MAX_ATTEMPTS = 3;
    static constexpr std::size_t LINE_LIMIT = 1024;

    explicit TelnetConversation(const TelnetIdentity& identity = telnet_ubuntu_20_04(),
                                std::shared_ptr<ShellService> shell = nullptr);
    ~TelnetConversation() override;
    std::string start() override;
    std::string feed(std::string_view in) override;
    bool finished() const override { return done; }
    void on_close() override;
    void set_peer(const std::string& address) override { peer = address; }
    std::optional<ConversationLimits> longer_limits() const override;

private:
    enum class Stage { opening, subnegotiation, setup, ready };
    void advance(std::string& out);
    void on_line(std::string& out);
    std::string text(const std::string& with_host) const;
    bool echoing() const { return options.local_on(telnet::OPT_ECHO); }

    TelnetIdentity id;
    TelnetOptionParser options;
    Stage stage = Stage::ready;
    std::array<unsigned, 256> awaited_sb{}; // subnegotiations asked for: the count to wait for
    bool asking_password = false;
    bool after_cr = false;
    bool done = false;
    int attempts = 0;
    std::string line;
    std::string user;
    std::string peer;
    std::shared_ptr<ShellService> shell;
    std::unique_ptr<ShellTerminal> terminal;
    void end_shell();
};

std::unique_ptr<Conversation> make_telnet_conversation_for(const TelnetIdentity& identity,
                                                           std::shared_ptr<ShellService> shell = nullptr);

} // namespace vantrel::decoys

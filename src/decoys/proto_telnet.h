#pragma once

#include "decoys/conversation.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::decoys {

namespace telnet {
inline constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr unsigned char OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24, OPT_NAWS = 31;
inline constexpr unsigned char TTYPE_IS = 0, TTYPE_SEND = 1;
} // namespace telnet

// The Telnet layer of a connection: takes the peer's bytes, keeps the data and answers the
// option negotiation. We offer ECHO and SUPPRESS-GO-AHEAD and ask for NAWS and
// TERMINAL-TYPE; every other option is refused. Each option is answered at most once per
// direction and state change, so a peer cannot make us loop.
class TelnetOptionParser {
public:
    // The negotiation we open with.
    std::string opening();
    // Consumes `in`: appends the data bytes (IAC sequences removed, IAC IAC as one 0xFF) to
    // `data` and the negotiation answers to `reply`.
    void feed(std::string_view in, std::string& data, std::string& reply);

    // From the peer's subnegotiations; empty / 0 until it told us.
    const std::string& terminal_type() const { return terminal; }
    unsigned window_width() const { return width; }
    unsigned window_height() const { return height; }

private:
    enum class State { data, iac, verb, sb, sb_iac };
    void on_verb(unsigned char verb, unsigned char option, std::string& reply);
    void on_subnegotiation();

    State state = State::data;
    unsigned char pending_verb = 0;
    std::string sb; // the current subnegotiation, bounded
    std::string terminal;
    unsigned width = 0, height = 0;
    // Per option: we said WILL (local on) and we said DO (remote on); whether we already
    // refused it, so repeated asks get no second answer.
    std::array<bool, 256> local_on{}, remote_on{}, refused_local{}, refused_remote{};
};

// Telnet login on port 23: the banner text, the negotiation, "login: ", "Password: " without
// echo, "Login incorrect", and the end after three attempts.
class TelnetConversation : public Conversation {
public:
    static constexpr int MAX_ATTEMPTS = 3;
    static constexpr std::size_t LINE_LIMIT = 1024;

    // `greeting` comes before the first "login: ", as the system prints its issue text.
    explicit TelnetConversation(std::string_view greeting = "\r\nWindows Telnet Service\r\n");
    std::string start() override;
    std::string feed(std::string_view in) override;
    bool finished() const override { return done; }
    void on_close() override;

private:
    void on_line(std::string& out);

    std::string greeting;
    TelnetOptionParser options;
    bool asking_password = false;
    bool after_cr = false;
    bool done = false;
    int attempts = 0;
    std::string line;
    std::string user;
};

} // namespace vantrel::decoys

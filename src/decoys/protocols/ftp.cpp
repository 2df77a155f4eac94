/*
 * Answers an FTP control connection line by line, greeting with the persona's ftp_greeting from
 * start(). USER stores a name, and the following PASS records it with the password through
 * add_login and is always refused. A few harmless verbs get fixed replies and anything else gets
 * 500. Each PASS counts toward MAX_ATTEMPTS; reaching it, or QUIT, sets done so
 * LineConversation::feed stops.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// FTP as vsftpd greets before a login: USER and PASS are taken and refused, a few
// harmless commands are answered, the rest gets 500.
namespace vantrel::decoys {
namespace {

class FtpConversation final : public LineConversation {
public:
    explicit FtpConversation(const Persona& persona) : greeting(persona.ftp_greeting) { record.protocol = "ftp"; }

    std::string start() override { return greeting; }

private:
    std::string greeting;

protected:
    // The verb is uppercased so matching ignores case. PASS lines stay out of the transcript, so
    // the password appears there only through add_login.
    std::string on_line(const std::string& line) override {
        auto [verb, argument] = split_command(line);
        verb = upper_ascii(verb);
        if (verb != "PASS")
            record.transcript.add(line);
        if (verb == "USER") {
            user = argument;
            have_user = true;
            return "331 Please specify the password.\r\n";
        }
        if (verb == "PASS") {
            if (!have_user)
                return "503 Login with USER first.\r\n";
            add_login(record, user, argument);
            // Clearing have_user means every PASS needs its own USER before it.
            have_user = false;
            if (++attempts >= MAX_ATTEMPTS)
                done = true;
            return "530 Login incorrect.\r\n";
        }
        if (verb == "SYST")
            return "215 UNIX Type: L8\r\n";
        if (verb == "FEAT")
            return "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End\r\n";
        if (verb == "PWD" || verb == "XPWD")
            return "257 \"/\" is the current directory\r\n";
        if (verb == "NOOP")
            return "200 NOOP ok.\r\n";
        // Only the first word of the OPTS argument is checked, so "OPTS UTF8 ON" matches.
        if (verb == "OPTS" && iequals(split_command(argument).first, "UTF8"))
            return "200 Always in UTF8 mode.\r\n";
        if (verb == "QUIT") {
            done = true;
            return "221 Goodbye.\r\n";
        }
        return "500 Unknown command.\r\n";
    }

private:
    std::string user;
    bool have_user = false;
    int attempts = 0;
};

} // namespace

std::unique_ptr<Conversation> make_ftp_conversation(const Persona& persona) {
    return std::make_unique<FtpConversation>(persona);
}

} // namespace vantrel::decoys

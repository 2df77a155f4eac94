#pragma once

#include "core/event_log.h"
#include "decoys/conversation.h"
#include "decoys/personas/persona.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::decoys {

inline constexpr const char* SSH_ED25519_KEY_FILE = "ssh_host_ed25519_key";
inline constexpr const char* SSH_RSA_KEY_FILE = "ssh_host_rsa_key";
inline constexpr const char* SSH_ECDSA_KEY_FILE = "ssh_host_ecdsa_key";
// Password, keyboard-interactive and public-key attempts per connection, as OpenSSH's
// MaxAuthTries: the next failure ends the connection with "Too many authentication failures".
inline constexpr int SSH_MAX_ATTEMPTS = 6;

// The SSH decoy on libssh's server: a real key exchange with host keys kept in `key_dir`,
// every login attempt recorded and denied, no channel ever opened. Connections are accepted
// elsewhere and handed over by descriptor; a few worker threads, each polling all of its
// sessions at once (ssh_event), drive them. Each connection ends as one EventRecord given to
// `sink`.
class SshDecoy {
public:
    using Sink = std::function<void(EventRecord)>;

    // Loads the host keys from `key_dir`, or makes them there once (owner-only, each file
    // appearing whole or not at all). A key file that exists but cannot be used is left as it
    // is: one line on stderr, and a key for this run only. nullptr, with `error`, when libssh
    // cannot make a server at all.
    // The version and algorithm lists are `profile`'s, less what libssh does not implement.
    static std::unique_ptr<SshDecoy> create(const std::filesystem::path& key_dir, ConversationLimits limits, Sink sink,
                                            std::string& error, int threads = 2,
                                            const SshProfile& profile = default_persona().ssh);
    ~SshDecoy(); // stop()

    SshDecoy(const SshDecoy&) = delete;
    SshDecoy& operator=(const SshDecoy&) = delete;

    // Takes the accepted connection `fd` (its owner from now on, closing it in every case).
    void adopt(int fd, std::string src_ip, int port);
    // Ends every open session (each still recorded) and joins the workers. Idempotent.
    void stop();

private:
    struct Impl;
    explicit SshDecoy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

} // namespace vantrel::decoys

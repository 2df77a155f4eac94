#pragma once

#include "core/event_log.h"
#include "decoys/conversation.h"
#include "decoys/personas/persona.h"
#include "decoys/shell_service.h"
#include "decoys/source_caps.h"
#include "platform/sockets.h"

#include <chrono>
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
inline constexpr std::chrono::milliseconds KEY_EXCHANGE_TIME_LIMIT{10'000};

// The SSH decoy on libssh's server: a real key exchange with host keys kept in `key_dir`,
// every login attempt recorded and denied, no channel ever opened. With a shell service, a
// password its rule accepts (and a place under its caps) succeeds instead: one session
// channel is opened, and a shell (with or without a pty) or one `exec` command runs in the
// emulated shell. Connections are accepted
// elsewhere and handed over by descriptor; a few worker threads, each polling all of its
// sessions at once (ssh_event), drive them. Each connection ends as one EventRecord given to
// `sink`.
//
// Sessions and key exchanges under way are capped per source and in all (`caps`); a key
// exchange not done within KEY_EXCHANGE_TIME_LIMIT ends its session. The accepting side asks
// reserve() first and serves a connection it refuses the banner-mode way.
class SshDecoy {
public:
    using Sink = std::function<void(EventRecord)>;

    // Loads the host keys from `key_dir`, or makes them there once (owner-only, each file
    // appearing whole or not at all). A key file that exists but cannot be used is left as it
    // is: one line on stderr, and a key for this run only. nullptr, with `error`, when libssh
    // cannot make a server at all.
    // The version and algorithm lists are `profile`'s, less what libssh does not implement.
    static std::unique_ptr<SshDecoy> create(const std::filesystem::path& key_dir, ConversationLimits limits,
                                            DecoyCaps caps, Sink sink, std::string& error, int threads = 2,
                                            const SshProfile& profile = default_persona().ssh,
                                            std::shared_ptr<ShellService> shell = nullptr);
    ~SshDecoy(); // stop()

    SshDecoy(const SshDecoy&) = delete;
    SshDecoy& operator=(const SshDecoy&) = delete;

    // A place for a session and its key exchange from `src_ip`; false when a cap is reached.
    bool reserve(const std::string& src_ip);
    // Takes the accepted connection `fd` (its owner from now on, closing it in every case;
    // INVALID_NATIVE_SOCKET for one that was lost) with the place reserve() gave it.
    void adopt(platform::NativeSocket fd, std::string src_ip, int port);
    // Sessions and key exchanges under way now.
    std::size_t sessions() const;
    std::size_t key_exchanges() const;
    // Ends every open session (each still recorded) and joins the workers. Idempotent.
    void stop();

private:
    struct Impl;
    explicit SshDecoy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

} // namespace vantrel::decoys

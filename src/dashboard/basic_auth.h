#pragma once

#include "core/settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::dashboard {

// Base64 as the Basic credential is read: characters outside the standard alphabet are
// skipped, and the "=" that completes the last group of four is required. Gives nullopt
// when the data characters do not close a whole group.
std::optional<std::string> decode_basic_base64(std::string_view text);

// Strict Base64 (no stray characters, padding required); for the stored PBKDF2 hash.
std::optional<std::string> decode_base64_strict(std::string_view text);

// A stored password of the form pbkdf2_sha256$<iterations>$<salt>$<base64 hash>.
struct Pbkdf2Password {
    unsigned iterations = 0;
    std::string salt;
    std::string hash; // raw bytes; the derived key has this length
};
std::optional<Pbkdf2Password> parse_pbkdf2_password(std::string_view stored);

// True when `offered` matches `stored`: by PBKDF2-SHA256 when `stored` has the hashed form,
// else as the plain password. Takes the same time whatever the bytes of `offered`.
bool password_matches(std::string_view offered, std::string_view stored);

// The login test of one request. `authorization` is the first Authorization header's
// value (nullopt when the request has none); `settings` is read anew by the caller per
// request. An absent or empty web_pass refuses every login.
bool authenticate(const std::optional<std::string>& authorization, const Settings& settings);

// The same test where it needs no PBKDF2 run: a stored plain password, a header that cannot
// log in whatever the password, or a credential this process has already admitted under the
// same stored password. nullopt when only the slow hash can tell.
std::optional<bool> authenticate_without_hash(const std::optional<std::string>& authorization,
                                              const Settings& settings);

// True only for a credential that this process has already admitted under the current
// stored password; never runs a password check of its own.
bool previously_admitted(const std::optional<std::string>& authorization, const Settings& settings);

} // namespace vantrel::dashboard

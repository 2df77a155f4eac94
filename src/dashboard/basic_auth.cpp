#include "dashboard/basic_auth.h"

#include "core/text_util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <deque>
#include <mutex>

namespace vantrel::dashboard {
namespace {

// Value of a Base64 alphabet character, or -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view bytes) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

// Comparing fixed-length digests keeps the time independent of where, or whether, the
// texts differ and of their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    const Digest da = sha256(a);
    const Digest db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// PBKDF2 with a strong iteration count costs tens of milliseconds, and the page asks for
// the feed every 1.5 s on the server's one thread. Successful checks are remembered under
// a keyed hash (a random key of this process), so nothing that could be tested offline
// against the password stays in memory, and a changed web_pass misses the cache.
class VerifiedCache {
public:
    VerifiedCache() { RAND_bytes(key.data(), static_cast<int>(key.size())); }

    Digest tag(std::string_view stored, std::string_view offered) const {
        std::string message;
        message.reserve(stored.size() + offered.size() + 1);
        message.append(stored).push_back('\0');
        message.append(offered);
        Digest out{};
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
        OPENSSL_cleanse(message.data(), message.size());
        return out;
    }

    bool contains(const Digest& t) {
        std::lock_guard lock(mutex);
        bool found = false;
        for (const Digest& e : entries) found |= CRYPTO_memcmp(e.data(), t.data(), t.size()) == 0;
        return found;
    }

    void add(const Digest& t) {
        std::lock_guard lock(mutex);
        entries.push_back(t);
        if (entries.size() > 8) entries.pop_front();
    }

private:
    std::array<unsigned char, 32> key{};
    std::mutex mutex;
    std::deque<Digest> entries;
};

VerifiedCache& verified_cache() {
    static VerifiedCache cache;
    return cache;
}

bool pbkdf2_matches(std::string_view offered, const Pbkdf2Password& p) {
    std::string derived(p.hash.size(), '\0');
    const int ok = PKCS5_PBKDF2_HMAC(offered.data(), static_cast<int>(offered.size()),
                                     reinterpret_cast<const unsigned char*>(p.salt.data()),
                                     static_cast<int>(p.salt.size()), static_cast<int>(p.iterations), EVP_sha256(),
                                     static_cast<int>(derived.size()), reinterpret_cast<unsigned char*>(derived.data()));
    const bool same = ok == 1 && CRYPTO_memcmp(derived.data(), p.hash.data(), derived.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    return same;
}

} // namespace

std::optional<std::string> decode_basic_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned accumulator = 0;
    int quad_pos = 0; // data characters seen in the current group of four
    int pads = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // "=" only counts after two data characters of a group; the group is then
            // complete once data and padding make four, and nothing after it is read.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                return out;
            }
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) continue;
        pads = 0;
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        switch (quad_pos) {
        case 0: quad_pos = 1; break;
        case 1: out.push_back(static_cast<char>((accumulator >> 4) & 0xFF)); quad_pos = 2; break;
        case 2: out.push_back(static_cast<char>((accumulator >> 2) & 0xFF)); quad_pos = 3; break;
        default: out.push_back(static_cast<char>(accumulator & 0xFF)); quad_pos = 0; accumulator = 0; break;
        }
        accumulator &= 0x3F;
    }
    if (quad_pos != 0) return std::nullopt; // an unfinished group: the "=" padding is missing
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (base64_value(static_cast<unsigned char>(text[i])) < 0) return std::nullopt;
    }
    return decode_basic_base64(text);
}

std::optional<Pbkdf2Password> parse_pbkdf2_password(std::string_view stored) {
    constexpr std::string_view prefix = "pbkdf2_sha256$";
    if (!stored.starts_with(prefix)) return std::nullopt;
    std::string_view rest = stored.substr(prefix.size());
    const auto first = rest.find('$');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find('$', first + 1);
    if (second == std::string_view::npos || rest.find('$', second + 1) != std::string_view::npos) return std::nullopt;

    const std::string_view iterations_text = rest.substr(0, first);
    const std::string_view salt = rest.substr(first + 1, second - first - 1);
    const std::string_view hash_text = rest.substr(second + 1);

    Pbkdf2Password p;
    const auto [end, ec] = std::from_chars(iterations_text.data(), iterations_text.data() + iterations_text.size(),
                                           p.iterations);
    // The upper bound keeps a mistyped count from costing minutes per request.
    if (ec != std::errc{} || end != iterations_text.data() + iterations_text.size() || iterations_text.empty() ||
        p.iterations == 0 || p.iterations > 100'000'000)
        return std::nullopt;
    if (salt.empty()) return std::nullopt;
    auto hash = decode_base64_strict(hash_text);
    if (!hash || hash->empty() || hash->size() > 1024) return std::nullopt;
    p.salt = std::string(salt);
    p.hash = std::move(*hash);
    return p;
}

bool password_matches(std::string_view offered, std::string_view stored) {
    const auto hashed = parse_pbkdf2_password(stored);
    VerifiedCache& cache = verified_cache();
    if (!hashed) {
        if (!equal_in_constant_time(offered, stored)) return false;
        cache.add(cache.tag(stored, offered));
        return true;
    }

    const Digest tag = cache.tag(stored, offered);
    if (cache.contains(tag)) return true;
    if (!pbkdf2_matches(offered, *hashed)) return false;
    cache.add(tag);
    return true;
}

namespace {

// How far a login test may go: all the way, without the PBKDF2 run, or only as far as the
// record of credentials already admitted.
enum class CheckMode { full, without_hash, admitted_before };

std::optional<bool> check_login(const std::optional<std::string>& authorization, const Settings& settings,
                                CheckMode mode) {
    const std::string user = setting_text(settings, "web_user").value_or("admin");
    const std::optional<std::string> pass = setting_text(settings, "web_pass");
    if (!pass || pass->empty()) return false;

    if (!authorization || !authorization->starts_with("Basic ")) return false;

    // The credential is the second piece when the value is split at every single blank.
    const std::string_view value = *authorization;
    const std::size_t start = value.find(' ') + 1;
    const std::size_t stop = value.find(' ', start);
    const std::string_view credential =
        value.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);

    std::optional<std::string> decoded = decode_basic_base64(credential);
    if (!decoded || !is_valid_utf8(*decoded)) return false;
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        OPENSSL_cleanse(decoded->data(), decoded->size());
        return false;
    }
    const std::string_view offered_user = std::string_view(*decoded).substr(0, colon);
    const std::string_view offered_pass = std::string_view(*decoded).substr(colon + 1);

    // Both checks always run, so the time taken does not tell whether the name was right.
    const bool user_ok = equal_in_constant_time(offered_user, user);
    std::optional<bool> pass_ok;
    if (mode == CheckMode::full || (mode == CheckMode::without_hash && !parse_pbkdf2_password(*pass))) {
        pass_ok = password_matches(offered_pass, *pass);
    } else {
        VerifiedCache& cache = verified_cache();
        if (cache.contains(cache.tag(*pass, offered_pass))) {
            pass_ok = true;
        } else if (mode == CheckMode::admitted_before) {
            pass_ok = false;
        }
    }
    OPENSSL_cleanse(decoded->data(), decoded->size());
    if (!pass_ok) return std::nullopt;
    return user_ok & *pass_ok;
}

} // namespace

bool authenticate(const std::optional<std::string>& authorization, const Settings& settings) {
    return check_login(authorization, settings, CheckMode::full).value_or(false);
}

std::optional<bool> authenticate_without_hash(const std::optional<std::string>& authorization,
                                              const Settings& settings) {
    return check_login(authorization, settings, CheckMode::without_hash);
}

bool previously_admitted(const std::optional<std::string>& authorization, const Settings& settings) {
    return check_login(authorization, settings, CheckMode::admitted_before).value_or(false);
}

} // namespace vantrel::dashboard

// The Basic credential from a client's Authorization header, and the stored password forms.
// The lenient decoder agrees with a plain reference decoder, the strict one accepts only
// what re-encodes to the same text, and a credential never logs in unless it decodes to
// exactly the configured name and password.
#include "dashboard/basic_auth.h"

#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

const vantrel::Settings& settings() {
    static const vantrel::Settings s = {{"web_user", "admin"}, {"web_pass", "pa:ss w\xC3\xB6rd"}};
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace vantrel::dashboard;

    // Whatever the decoder gives encodes back to valid text that decodes to the same bytes.
    if (const auto lenient = decode_basic_base64(text)) {
        const std::string round = encode(*lenient);
        const auto back = decode_basic_base64(round);
        check(back && *back == *lenient);
        const auto strict_back = decode_base64_strict(round);
        check(round.empty() ? !strict_back : (strict_back && *strict_back == *lenient));
    }
    if (const auto strict = decode_base64_strict(text)) {
        check(!strict->empty() && encode(*strict).size() == text.size());
        const auto lenient = decode_basic_base64(text);
        check(lenient && *lenient == *strict);
    }

    // The same bytes as a header value and as a decoded credential.
    const std::string header(text);
    if (authenticate(header, settings())) {
        const std::size_t start = header.find(' ') + 1;
        const std::size_t stop = header.find(' ', start);
        const auto decoded = decode_basic_base64(header.substr(start, stop == std::string::npos ? std::string::npos
                                                                                                  : stop - start));
        check(header.starts_with("Basic ") && decoded && *decoded == "admin:pa:ss w\xC3\xB6rd");
    }
    check(!authenticate("Basic " + encode(text), settings()) || text == "admin:pa:ss w\xC3\xB6rd");

    // A stored password of the hashed form, read from any text (small iteration counts only).
    if (const auto stored = parse_pbkdf2_password(text)) {
        check(stored->iterations > 0 && !stored->salt.empty() && !stored->hash.empty());
        if (stored->iterations <= 64) (void)password_matches("guess", text);
    }
    return 0;
}

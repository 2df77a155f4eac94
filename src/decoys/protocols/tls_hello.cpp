/*
 * Reassembles a TLS ClientHello from the first handshake records of a stream and reduces it to its
 * server name and a JA3 text. Record bodies are concatenated until the 4-byte handshake header's
 * announced length is covered. A partial record leaves need_more, and broken framing gives
 * not_tls. A bounds-checked Cursor then walks the hello's fixed fields and extensions, and
 * append_values turns each list into dash-joined decimals without GREASE values.
 */
#include "decoys/protocols/tls_hello.h"

#include "decoys/protocols/common.h"

namespace vantrel::decoys {

namespace {

constexpr std::size_t HELLO_LIMIT = 64 * 1024;

bool is_grease(std::uint16_t value) {
    // A GREASE value has both bytes equal and each byte's low nibble 0xA: 0x1a1a and 0xfafa
    // qualify, 0x1a2a does not.
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}

// Appends the 16-bit values of `list` (without GREASE) to `out`, joined by '-'.
void append_values(std::string& out, std::string_view list) {
    bool first = true;
    // Pairs are read while two bytes remain, so an odd trailing byte is ignored. The dash is
    // written only before a kept value, so a leading GREASE entry leaves no stray separator.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        const std::uint16_t value = read_be16(list, i);
        if (is_grease(value))
            continue;
        if (!first)
            out += '-';
        out += std::to_string(value);
        first = false;
    }
}

// A cursor over the hello body that refuses to run past its end.
struct Cursor {
    std::string_view data;
    std::size_t at = 0;
    bool ok = true;

    // Once a read runs past the end, ok stays false and every later take, u8 or u16 returns empty
    // or zero, so a chain of reads can be checked once afterwards.
    std::string_view take(std::size_t n) {
        if (!ok || n > data.size() - at) {
            ok = false;
            return {};
        }
        const auto part = data.substr(at, n);
        at += n;
        return part;
    }
    std::size_t u8() {
        const auto b = take(1);
        return ok ? static_cast<unsigned char>(b[0]) : 0;
    }
    std::size_t u16() {
        const auto b = take(2);
        return ok ? read_be16(b, 0) : 0;
    }
};

} // namespace

ClientHello parse_client_hello(std::string_view stream) {
    ClientHello hello;
    // Gather handshake bytes out of consecutive handshake records.
    std::string handshake;
    std::size_t at = 0;
    while (true) {
        if (stream.size() - at < 5) {
            // With fewer than five bytes no record header can be read. Only a first byte other
            // than the handshake record type decides not_tls early; otherwise the status stays
            // need_more.
            if (at == 0 && !stream.empty() && stream[0] != 0x16)
                hello.status = ClientHello::not_tls;
            return hello;
        }
        if (stream[at] != 0x16 || stream[at + 1] != 0x03) {
            hello.status = ClientHello::not_tls;
            return hello;
        }
        const std::size_t size = read_be16(stream, at + 3);
        if (size == 0 || size > 18 * 1024) {
            hello.status = ClientHello::not_tls;
            return hello;
        }
        // The record is not all here yet: the default need_more status tells the caller to retry
        // with more bytes.
        if (stream.size() - at - 5 < size)
            return hello;
        handshake.append(stream.substr(at + 5, size));
        at += 5 + size;
        if (handshake.size() >= 4) {
            if (handshake[0] != 0x01) {
                hello.status = ClientHello::not_tls;
                return hello;
            }
            // This is the 24-bit handshake length after type byte 1. For example, 00 01 fc gives
            // 508, so gathering continues until 512 handshake bytes are present, possibly across
            // several records.
            const std::size_t body = (std::size_t(static_cast<unsigned char>(handshake[1])) << 16) |
                                     (std::size_t(static_cast<unsigned char>(handshake[2])) << 8) |
                                     static_cast<unsigned char>(handshake[3]);
            if (body > HELLO_LIMIT) {
                hello.status = ClientHello::not_tls;
                return hello;
            }
            if (handshake.size() >= 4 + body) {
                handshake = handshake.substr(4, body);
                break;
            }
        }
    }

    Cursor c{handshake};
    const std::size_t version = c.u16();
    c.take(32); // random
    c.take(c.u8()); // session id
    const std::string_view ciphers = c.take(c.u16());
    c.take(c.u8()); // compression methods
    std::string extensions, groups, formats;
    // Extensions are read only when bytes remain after the compression methods. A cut-short
    // extension block clears c.ok and makes the whole hello not_tls, while a malformed entry
    // inside it only ends the extension list.
    if (c.ok && c.at < handshake.size()) {
        Cursor ext{c.take(c.u16())};
        bool first = true;
        while (c.ok && ext.ok && ext.at < ext.data.size()) {
            const std::uint16_t type = static_cast<std::uint16_t>(ext.u16());
            const std::string_view data = ext.take(ext.u16());
            if (!ext.ok)
                break;
            if (!is_grease(type)) {
                if (!first)
                    extensions += '-';
                extensions += std::to_string(type);
                first = false;
            }
            // Only the first server_name extension is used, and only when its first entry is a
            // host name (type 0).
            if (type == 0 && hello.sni.empty()) {
                // server name list: length, then (type 0, length, name)
                Cursor names{data};
                names.u16();
                if (names.u8() == 0) {
                    const auto name = names.take(names.u16());
                    if (names.ok)
                        hello.sni = clean_text(name);
                }
            } else if (type == 10 && data.size() >= 2) {
                append_values(groups, data.substr(2, std::min<std::size_t>(read_be16(data, 0), data.size() - 2)));
            } else if (type == 11 && !data.empty()) {
                const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(data[0]), data.size() - 1);
                for (std::size_t i = 0; i < count; ++i) {
                    if (i)
                        formats += '-';
                    formats += std::to_string(static_cast<unsigned char>(data[1 + i]));
                }
            }
        }
    }
    if (!c.ok) {
        hello.status = ClientHello::not_tls;
        return hello;
    }
    std::string cipher_list;
    append_values(cipher_list, ciphers);
    // For example, version 0x0303 with cipher bytes 13 01 13 02 gives a text starting
    // "771,4865-4866,". Empty lists leave adjacent commas.
    hello.ja3 = std::to_string(version) + "," + cipher_list + "," + extensions + "," + groups + "," + formats;
    hello.status = ClientHello::complete;
    return hello;
}

} // namespace vantrel::decoys

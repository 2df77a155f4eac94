#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::decoys {

// The first flight of a TLS client, read from the start of the stream: the ClientHello
// (possibly spread over several handshake records), its server name and its JA3 text
// "version,ciphers,extensions,groups,point formats" with GREASE values left out.
struct ClientHello {
    enum Status { complete, need_more, not_tls } status = need_more;
    std::string sni;
    std::string ja3;
};

ClientHello parse_client_hello(std::string_view stream);

} // namespace vantrel::decoys

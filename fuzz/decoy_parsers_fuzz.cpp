// The decoys' packet parsers on raw bytes: TLS ClientHello (JA3), MySQL and MSSQL logins,
// the RDP connection request, MongoDB messages and RESP. None reads past its input, and
// whatever they give back is valid text.
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/mysql.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/tls_hello.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {
void check(bool ok) {
    if (!ok)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // A copy of exactly the input, so ASan sees any read past its end.
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    using namespace vantrel::decoys;
    switch (data[0] % 6) {
    case 0: {
        const auto hello = parse_client_hello(input);
        if (hello.status == ClientHello::complete) {
            (void)nlohmann::json(hello.sni).dump();
            check(hello.ja3.find_first_not_of("0123456789,-") == std::string::npos);
        }
        break;
    }
    case 1:
        (void)parse_mysql_login(input);
        break;
    case 2:
        if (const auto login = parse_mssql_login(input))
            (void)nlohmann::json(login->user + login->password + login->app).dump();
        break;
    case 3:
        (void)parse_rdp_request(input);
        break;
    case 4:
        (void)parse_mongo_message(input);
        break;
    case 5: {
        const auto command = parse_resp(input);
        check(command.status != RespCommand::complete || (command.used > 0 && command.used <= input.size()));
        break;
    }
    }
    return 0;
}

// SMB as it reaches port 445, on raw bytes: NetBIOS framing, SMB1 and SMB2 headers, the
// negotiations, SPNEGO around NTLMSSP and the AUTHENTICATE message, then the whole
// conversation of each server identity fed in pieces. Nothing reads past its input; what
// reaches a record is valid text.
#include "decoys/protocols/smb/smb_conversation.h"
#include "decoys/protocols/smb/smb_parse.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {
using vantrel::fuzz::check;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // A copy of exactly the input, so ASan sees any read past its end.
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    using namespace vantrel::decoys::smb;
    switch (data[0] % 5) {
    case 0: {
        const auto frame = parse_netbios_frame(input);
        check(frame.status != NetbiosFrame::complete || frame.used == frame.payload.size() + 4);
        check(frame.used <= input.size());
        break;
    }
    case 1:
        if (const auto m = parse_smb1(input)) {
            for (const auto& d : parse_smb1_dialects(m->data))
                check(d.size() < input.size());
        }
        break;
    case 2:
        if (const auto m = parse_smb2(input)) {
            check(m->whole.size() <= input.size());
            (void)parse_smb2_negotiate(*m);
            if (const auto token = smb2_session_setup_token(*m))
                (void)find_ntlmssp(*token);
        }
        break;
    case 3:
        if (const auto token = find_ntlmssp(input)) {
            (void)parse_ntlm_negotiate(token->message);
            if (const auto auth = parse_ntlm_authenticate(token->message)) {
                const std::string line = netntlm_line(*auth, "12345678");
                (void)nlohmann::json(line).dump();
                (void)nlohmann::json(auth->user + auth->domain + auth->workstation).dump();
            }
        }
        break;
    case 4: {
        const SmbServerIdentity* ids[] = {&samba_ubuntu_20_04(), &samba_debian_12(), &windows_server_2019()};
        auto conversation = make_smb_conversation(*ids[data[1] % 3]);
        (void)vantrel::fuzz::feed_in_pieces(*conversation, input, data[1] / 3 + 1, 509);
        vantrel::fuzz::check_record(conversation->record, 445);
        break;
    }
    }
    return 0;
}

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::decoys {

// One RESP command: an array of bulk strings, or an inline line of words.
struct RespCommand {
    enum Status { complete, need_more, malformed } status = need_more;
    std::vector<std::string> args;
    std::size_t used = 0; // bytes of the input the command took
};

RespCommand parse_resp(std::string_view input);

} // namespace vantrel::decoys

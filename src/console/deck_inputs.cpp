#include "console/deck_inputs.h"

#include "core/text_util.h"

#include <QRegularExpression>
#include <QString>

namespace vantrel::console {

PortFieldResult parse_port_field(std::string_view utf8)
{
    const std::string text = trim_unicode(utf8);
    if (text.empty())
        return PortRejected{PORT_NOT_A_NUMBER};
    for (char c : text) {
        if (c < '0' || c > '9')
            return PortRejected{PORT_NOT_A_NUMBER};
    }
    // Leading zeros are allowed; past them, anything longer than five digits is out of range
    // (and would overflow an int long before it got there).
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view digits = first == std::string::npos ? std::string_view{} : std::string_view(text).substr(first);
    if (digits.size() > 5)
        return PortRejected{PORT_OUT_OF_RANGE};
    int port = 0;
    for (char c : digits)
        port = port * 10 + (c - '0');
    if (port < 1 || port > 65535)
        return PortRejected{PORT_OUT_OF_RANGE};
    return port;
}

bool is_valid_block_address(std::string_view utf8)
{
    // The operator's pattern, with \d limited to ASCII digits. The input is trimmed, so "$" cannot
    // match before a final line feed.
    static const QRegularExpression pattern(QStringLiteral(R"(^((25[0-5]|(2[0-4]|1[0-9]|[1-9]|)[0-9])\.?\b){4}$)"));
    return pattern.match(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))).hasMatch();
}

bool is_acceptable_webhook(std::string_view utf8)
{
    return utf8.empty() || utf8.starts_with("http://") || utf8.starts_with("https://");
}

} // namespace vantrel::console

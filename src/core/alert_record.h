#pragma once

#include <string>

namespace vantrel {

// One alert: nine texts, in the order of the feed's keys and the console's columns.
struct AlertRecord {
    std::string timestamp;
    std::string severity;
    std::string threat_type;
    std::string src_ip;
    std::string target_port;
    std::string location_text; // city line "\n" ISP line
    std::string fw_status;     // "[AUTO-BLOCKED]" or "[NOT BLOCKED]"
    std::string recommendation;
    std::string payload;
    // The source's autonomous system as "AS<number>" when the offline database knows it.
    std::string network;
    // The shell session's recording its event names ("sessions/<name>.cast"), "" when none;
    // not one of the nine texts.
    std::string session_log;

    bool operator==(const AlertRecord&) const = default;
};

} // namespace vantrel

#include "platform/platform.h"

#include "core/powershell_scripts.h"
#include "platform/platform_internal.h"

#include <algorithm>
#include <mutex>

namespace vantrel::platform {

namespace {

std::mutex identity_lock;
std::string identity;

bool is_instance_name(std::string_view name) {
    const auto names = stop_instances_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

void detail::store_app_identity(std::string id) {
    std::lock_guard lock(identity_lock);
    identity = std::move(id);
}

std::string app_identity() {
    std::lock_guard lock(identity_lock);
    return identity;
}

std::optional<std::string> relaunch_platform_plugin(std::string_view value) {
    const std::string_view name = value.substr(0, value.find(':'));
    for (const char* allowed : {"offscreen", "minimal", "xcb", "wayland"}) {
        if (name == allowed) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::vector<std::string> split_parameters(std::string_view parameters) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= parameters.size()) {
        const auto blank = parameters.find(' ', start);
        const auto end = blank == std::string_view::npos ? parameters.size() : blank;
        if (end > start) {
            parts.emplace_back(parameters.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string firewall_table_script() {
    return "add table inet honeypot_vantrel\n"
           "add set inet honeypot_vantrel blocked_v4 { type ipv4_addr; flags timeout; }\n"
           "add set inet honeypot_vantrel blocked_v6 { type ipv6_addr; flags timeout; }\n"
           "add set inet honeypot_vantrel decoy_ports { type inet_service; }\n"
           "add chain inet honeypot_vantrel input { type filter hook input priority -10; policy accept; }\n"
           "flush chain inet honeypot_vantrel input\n"
           "add rule inet honeypot_vantrel input ip saddr @blocked_v4 drop\n"
           "add rule inet honeypot_vantrel input ip6 saddr @blocked_v6 drop\n"
           "add rule inet honeypot_vantrel input tcp dport @decoy_ports accept\n";
}

bool is_instance_process(std::string_view exe_name, std::string_view comm, std::string_view argv0_name) {
    if (!exe_name.empty()) {
        return is_instance_name(exe_name);
    }
    // Without the executable only the short name and argv[0] are left. A short name
    // below the kernel's cut is whole and decides alone; one of full length may be the
    // cut of a longer, unrelated name, so argv[0] must name one of ours and begin with it.
    if (comm.size() < detail::COMM_MAX) {
        return is_instance_name(comm);
    }
    return is_instance_name(argv0_name) && argv0_name.substr(0, comm.size()) == comm;
}

} // namespace vantrel::platform

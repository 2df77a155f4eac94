// Restores 100,000 kept blocks (the block list file read, every address put back into
// nftables) the way start-up does, with the real nft inside a network namespace of its
// own, and prints the time against the 10 s target. The reference, measured in the same
// run, is what a process per address costs: 1,000 single "nft add element" calls,
// scaled to 100,000.
#include "alerts/source_blocker.h"
#include "core/app_files.h"
#include "core/block_list.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace std::chrono;

namespace {

constexpr int ADDRESSES = 100000;
constexpr int REFERENCE_ADDRESSES = 1000;
constexpr double TARGET_SECONDS = 10.0;

std::string address(int i, int first = 10) {
    return std::to_string(first) + "." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
}

int inner() {
    if (std::system("ip link set lo up") != 0) {
        std::printf("block restore: cannot bring loopback up\n");
        return 1;
    }
    vantrel::test::TempAppDir app("vantrel-bench-restore-");
    const auto now = system_clock::now();
    std::vector<vantrel::BlockEntry> entries;
    entries.reserve(ADDRESSES);
    for (int i = 0; i < ADDRESSES; ++i) {
        std::optional<vantrel::TimePoint> expires;
        if (i % 4 == 0) expires = now + hours(1); // a quarter with their own timeout
        entries.push_back({address(i), floor<seconds>(now), expires, "SSH Brute-Force", "22"});
    }
    if (!vantrel::write_block_list(vantrel::BLOCK_LIST_FILE(), entries).ok) {
        std::printf("block restore: cannot write the block list\n");
        return 1;
    }

    // Reference: a process per address, on a table of its own set up first.
    vantrel::platform::forget_firewall_table();
    if (!vantrel::platform::block_source("192.0.2.1").ok) {
        std::printf("block restore: nft does not work here\n");
        return 1;
    }
    const auto ref_start = steady_clock::now();
    for (int i = 0; i < REFERENCE_ADDRESSES; ++i) vantrel::platform::block_source(address(i, 11));
    const double ref_seconds =
        duration<double>(steady_clock::now() - ref_start).count() * (double(ADDRESSES) / REFERENCE_ADDRESSES);
    std::system("nft flush ruleset");
    vantrel::platform::forget_firewall_table();

    const auto start = steady_clock::now();
    vantrel::SourceBlocker blocker;
    const auto restored = blocker.restore();
    const double seconds = duration<double>(steady_clock::now() - start).count();
    if (!restored.ok()) {
        std::printf("block restore: failed: %s\n", restored.error.c_str());
        return 1;
    }
    // Spot checks: the first, the last and a timed one are in the set.
    for (int i : {0, ADDRESSES / 2 + 1, ADDRESSES - 1}) {
        const std::string cmd = "nft get element inet honeypot_vantrel blocked_v4 '{ " + address(i) + " }' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("block restore: %s missing after the restore\n", address(i).c_str());
            return 1;
        }
    }
    std::printf("block restore: %zu addresses from the block list into nftables in %.2f s (target < %.1f s): %s\n",
                *restored.value, seconds, TARGET_SECONDS, seconds < TARGET_SECONDS ? "PASS" : "FAIL");
    std::printf("block restore: reference, a process per address: %.1f s for %d (from %d measured); "
                "batched restore takes %.3f of it\n",
                ref_seconds, ADDRESSES, REFERENCE_ADDRESSES, seconds / ref_seconds);
    return seconds < TARGET_SECONDS ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inner") == 0) return inner();
    if (::geteuid() != 0 || std::system("command -v nft >/dev/null && command -v unshare >/dev/null") != 0) {
        std::printf("block restore: skipped (needs root, nft and unshare for a network namespace of its own)\n");
        return 0;
    }
    const std::string self = vantrel::platform::executable_path().string();
    const std::string cmd = "unshare --net '" + self + "' --inner";
    const int rc = std::system(cmd.c_str());
    return rc == 0 ? 0 : 1;
}

/*
 * Runs the block list verbs from the command line against a SourceBlocker, then returns.
 * has_block_command only tests whether any verb is present. run_block_command insists on exactly
 * one verb, acts on it, and maps the outcome to exit code 0 (done), 1 (the blocker failed) or 2
 * (usage). print_list turns the blocker's entries into a left-aligned table.
 * restore_blocks_at_start uses a blocker of its own and only reports a failure on stderr.
 */
#include "app/block_commands.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

namespace vantrel::app {

namespace {

constexpr const char* LIST = "--list-blocks";
constexpr const char* UNBLOCK = "--unblock";
constexpr const char* UNBLOCK_ALL = "--unblock-all";
constexpr const char* USAGE = "HoneypotVantrel --list-blocks | --unblock ADDRESS | --unblock-all";

bool is_verb(const std::string& arg) { return arg == LIST || arg == UNBLOCK || arg == UNBLOCK_ALL; }

void print_list(const std::vector<BlockEntry>& entries, std::ostream& out) {
    if (entries.empty()) {
        out << "No addresses are blocked.\n";
        return;
    }
    // The address column starts at the header's 7 characters and grows to the longest address,
    // plus two spaces of gap; for example, "2001:db8::1" (11) gives a column of 13.
    std::size_t width = std::string("ADDRESS").size();
    for (const auto& e : entries) width = std::max(width, e.address.size());
    const auto row = [&](const std::string& address, const std::string& first, const std::string& expires,
                         const std::string& port, const std::string& reason) {
        out << std::left << std::setw(static_cast<int>(width + 2)) << address << std::setw(22) << first
            << std::setw(22) << expires << std::setw(7) << port << reason << "\n";
    };
    row("ADDRESS", "FIRST BLOCKED (UTC)", "EXPIRES (UTC)", "PORT", "REASON");
    for (const auto& e : entries)
        row(e.address, utc_text(e.first_blocked), e.expires ? utc_text(*e.expires) : "permanent", e.port, e.reason);
    out << entries.size() << (entries.size() == 1 ? " address" : " addresses") << " blocked.\n";
}

} // namespace

bool has_block_command(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), is_verb);
}

int run_block_command(const std::vector<std::string>& args, SourceBlocker& blocker, std::ostream& out,
                      std::ostream& err) {
    // Every verb's position is collected, not just the first, so that two different verbs or a
    // repeated verb give exit code 2 rather than running one of them.
    std::vector<std::size_t> verbs;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (is_verb(args[i])) verbs.push_back(i);
    if (verbs.size() != 1) {
        err << "HoneypotVantrel: use one of " << USAGE << "\n";
        return 2;
    }
    const std::string& verb = args[verbs.front()];

    if (verb == LIST) {
        auto entries = blocker.list();
        if (!entries) {
            err << "HoneypotVantrel: cannot list the blocks: " << entries.error << "\n";
            return 1;
        }
        print_list(*entries.value, out);
        return 0;
    }

    if (verb == UNBLOCK_ALL) {
        auto removed = blocker.unblock_all();
        if (!removed) {
            err << "HoneypotVantrel: cannot unblock: " << removed.error << "\n";
            return 1;
        }
        out << "Unblocked " << *removed.value << (*removed.value == 1 ? " address" : " addresses")
            << "; every firewall block of the honeypot is lifted.\n";
        return 0;
    }

    // Only --unblock reaches this point, and its address must be the argument right after it.
    const std::size_t at = verbs.front() + 1;
    // An empty next argument, or one starting with "-", counts as a missing address and is not
    // parsed.
    if (at >= args.size() || args[at].empty() || args[at].starts_with("-")) {
        err << "HoneypotVantrel: --unblock needs an address: HoneypotVantrel --unblock ADDRESS\n";
        return 2;
    }
    const std::string& text = args[at];
    // From here on, messages show the parsed address rather than the raw text.
    const auto address = block_address_of(text);
    if (!address) {
        err << "HoneypotVantrel: \"" << text << "\" is not an IPv4 or IPv6 address\n";
        return 2;
    }
    bool was_listed = false;
    // A success with was_listed still false is also exit code 0: the address was not in the file,
    // but the unblock went through.
    const Status lifted = blocker.unblock(*address, &was_listed);
    if (!lifted) {
        err << "HoneypotVantrel: cannot unblock " << *address << ": " << lifted.error << "\n";
        return 1;
    }
    if (was_listed)
        out << "Unblocked " << *address << ".\n";
    else
        out << *address << " was not in the block list; any firewall block of it is lifted.\n";
    return 0;
}

void restore_blocks_at_start() {
    SourceBlocker blocker;
    const auto restored = blocker.restore();
    if (!restored)
        std::fprintf(stderr, "HoneypotVantrel: blocks from the block list were not restored: %s\n",
                     restored.error.c_str());
}

} // namespace vantrel::app

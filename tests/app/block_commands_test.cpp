// The command-line verbs of the block list against a recording firewall.
#include "app/block_commands.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel {
namespace {

// Fixture with a recording firewall. Block, restore and sweep succeed and are not recorded;
// unblock and unblock_all append to `calls` and fail with `fail` as the message when it is
// non-empty. The blocker's clock is `now`.
class BlockCommands : public ::testing::Test {
protected:
    SourceBlocker make() {
        SourceBlocker::Firewall f;
        f.block = [](std::string_view, std::optional<TimePoint>, TimePoint) { return Status::success(); };
        f.unblock = [this](std::string_view a) {
            calls.push_back("unblock " + std::string(a));
            return fail.empty() ? Status::success() : Status::failure(fail);
        };
        f.unblock_all = [this] {
            calls.push_back("unblock_all");
            return fail.empty() ? Status::success() : Status::failure(fail);
        };
        f.restore = [](const std::vector<SourceBlocker::RestoreItem>&, TimePoint) { return Status::success(); };
        f.sweep = [](TimePoint) { return Status::success(); };
        // The clock lambda reads `now` on each call, so a test can move it after make().
        return SourceBlocker([this] { return now; }, f);
    }

    // Clears both streams, so each run's output is checked on its own. It builds a new blocker
    // each time, so state carries between runs only through the block list file.
    int run(std::vector<std::string> args) {
        out.str({});
        err.str({});
        SourceBlocker blocker = make();
        return app::run_block_command(args, blocker, out, err);
    }

    // Three entries: one permanent since 06:00, one expiring at 08:30 and one that expired a
    // minute before `now`.
    void seed() {
        ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(),
                                     {{"203.0.113.7", now - std::chrono::hours(2), std::nullopt, "SSH Brute-Force", "22"},
                                      {"2001:db8::5", now - std::chrono::hours(1), now + std::chrono::minutes(30),
                                       "Decoy Port Probe (9200)", "9200"},
                                      {"198.51.100.1", now - std::chrono::hours(3), now - std::chrono::minutes(1),
                                       "expired", "21"}})
                        .ok);
    }

    test::TempAppDir app;
    // A fixed clock makes the listed times exact; now minus two hours prints as 06:00.
    TimePoint now = *parse_utc_text("2026-12-15T08:00:00Z");
    std::vector<std::string> calls;
    std::string fail;
    std::ostringstream out, err;
};

// A verb counts anywhere among the arguments, but only as a whole word: "--unblocked" is not
// "--unblock".
TEST_F(BlockCommands, RecognisesOnlyItsVerbs) {
    EXPECT_TRUE(app::has_block_command({"--list-blocks"}));
    EXPECT_TRUE(app::has_block_command({"-platform", "offscreen", "--unblock", "1.2.3.4"}));
    EXPECT_FALSE(app::has_block_command({"-platform", "offscreen"}));
    EXPECT_FALSE(app::has_block_command({"--unblocked"}));
}

// The expired entry is left out, so two addresses are listed.
TEST_F(BlockCommands, ListShowsUnexpiredEntries) {
    EXPECT_EQ(run({"--list-blocks"}), 0);
    EXPECT_EQ(out.str(), "No addresses are blocked.\n");
    seed();
    EXPECT_EQ(run({"--list-blocks"}), 0);
    EXPECT_EQ(out.str(),
              "ADDRESS      FIRST BLOCKED (UTC)   EXPIRES (UTC)         PORT   REASON\n"
              "203.0.113.7  2026-12-15T06:00:00Z  permanent             22     SSH Brute-Force\n"
              "2001:db8::5  2026-12-15T07:00:00Z  2026-12-15T08:30:00Z  9200   Decoy Port Probe (9200)\n"
              "2 addresses blocked.\n");
    EXPECT_TRUE(err.str().empty());
    EXPECT_TRUE(calls.empty()) << "listing touches no firewall";
}

// The IPv4-mapped form is reduced to the plain IPv4 address, and an address not in the list still
// reaches the firewall. Afterwards unblock-all reports one address, since only 2001:db8::5 is left
// and the expired entry is not counted.
TEST_F(BlockCommands, UnblockOneOrAll) {
    seed();
    EXPECT_EQ(run({"--unblock", "::ffff:203.0.113.7"}), 0);
    EXPECT_EQ(out.str(), "Unblocked 203.0.113.7.\n");
    EXPECT_EQ(run({"--unblock", "198.51.100.99"}), 0);
    EXPECT_EQ(out.str(), "198.51.100.99 was not in the block list; any firewall block of it is lifted.\n");
    EXPECT_EQ(run({"--unblock-all"}), 0);
    EXPECT_EQ(out.str(), "Unblocked 1 address; every firewall block of the honeypot is lifted.\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"unblock 203.0.113.7", "unblock 198.51.100.99", "unblock_all"}));
    EXPECT_EQ(run({"--list-blocks"}), 0);
    EXPECT_EQ(out.str(), "No addresses are blocked.\n");
}

// Malformed arguments exit with 2 and never reach the firewall. A firewall failure exits with 1
// and leaves the file untouched, and an unreadable file makes listing exit with 1.
TEST_F(BlockCommands, BadInputAndFailuresGetClearErrors) {
    seed();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string error;
    } rows[] = {
        {"no address", {"--unblock"}, 2,
         "HoneypotVantrel: --unblock needs an address: HoneypotVantrel --unblock ADDRESS\n"},
        {"option for an address", {"--unblock", "--list-blocks"}, 2,
         "HoneypotVantrel: use one of HoneypotVantrel --list-blocks | --unblock ADDRESS | --unblock-all\n"},
        {"not an address", {"--unblock", "203.0.113.7; nft flush ruleset"}, 2,
         "HoneypotVantrel: \"203.0.113.7; nft flush ruleset\" is not an IPv4 or IPv6 address\n"},
        {"a range", {"--unblock", "10.0.0.0/8"}, 2, "HoneypotVantrel: \"10.0.0.0/8\" is not an IPv4 or IPv6 address\n"},
        {"two verbs", {"--list-blocks", "--unblock-all"}, 2,
         "HoneypotVantrel: use one of HoneypotVantrel --list-blocks | --unblock ADDRESS | --unblock-all\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run(r.args), r.code) << r.name;
        EXPECT_EQ(err.str(), r.error) << r.name;
        EXPECT_TRUE(out.str().empty()) << r.name;
    }
    EXPECT_TRUE(calls.empty());

    fail = "nft is not installed";
    EXPECT_EQ(run({"--unblock", "203.0.113.7"}), 1);
    EXPECT_EQ(err.str(), "HoneypotVantrel: cannot unblock 203.0.113.7: nft is not installed\n");
    EXPECT_EQ(run({"--unblock-all"}), 1);
    EXPECT_EQ(err.str(), "HoneypotVantrel: cannot unblock: nft is not installed\n");
    // Still three entries, the expired one included.
    EXPECT_EQ(read_block_list(BLOCK_LIST_FILE()).value->entries.size(), 3u) << "nothing removed from the file";

    test::write_file(BLOCK_LIST_FILE(), "garbage");
    EXPECT_EQ(run({"--list-blocks"}), 1);
    // rfind from position 0 tests that the error starts with this prefix.
    EXPECT_EQ(err.str().rfind("HoneypotVantrel: cannot list the blocks: ", 0), 0u) << err.str();
}

} // namespace
} // namespace vantrel

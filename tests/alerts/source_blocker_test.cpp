// The blocker against a recording firewall: the never-block policy, the block list file
// that outlives the process, expiry, and unblocking seen by another blocker (another
// copy of the program).
#include "alerts/source_blocker.h"

#include "alerts/classification.h"
#include "core/metrics.h"
#include "platform/platform.h"

#include "core/app_files.h"
#include "core/settings.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_set>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// One recorded firewall call; the defaulted == lets whole lists of calls be compared at once.
struct Call {
    std::string what;
    std::string address;
    std::optional<TimePoint> expires;
    bool operator==(const Call&) const = default;
};

class SourceBlockerTest : public ::testing::Test {
protected:
    // Each call makes a new blocker sharing the same file and recording, so two of them act as two
    // copies of the program.
    SourceBlocker make() { return SourceBlocker([this] { return now; }, firewall()); }

    SourceBlocker::Firewall firewall() {
        SourceBlocker::Firewall f;
        // The last argument is ignored; a non-empty fail_with makes every block fail with that
        // text.
        f.block = [this](std::string_view a, std::optional<TimePoint> e, TimePoint) {
            calls.push_back({"block", std::string(a), e});
            return fail_with.empty() ? Status::success() : Status::failure(fail_with);
        };
        // The same pattern as block, with unblock_fails_with controlling the failure.
        f.unblock = [this](std::string_view a) {
            calls.push_back({"unblock", std::string(a), std::nullopt});
            return unblock_fails_with.empty() ? Status::success() : Status::failure(unblock_fails_with);
        };
        f.unblock_all = [this] {
            calls.push_back({"unblock_all", {}, std::nullopt});
            return Status::success();
        };
        // Restore records one call per item, in the order given.
        f.restore = [this](const std::vector<SourceBlocker::RestoreItem>& items, TimePoint) {
            for (const auto& i : items) calls.push_back({"restore", i.address, i.expires});
            return Status::success();
        };
        f.sweep = [this](TimePoint) {
            calls.push_back({"sweep", {}, std::nullopt});
            return Status::success();
        };
        return f;
    }

    // The current config is read first, so keys set earlier in the test are kept.
    void set(const char* key, Settings value) {
        Settings s = load_config();
        s[key] = std::move(value);
        ASSERT_TRUE(save_config(s));
    }

    test::TempAppDir app;
    // A fixed start time lets first_blocked and expiries be compared exactly.
    TimePoint now = *parse_utc_text("2026-12-15T08:00:00Z");
    std::vector<Call> calls;
    std::string fail_with;
    std::string unblock_fails_with;
};

TEST_F(SourceBlockerTest, BlocksOnceAndKeepsTheBlockInTheFile) {
    SourceBlocker blocker = make();
    const auto first = blocker.block("203.0.113.7", "SSH Brute-Force", "22");
    EXPECT_EQ(first.outcome, SourceBlocker::Outcome::blocked);
    EXPECT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::already_blocked);
    // The second request never reaches the firewall.
    EXPECT_EQ(calls, (std::vector<Call>{{"block", "203.0.113.7", std::nullopt}}));

    const auto file = read_block_list(BLOCK_LIST_FILE());
    ASSERT_TRUE(file.ok()) << file.error;
    ASSERT_EQ(file.value->entries.size(), 1u);
    const BlockEntry& e = file.value->entries[0];
    EXPECT_EQ(e.address, "203.0.113.7");
    EXPECT_EQ(e.first_blocked, now);
    EXPECT_FALSE(e.expires);
    EXPECT_EQ(e.reason, "SSH Brute-Force");
    EXPECT_EQ(e.port, "22");
#ifndef _WIN32
    // On other systems the file must be readable and writable by its owner only.
    const auto perms = std::filesystem::status(BLOCK_LIST_FILE()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    // A later copy of the program knows the address from the file: no second rule.
    SourceBlocker later = make();
    // The new blocker learns of the address from the file alone, so calls still holds one block.
    EXPECT_EQ(later.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::already_blocked);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SourceBlockerTest, PolicyOutcomesRunNoFirewall) {
    set("never_block", {"198.51.100.0/24"});
    SourceBlocker blocker = make();
    struct Row {
        const char* source;
        SourceBlocker::Outcome outcome;
    } rows[] = {
        {"198.51.100.77", SourceBlocker::Outcome::never_block},
        {"::ffff:198.51.100.78", SourceBlocker::Outcome::never_block},
        {"::1", SourceBlocker::Outcome::exempt},
        {"fe80::2", SourceBlocker::Outcome::exempt},
        {"not-an-address", SourceBlocker::Outcome::not_an_address},
    };
    for (const auto& r : rows) EXPECT_EQ(blocker.block(r.source, "x", "1").outcome, r.outcome) << r.source;
    // None of these outcomes call the firewall or create the file.
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(std::filesystem::exists(BLOCK_LIST_FILE()));

    // The settings are read anew once they change.
    set("never_block", Settings::array());
    // The same blocker sees the emptied list without being rebuilt.
    EXPECT_EQ(blocker.block("198.51.100.77", "x", "1").outcome, SourceBlocker::Outcome::blocked);
}

TEST_F(SourceBlockerTest, FailedBlockIsReportedAndNotKept) {
    fail_with = "nft is not installed";
    SourceBlocker blocker = make();
    const auto r = blocker.block("203.0.113.8", "x", "22");
    EXPECT_EQ(r.outcome, SourceBlocker::Outcome::failed);
    EXPECT_EQ(r.error, "nft is not installed");
    // A failed block writes nothing to the file.
    EXPECT_FALSE(std::filesystem::exists(BLOCK_LIST_FILE()));
    fail_with.clear();
    // The failure was not remembered, so the retry reaches the firewall and succeeds.
    EXPECT_EQ(blocker.block("203.0.113.8", "x", "22").outcome, SourceBlocker::Outcome::blocked);
}

TEST_F(SourceBlockerTest, ManyRequestsMakeOneFirewallCallAndOneWriteWithTheOutcomesOfSingleBlocks) {
    set("never_block", {"198.51.100.0/24"});
    {
        SourceBlocker earlier = make();
        ASSERT_EQ(earlier.block("203.0.113.1", "Earlier", "21").outcome, SourceBlocker::Outcome::blocked);
    }
    std::vector<std::vector<std::string>> batches;
    SourceBlocker::Firewall f = firewall();
    // Each batch records its addresses in the order they were handed over.
    f.block_many = [&](const std::vector<SourceBlocker::RestoreItem>& items, TimePoint) {
        batches.emplace_back();
        for (const auto& i : items) batches.back().push_back(i.address);
        return fail_with.empty() ? Status::success() : Status::failure(fail_with);
    };
    // The earlier single block is cleared so that only calls made by the batch remain.
    calls.clear();
    SourceBlocker blocker([this] { return now; }, f);
    using O = SourceBlocker::Outcome;
    struct Row {
        const char* source;
        const char* reason;
        O outcome;
    } rows[] = {
        {"203.0.113.2", "First", O::blocked},
        {"203.0.113.1", "x", O::already_blocked}, // from the file
        {"198.51.100.7", "x", O::never_block},
        {"::ffff:203.0.113.2", "Repeat", O::already_blocked}, // the same address, asked again
        {"not-an-address", "x", O::not_an_address},
        {"2001:db8::5", "Second", O::blocked},
        {"::1", "x", O::exempt},
    };
    std::vector<SourceBlocker::BlockRequest> requests;
    for (const auto& r : rows) requests.push_back({r.source, r.reason, "22"});
    // One result per request, in request order, including duplicates and rejected sources.
    const auto results = blocker.block_many(requests);
    ASSERT_EQ(results.size(), std::size(rows));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].outcome, rows[i].outcome) << rows[i].source;
    // The mapped form is reported as the plain IPv4 address.
    EXPECT_EQ(results[3].address, "203.0.113.2");
    // A single batch holds just the two new distinct addresses, in request order.
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"203.0.113.2", "2001:db8::5"}}));
    EXPECT_TRUE(calls.empty()) << "no single block beside the batch";

    const auto file = read_block_list(BLOCK_LIST_FILE());
    ASSERT_TRUE(file.ok()) << file.error;
    // The earlier entry stays first; the repeat request did not replace the reason "First" with
    // "Repeat".
    ASSERT_EQ(file.value->entries.size(), 3u);
    EXPECT_EQ(file.value->entries[1].address, "203.0.113.2");
    EXPECT_EQ(file.value->entries[1].reason, "First");
    EXPECT_EQ(file.value->entries[2].address, "2001:db8::5");

    // A refused batch fails every request of its addresses and keeps nothing; the next
    // request tries again.
    fail_with = "nft refused the addresses (exit code 1)";
    // A byte-for-byte copy of the file, compared after the refused batch.
    const std::string before = [] {
        std::ifstream in(BLOCK_LIST_FILE(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const SourceBlocker::BlockRequest refused[] = {
        {"203.0.113.9", "x", "22"}, {"203.0.113.10", "x", "22"}, {"203.0.113.9", "x", "23"}};
    for (const auto& r : blocker.block_many(refused)) {
        EXPECT_EQ(r.outcome, O::failed) << r.address;
        EXPECT_EQ(r.error, fail_with);
    }
    std::ifstream in(BLOCK_LIST_FILE(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    fail_with.clear();
    // With nothing kept from the refusal, the same requests now block.
    EXPECT_EQ(blocker.block_many(refused)[0].outcome, O::blocked);
    // A lone new address takes the single call, as block() does.
    const SourceBlocker::BlockRequest lone[] = {{"203.0.113.11", "x", "22"}, {"203.0.113.11", "x", "22"}};
    EXPECT_EQ(blocker.block_many(lone)[0].outcome, O::blocked);
    EXPECT_EQ(calls, (std::vector<Call>{{"block", "203.0.113.11", std::nullopt}}));
    EXPECT_EQ(batches.size(), 3u);
}

TEST_F(SourceBlockerTest, DurationExpiresTheBlockAndTheEntry) {
    set("block_duration_minutes", 30);
    SourceBlocker blocker = make();
    // Upper case is given here; the firewall receives the lower-case form.
    ASSERT_EQ(blocker.block("2001:DB8::5", "x", "22").outcome, SourceBlocker::Outcome::blocked);
    const TimePoint until = now + 30min;
    // The expiry handed to the firewall is now plus 30 minutes.
    EXPECT_EQ(calls.back(), (Call{"block", "2001:db8::5", until}));

    now += 29min;
    EXPECT_EQ(blocker.block("2001:db8::5", "x", "22").outcome, SourceBlocker::Outcome::already_blocked);
    // Still within the 30 minutes, so the entry is still listed.
    EXPECT_EQ(blocker.list().value->size(), 1u);

    now += 2min; // past the expiry: listed no more, and the next attack blocks again
    // At 31 minutes the expired entry is already left out of the list before any sweep.
    EXPECT_TRUE(blocker.list().value->empty());
    // The sweep runs the firewall's sweep and clears the expired entry from the file.
    EXPECT_TRUE(blocker.sweep_if_due());
    EXPECT_EQ(calls.back().what, "sweep");
    EXPECT_TRUE(read_block_list(BLOCK_LIST_FILE()).value->entries.empty());
    EXPECT_EQ(blocker.block("2001:db8::5", "x", "22").outcome, SourceBlocker::Outcome::blocked);
    // Same clock, so the next sweep is not yet due.
    EXPECT_FALSE(blocker.sweep_if_due()) << "at most once a minute";
}

TEST_F(SourceBlockerTest, UnblockByAnotherCopyIsNoticedSoTheNextAttackBlocksAgain) {
    SourceBlocker watcher = make();
    ASSERT_EQ(watcher.block("203.0.113.9", "x", "22").outcome, SourceBlocker::Outcome::blocked);
    ASSERT_EQ(watcher.block("203.0.113.10", "x", "23").outcome, SourceBlocker::Outcome::blocked);

    SourceBlocker command_line = make();
    bool listed = false;
    // The mapped form is accepted; the firewall is given the plain address, and listed reports
    // that it was in the file.
    ASSERT_TRUE(command_line.unblock("::ffff:203.0.113.9", &listed).ok);
    EXPECT_TRUE(listed);
    EXPECT_EQ(calls.back(), (Call{"unblock", "203.0.113.9", std::nullopt}));
    // An address not in the file still succeeds, with listed set to false.
    ASSERT_TRUE(command_line.unblock("198.51.100.200", &listed).ok);
    EXPECT_FALSE(listed);
    // Text that is not an address is rejected.
    EXPECT_FALSE(command_line.unblock("203.0.113.9; rm -rf /").ok);

    // The watcher notices the unblock made by the other copy and blocks .9 anew, while .10 stays
    // known.
    EXPECT_EQ(watcher.block("203.0.113.9", "x", "22").outcome, SourceBlocker::Outcome::blocked);
    EXPECT_EQ(watcher.block("203.0.113.10", "x", "23").outcome, SourceBlocker::Outcome::already_blocked);

    const auto removed = command_line.unblock_all();
    ASSERT_TRUE(removed.ok());
    // Both entries were listed, .9 having been blocked again just before.
    EXPECT_EQ(*removed.value, 2u);
    EXPECT_TRUE(command_line.list().value->empty());
    EXPECT_EQ(watcher.block("203.0.113.10", "x", "23").outcome, SourceBlocker::Outcome::blocked);
}

TEST_F(SourceBlockerTest, RestoreHandsEveryUnexpiredEntryToTheFirewallAtOnce) {
    // An hour-old first block for three entries: no expiry, expired a minute ago, and expiring in
    // five minutes.
    const TimePoint t = now - 1h;
    ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), {{"203.0.113.1", t, std::nullopt, "a", "22"},
                                                     {"203.0.113.2", t, now - 1min, "b", "22"},
                                                     {"2001:db8::3", t, now + 5min, "c", "22"}})
                    .ok);
    SourceBlocker blocker = make();
    const auto restored = blocker.restore();
    ASSERT_TRUE(restored.ok()) << restored.error;
    // Two are restored; the sweep runs first, then the unexpired entries go to restore in one
    // call, in file order, without the expired one.
    EXPECT_EQ(*restored.value, 2u);
    EXPECT_EQ(calls, (std::vector<Call>{{"sweep", {}, std::nullopt},
                                        {"restore", "203.0.113.1", std::nullopt},
                                        {"restore", "2001:db8::3", now + 5min}}));
}

TEST_F(SourceBlockerTest, PastTheCapTheOldestStandingBlockIsLiftedForTheNewest) {
    set("max_blocked_addresses", 1000);
    // 1,000 standing blocks and an expired one, which counts for nothing. The oldest is not
    // the first in the file.
    std::vector<BlockEntry> seeded;
    for (int i = 0; i < 1000; ++i) {
        const TimePoint since = i == 500 ? now - 5h : i == 0 ? now - 2h : now - 1h;
        seeded.push_back({"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), since, std::nullopt,
                          "seed", "22"});
    }
    // The expired entry has the earliest first block yet is neither counted nor chosen.
    seeded.push_back({"10.9.9.9", now - 9h, now - 1min, "expired", "22"});
    ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), seeded).ok);
    const auto listed = [] {
        std::vector<std::string> addresses;
        const auto file = read_block_list(BLOCK_LIST_FILE());
        for (const auto& e : file.value->entries) addresses.push_back(e.address);
        return addresses;
    };
    const auto holds = [](const std::vector<std::string>& addresses, const std::string& a) {
        return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
    };
    SourceBlocker blocker = make();
    using O = SourceBlocker::Outcome;

    // The 1,001st standing block lifts the one blocked longest ago, in the firewall and the file.
    ASSERT_EQ(blocker.block("203.0.113.1", "x", "22").outcome, O::blocked);
    // The new block comes first, then the oldest standing block is lifted.
    EXPECT_EQ(calls, (std::vector<Call>{{"block", "203.0.113.1", std::nullopt}, {"unblock", "10.0.2.1", std::nullopt}}));
    auto now_listed = listed();
    EXPECT_EQ(now_listed.size(), 1000u);
    EXPECT_FALSE(holds(now_listed, "10.0.2.1"));
    // The expired entry has also gone from the rewritten file.
    EXPECT_FALSE(holds(now_listed, "10.9.9.9"));
    EXPECT_TRUE(holds(now_listed, "203.0.113.1"));

    // Then the next oldest; an address already blocked changes nothing.
    calls.clear();
    ASSERT_EQ(blocker.block("203.0.113.2", "x", "22").outcome, O::blocked);
    ASSERT_EQ(blocker.block("203.0.113.1", "x", "22").outcome, O::already_blocked);
    EXPECT_EQ(calls, (std::vector<Call>{{"block", "203.0.113.2", std::nullopt}, {"unblock", "10.0.0.1", std::nullopt}}));
    EXPECT_EQ(listed().size(), 1000u);

    // A block the firewall will not lift stays listed, and the next new block tries again.
    unblock_fails_with = "nft refused";
    calls.clear();
    EXPECT_EQ(blocker.block("203.0.113.3", "x", "22").outcome, O::blocked);
    EXPECT_EQ(calls.back(), (Call{"unblock", "10.0.0.2", std::nullopt}));
    EXPECT_EQ(listed().size(), 1001u);
    EXPECT_TRUE(holds(listed(), "10.0.0.2"));
    unblock_fails_with.clear();
    calls.clear();
    EXPECT_EQ(blocker.block("203.0.113.4", "x", "22").outcome, O::blocked);
    EXPECT_EQ(calls, (std::vector<Call>{{"block", "203.0.113.4", std::nullopt},
                                        {"unblock", "10.0.0.2", std::nullopt},
                                        {"unblock", "10.0.0.3", std::nullopt}}));
    now_listed = listed();
    EXPECT_EQ(now_listed.size(), 1000u);
    for (const char* newest : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"})
        EXPECT_TRUE(holds(now_listed, newest)) << newest;
}

TEST_F(SourceBlockerTest, UnreadableFileIsNeverOverwritten) {
    test::write_file(BLOCK_LIST_FILE(), "{ this is not the list");
    SourceBlocker blocker = make();
    // Both report failure instead of treating the unreadable file as empty.
    EXPECT_FALSE(blocker.restore().ok());
    EXPECT_FALSE(blocker.list().ok());
    // The firewall still blocks; the operator's file is left as it was.
    EXPECT_EQ(blocker.block("203.0.113.11", "x", "22").outcome, SourceBlocker::Outcome::blocked);
    EXPECT_EQ(test::read_file(BLOCK_LIST_FILE()), "{ this is not the list");
}

#ifndef _WIN32
// The system's firewall calls against a recording `nft`: the comparison is one listing of
// our table and one script that holds every missing address, nothing per address.
TEST_F(SourceBlockerTest, ReconcilingSendsOneBatchedScriptWithTheMissingAddresses) {
    test::StandInPath stand_in;
    test::write_file(stand_in.path() / "listing.json",
                     R"({"nftables": [{"set": {"family": "inet", "name": "blocked_v4", "table": "honeypot_vantrel", )"
                     R"("elem": ["203.0.113.7"]}}, {"set": {"family": "inet", "name": "blocked_v6", "table": )"
                     R"("honeypot_vantrel"}}, {"rule": {"family": "inet", "table": "honeypot_vantrel", "chain": )"
                     R"("input", "expr": [{"match": {"right": "@blocked_v4"}}, {"drop": null}]}}, {"rule": {"family": )"
                     R"("inet", "table": "honeypot_vantrel", "chain": "input", "expr": [{"match": {"right": )"
                     R"("@blocked_v6"}}, {"drop": null}]}}]})");
    // The recorder prints the listing when the second argument is "list", which matches the "-j
    // list table ..." call.
    stand_in.add_recorder("nft", 0, "case \"$2\" in list) cat \"$(dirname \"$argv_file\")/listing.json\";; esac");
    ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), {{"203.0.113.7", now, std::nullopt, "SSH Brute-Force", "22"},
                                                     {"203.0.113.8", now, std::nullopt, "SSH Brute-Force", "22"},
                                                     {"2001:db8::8", now, now + 10min, "SSH Brute-Force", "22"},
                                                     {"203.0.113.9", now - 2h, now - 1h, "SSH Brute-Force", "22"}}));
    // No Firewall is given, so the blocker goes through the platform's nft calls.
    SourceBlocker blocker([this] { return now; });
    testing::internal::CaptureStderr();
    const auto put_back = blocker.reconcile();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(put_back.ok()) << put_back.error;
    // Two are put back, .8 and the IPv6 address: .7 is already there and .9 has expired.
    EXPECT_EQ(*put_back.value, 2u);
    EXPECT_EQ(stand_in.calls("nft"), (std::vector<std::vector<std::string>>{
                                         {"-j", "list", "table", "inet", "honeypot_vantrel"}, {"-f", "-"}}));
    ASSERT_EQ(stand_in.inputs("nft").size(), 2u);
    // The script holds the table setup and one element line per set; the IPv6 timeout is its
    // remaining 10 minutes, 600 s.
    EXPECT_EQ(stand_in.inputs("nft")[1],
              platform::firewall_table_script() +
                  "add element inet honeypot_vantrel blocked_v4 { 203.0.113.8 }\n"
                  "add element inet honeypot_vantrel blocked_v6 { 2001:db8::8 timeout 600s }\n");
    EXPECT_EQ(said,
              "HoneypotVantrel: the firewall had lost 2 blocked addresses (203.0.113.8 and others); re-added them\n");
    platform::forget_firewall_table();
}
#endif

// The firewall as a set of addresses that a test can empty (a flushed ruleset), listed and
// refilled through the blocker's comparison calls.
class ReconcileTest : public SourceBlockerTest {
protected:
    SourceBlocker make_reconciling() {
        SourceBlocker::Firewall f = firewall();
        // Unlike the base recorder, a successful block also adds the address to the simulated
        // firewall.
        f.block = [this](std::string_view a, std::optional<TimePoint> e, TimePoint) {
            calls.push_back({"block", std::string(a), e});
            if (!fail_with.empty())
                return Status::failure(fail_with);
            in_firewall.insert(std::string(a));
            return Status::success();
        };
        // The listing returns the simulated addresses and whether the table was found complete.
        f.list = [this]() -> Result<SourceBlocker::Firewall::Listing> {
            calls.push_back({"list", {}, std::nullopt});
            if (!list_fails_with.empty())
                return Result<SourceBlocker::Firewall::Listing>::failure(list_fails_with);
            return Result<SourceBlocker::Firewall::Listing>::success(
                {{in_firewall.begin(), in_firewall.end()}, table_complete});
        };
        // Each put_back is recorded even when it fails; a success refills the set and marks the
        // table complete.
        f.put_back = [this](const std::vector<SourceBlocker::RestoreItem>& items, TimePoint) {
            put_backs.emplace_back();
            for (const auto& i : items)
                put_backs.back().push_back(i.address);
            if (!put_back_fails_with.empty())
                return Status::failure(put_back_fails_with);
            for (const auto& i : items)
                in_firewall.insert(i.address);
            table_complete = true;
            return Status::success();
        };
        // A test raises rebuilds to report that the table was set up anew.
        f.rebuilds = [this] { return rebuilds; };
        return SourceBlocker([this] { return now; }, f);
    }
    std::size_t list_calls() const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.what == "list"; }));
    }
    double restored(const char* result) const {
        return metrics::value("vantrel_blocks_restored_total", {{"result", result}});
    }

    std::set<std::string> in_firewall;
    bool table_complete = true;
    std::vector<std::vector<std::string>> put_backs;
    std::string list_fails_with;
    std::string put_back_fails_with;
    std::uint64_t rebuilds = 0;
};

TEST_F(ReconcileTest, AFlushedFirewallGetsItsBlocksBackInOneCallWithinAMinute) {
    SourceBlocker blocker = make_reconciling();
    ASSERT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    ASSERT_EQ(blocker.block("2001:db8::7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    // The firewall was compared at the first block only; later blocks do not list again until a
    // minute has passed.
    EXPECT_EQ(list_calls(), 1u) << "compared at the first block, then once a minute";
    EXPECT_TRUE(put_backs.empty()) << "nothing was missing";

    in_firewall.clear(); // nft flush ruleset
    table_complete = false;
    now += 30s;
    // The sweep runs at 30 s, but the comparison is not yet due.
    EXPECT_TRUE(blocker.sweep_if_due());
    EXPECT_EQ(list_calls(), 1u) << "not yet due";
    const double before = restored("made");
    // 60 s after the first comparison, the next one is due.
    now += 30s;
    testing::internal::CaptureStderr();
    blocker.sweep_if_due();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(put_backs.size(), 1u);
    // Both lost blocks go back in a single call.
    EXPECT_EQ(put_backs[0], (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
    // One line reports the whole repair.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("re-added"), std::string::npos) << said;
    // The counter rises by one per address put back.
    EXPECT_EQ(restored("made") - before, 2.0);
    EXPECT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::already_blocked);

    // Whole again: the next comparison puts nothing back and says nothing.
    now += 61s;
    testing::internal::CaptureStderr();
    blocker.sweep_if_due();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(put_backs.size(), 1u);
}

TEST_F(ReconcileTest, ATableFoundGoneByABlockBringsTheOthersBackAtOnce) {
    SourceBlocker blocker = make_reconciling();
    ASSERT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    in_firewall.clear();
    // The next block found the table gone and set it up anew with its own address alone.
    ++rebuilds;
    now += 5s;
    ASSERT_EQ(blocker.block("203.0.113.8", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    ASSERT_EQ(put_backs.size(), 1u) << "put back at once, not a minute later";
    EXPECT_EQ(put_backs[0], std::vector<std::string>{"203.0.113.7"});
    // The rebuilt table ends up holding both the new and the earlier address.
    EXPECT_EQ(in_firewall, (std::set<std::string>{"203.0.113.7", "203.0.113.8"}));
}

TEST_F(ReconcileTest, ABlockThatCannotBePutBackSaysBlockFailedUntilItTakesAgain) {
    SourceBlocker blocker = make_reconciling();
    ASSERT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    const auto listed_before = read_block_list(BLOCK_LIST_FILE()).value->entries;
    in_firewall.clear();
    // Both the put-back and a fresh block will fail.
    put_back_fails_with = "nft refused the blocks put back (exit code 1)";
    fail_with = "nft refused the address (exit code 1)";
    now += 61s;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(blocker.reconcile().ok());
    now += 61s;
    // A repeated failure is not reported a second time.
    blocker.sweep_if_due(); // the same failure a minute later: not said twice
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("could not be put back"), std::string::npos) << said;
    // The address that could not be put back is kept as lost.
    EXPECT_EQ(blocker.lost_blocks(), (std::unordered_set<std::string>{"203.0.113.7"}));

    // Its next alert: the firewall is asked again, and the failure is the alert's.
    const auto again = blocker.block("203.0.113.7", "SSH Brute-Force", "22");
    EXPECT_EQ(again.outcome, SourceBlocker::Outcome::failed);
    EXPECT_EQ(again.error, fail_with);
    Classification c;
    c.fw_status = FW_AUTO_BLOCKED;
    // A failed block result turns the classification's status into FW_BLOCK_FAILED.
    apply_block_result(c, again);
    EXPECT_EQ(c.fw_status, FW_BLOCK_FAILED);

    // Once the firewall takes it, it is blocked again and its entry stands as it was.
    fail_with.clear();
    now += 10s;
    // Success takes the address off the lost set, and later requests answer already_blocked again.
    EXPECT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    EXPECT_TRUE(blocker.lost_blocks().empty());
    EXPECT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::already_blocked);
    const auto listed_after = read_block_list(BLOCK_LIST_FILE()).value->entries;
    ASSERT_EQ(listed_after.size(), 1u);
    // The file entry keeps its original first_blocked time.
    EXPECT_EQ(listed_after[0].first_blocked, listed_before[0].first_blocked);
}

TEST_F(ReconcileTest, AFirewallThatCannotBeListedIsLeftAsItIs) {
    SourceBlocker blocker = make_reconciling();
    ASSERT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    list_fails_with = "nft is not installed";
    now += 61s;
    testing::internal::CaptureStderr();
    // A listing that fails puts nothing back and marks nothing lost; the address stays known.
    EXPECT_FALSE(blocker.reconcile().ok());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("not compared"), std::string::npos) << said;
    EXPECT_TRUE(put_backs.empty());
    EXPECT_TRUE(blocker.lost_blocks().empty());
    EXPECT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::already_blocked);
}

TEST_F(ReconcileTest, ExpiredEntriesAndAnEmptyListPutNothingBack) {
    set("block_duration_minutes", 1);
    SourceBlocker blocker = make_reconciling();
    table_complete = false; // no table at all yet
    // An incomplete table with nothing in it puts nothing back and counts 0.
    EXPECT_EQ(*blocker.reconcile().value, 0u);
    EXPECT_TRUE(put_backs.empty()) << "nothing listed: the first block sets the firewall up";
    ASSERT_EQ(blocker.block("203.0.113.7", "SSH Brute-Force", "22").outcome, SourceBlocker::Outcome::blocked);
    in_firewall.clear(); // the kernel let it go at its timeout
    // Two minutes on, the one-minute entry has expired, so its absence from the firewall is not a
    // loss.
    now += 2min;
    EXPECT_EQ(*blocker.reconcile().value, 0u);
    EXPECT_TRUE(put_backs.empty());
}

TEST_F(SourceBlockerTest, MalformedEntriesAreNamedOnceAndLeftOut) {
    // CRLF line ends; entry 2 has a time that cannot be read, entry 3 has no address, and entry 4
    // has a number as its expiry.
    test::write_file(BLOCK_LIST_FILE(),
                     "[\r\n"
                     R"(    {"address": "203.0.113.7", "first_blocked": "2026-12-15T07:00:00Z", "expires": null},)"
                     "\r\n"
                     R"(    {"address": "203.0.113.8", "first_blocked": "yesterday"},)"
                     "\r\n"
                     R"(    {"first_blocked": "2026-12-15T07:00:00Z"},)"
                     "\r\n"
                     R"(    {"address": "203.0.113.9", "first_blocked": "2026-12-15T07:00:00Z", "expires": 5})"
                     "\r\n"
                     "]\r\n");
    SourceBlocker blocker = make();
    testing::internal::CaptureStderr();
    const auto listed = blocker.list();
    // The second listing shows that the same entries are not reported again.
    const auto again = blocker.list();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(listed.value->size(), 1u);
    EXPECT_EQ(listed.value->front().address, "203.0.113.7");
    // Three lines, one for each bad entry, across both listings.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << "one line per entry, once: " << said;
    for (const char* part : {"entry 2 ", "\"yesterday\"", "entry 3 ", "no address", "entry 4 ", "203.0.113.9"})
        EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
}

} // namespace
} // namespace vantrel

// The never-block list and block duration settings, address ranges, and the block list
// file's text.
#include "core/block_list.h"
#include "core/block_settings.h"
#include "core/ip_address.h"
#include "core/powershell_scripts.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(IpRange, MatchesAsARangeOfBits) {
    struct Row {
        const char* range;
        const char* address;
        bool inside;
    } rows[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.1", false},
        {"192.168.1.7", "192.168.1.7", true}, // a bare address is a range of one
        {"192.168.1.7", "192.168.1.70", false},
        {"198.51.100.9/32", "198.51.100.9", true},
        {"198.51.100.9/32", "198.51.100.8", false},
        {"0.0.0.0/0", "203.0.113.1", true},  // /0 holds every IPv4 address ...
        {"0.0.0.0/0", "2001:db8::1", false}, // ... and no IPv6 one
        {"10.1.2.3/8", "10.9.9.9", true},    // bits past the prefix do not count
        {"203.0.113.0/25", "203.0.113.127", true},
        {"203.0.113.0/25", "203.0.113.128", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:DB8::1/128", "2001:db8:0:0:0:0:0:1", true},
        {"2001:db8::1/128", "2001:db8::2", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        // A mapped source counts as the IPv4 address it carries, either way round.
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        // ... and so no IPv6 range holds it, not even one written around it.
        {"::/4", "::ffff:11.0.5.1", false},
        {"::ffff:11.0.5.1/4", "::ffff:11.0.5.1", false},
    };
    for (const auto& r : rows) {
        const auto range = parse_ip_range(r.range);
        // ASSERT stops at the first range or address that fails to parse, so the EXPECT below
        // never reads an empty value.
        ASSERT_TRUE(range.ok()) << r.range << ": " << range.error;
        const auto address = parse_ip(r.address);
        ASSERT_TRUE(address) << r.address;
        EXPECT_EQ(range.value->contains(*address), r.inside) << r.range << " / " << r.address;
    }
}

// The error must quote the rejected text in double quotes. The set covers a missing or
// out-of-range prefix, a signed, hex or zero-padded length, a second slash, three octets, a host
// name, a blank before the slash, an interface zone and a prefix with no address.
TEST(IpRange, MalformedRangesAreRefusedNamingTheText) {
    for (const char* text :
         {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8/8", "2001:db8::/129", "10.0.0/8",
          "example.com", "10.0.0.0 /8", "fe80::1%eth0/64", "10.0.0.0/0x8", "/8", "2001:db8::/0128"}) {
        const auto range = parse_ip_range(text);
        EXPECT_FALSE(range.ok()) << text;
        EXPECT_NE(range.error.find(std::string("\"") + text + "\""), std::string::npos) << range.error;
    }
}

// Each row parses a text, removes any IPv4-mapped wrapper with unmapped, and compares the printed
// form. Hex is lower case, the longest run of zero groups becomes ::, the first run wins a tie,
// and a lone zero group is written out.
TEST(IpAddress, CanonicalTextAndMappedForms) {
    struct Row {
        const char* text;
        const char* canonical; // of the unmapped address
    } rows[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, // the first of two equal runs
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"}, // a single zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::", "fe80::"},
        {"::ffff:198.51.100.4", "198.51.100.4"},
        {"::FFFF:c633:6404", "198.51.100.4"},
        {"::198.51.100.4", "::c633:6404"}, // the old compatible form is no mapped address
    };
    for (const auto& r : rows) {
        const auto address = parse_ip(r.text);
        ASSERT_TRUE(address) << r.text;
        EXPECT_EQ(unmapped(*address).text(), r.canonical) << r.text;
    }
}

// With no operator values the policy lists no ranges, has a duration of 0 and reports no errors.
// The assignments below change keys on a copy of the default config, and three entries give three
// ranges.
TEST(BlockSettings, DefaultsAndOperatorValues) {
    const BlockSettings none = block_settings(default_config());
    EXPECT_TRUE(none.never_block.empty());
    EXPECT_EQ(none.duration_minutes, 0);
    EXPECT_TRUE(none.errors.empty());

    Settings s = default_config();
    s["never_block"] = {"10.0.0.0/8", "2001:db8::/32", "198.51.100.7"};
    s["block_duration_minutes"] = 90;
    const BlockSettings set = block_settings(s);
    EXPECT_EQ(set.never_block.size(), 3u);
    EXPECT_EQ(set.duration_minutes, 90);
    EXPECT_TRUE(set.errors.empty());

    // One text may list entries separated by commas or blanks, as fail2ban's ignore list.
    s["never_block"] = "10.0.0.0/8, 172.16.0.0/12 ::1";
    EXPECT_EQ(block_settings(s).never_block.size(), 3u);
}

// Each row changes at most the two keys whose Settings is non-null, then checks the surviving
// ranges, the minutes kept and the error fragments. A list keeps its good entries and reports each
// bad one, so three entries with two faults give one range. A negative, fractional, wordy or
// over-limit duration falls back to 0, while "60" and 30.0 count as whole minutes.
TEST(BlockSettings, BadValuesNameTheProblemAndFallBack) {
    struct Row {
        const char* name;
        Settings never_block;
        Settings duration;
        std::size_t ranges;
        std::int64_t minutes;
        std::vector<std::string> error_parts;
    } rows[] = {
        {"bad entry among good ones",
         Settings::array({"10.0.0.0/8", "10.0.0.0/33", "300.1.1.1"}),
         nullptr,
         1,
         0,
         {"\"10.0.0.0/33\" has a prefix length outside 0-32", "\"300.1.1.1\" is not an IPv4 or IPv6 address"}},
        {"not a text in the list", Settings::array({42, "::1"}), nullptr, 1, 0, {"42 is not a text"}},
        {"neither list nor text", Settings::object(), nullptr, 0, 0, {"must be a list"}},
        {"negative duration", nullptr, -5, 0, 0, {"block_duration_minutes: -5", "using 0"}},
        {"fractional duration", nullptr, 1.5, 0, 0, {"block_duration_minutes: 1.5"}},
        {"duration as digit text", nullptr, "60", 0, 60, {}},
        {"duration as words", nullptr, "an hour", 0, 0, {"block_duration_minutes: \"an hour\""}},
        {"duration beyond ten years", nullptr, MAX_BLOCK_DURATION_MINUTES + 1, 0, 0, {"block_duration_minutes"}},
        {"whole float duration", nullptr, 30.0, 0, 30, {}},
    };
    for (const auto& r : rows) {
        Settings s = default_config();
        // A null Settings in the row leaves the key at its default-config value.
        if (!r.never_block.is_null())
            s["never_block"] = r.never_block;
        if (!r.duration.is_null())
            s["block_duration_minutes"] = r.duration;
        const BlockSettings got = block_settings(s);
        EXPECT_EQ(got.never_block.size(), r.ranges) << r.name;
        EXPECT_EQ(got.duration_minutes, r.minutes) << r.name;
        // Joining every error line lets a fragment match any of them, whatever their order.
        std::string all;
        for (const auto& e : got.errors)
            all += e.line + "\n";
        // This catches an unexpected error in a row that lists no fragments, which the loop below
        // would not.
        EXPECT_EQ(got.errors.empty(), r.error_parts.empty()) << r.name << ": " << all;
        for (const auto& part : r.error_parts)
            EXPECT_NE(all.find(part), std::string::npos) << r.name << ": " << all;
    }
}

// max_blocked_addresses has two fallbacks. Values under the least, 1000, are raised to 1000, zero
// included. Negatives, fractions, words and anything past MAX_MAX_BLOCKED_ADDRESSES drop to
// DEFAULT_MAX_BLOCKED_ADDRESSES. Each bad value gives exactly one error, keyed by the setting
// name.
TEST(BlockSettings, MostBlockedAddressesHasADefaultAFloorAndFallsBackOnNonsense) {
    struct Row {
        const char* name;
        Settings value;
        std::size_t expected;
        const char* error_part; // nullptr: no error
    } rows[] = {
        {"absent", nullptr, DEFAULT_MAX_BLOCKED_ADDRESSES, nullptr},
        {"operator's value", 5000, 5000, nullptr},
        {"the least taken", 1000, 1000, nullptr},
        {"whole float", 2000.0, 2000, nullptr},
        {"below the least", 999, 1000, "max_blocked_addresses: 999 is below the least, 1000; using 1000"},
        {"zero", 0, 1000, "below the least"},
        {"negative", -5, DEFAULT_MAX_BLOCKED_ADDRESSES, "max_blocked_addresses: -5 is not a whole number"},
        {"digit text", "5000", 5000, nullptr},
        {"words", "many", DEFAULT_MAX_BLOCKED_ADDRESSES, "max_blocked_addresses: \"many\""},
        {"fraction", 1500.5, DEFAULT_MAX_BLOCKED_ADDRESSES, "using 100000"},
        {"beyond the most", MAX_MAX_BLOCKED_ADDRESSES + 1, DEFAULT_MAX_BLOCKED_ADDRESSES, "not a whole number"},
    };
    for (const auto& r : rows) {
        Settings s = default_config();
        if (!r.value.is_null())
            s["max_blocked_addresses"] = r.value;
        const BlockSettings got = block_settings(s);
        EXPECT_EQ(got.max_blocked, r.expected) << r.name;
        if (!r.error_part) {
            EXPECT_TRUE(got.errors.empty()) << r.name;
        } else {
            // The size check is an ASSERT so that errors[0] below is never read from an empty
            // list.
            ASSERT_EQ(got.errors.size(), 1u) << r.name;
            EXPECT_EQ(got.errors[0].key, "max_blocked_addresses") << r.name;
            EXPECT_NE(got.errors[0].line.find(r.error_part), std::string::npos) << r.name << ": " << got.errors[0].line;
        }
    }
}

TEST(BlockDecision, NeverBlockListExemptionsAndMappedSources) {
    Settings s = default_config();
    s["never_block"] = {"172.16.0.0/12", "2001:db8:aa::/48", "198.51.100.7"};
    const BlockSettings policy = block_settings(s);
    struct Row {
        const char* source;
        BlockVerdict verdict;
        const char* address;
    } rows[] = {
        {"203.0.113.7", BlockVerdict::block, "203.0.113.7"},
        {"172.20.1.1", BlockVerdict::never_block, "172.20.1.1"},
        {"198.51.100.7", BlockVerdict::never_block, "198.51.100.7"},
        {"198.51.100.8", BlockVerdict::block, "198.51.100.8"},
        {"::ffff:203.0.113.9", BlockVerdict::block, "203.0.113.9"},
        {"::ffff:172.16.0.1", BlockVerdict::never_block, "172.16.0.1"},
        {"2001:db8:aa:1::5", BlockVerdict::never_block, "2001:db8:aa:1::5"},
        {"2001:DB8:bb::5", BlockVerdict::block, "2001:db8:bb::5"},
        {"::1", BlockVerdict::exempt, "::1"},
        {"fe80::1", BlockVerdict::exempt, "fe80::1"},
        {"febf:ffff::1", BlockVerdict::exempt, "febf:ffff::1"},
        {"fec0::1", BlockVerdict::block, "fec0::1"},
        {"example.com", BlockVerdict::not_an_address, ""},
        {"fe80::1%eth0", BlockVerdict::not_an_address, ""},
    };
    for (const auto& r : rows) {
        // ::1 and fe80::1 through febf:ffff::1 come back exempt, while fec0::1, just past that
        // span, is blocked. A host name, or an address with a zone, gives not_an_address and an
        // empty address.
        const BlockDecision d = decide_block(r.source, policy);
        EXPECT_EQ(d.verdict, r.verdict) << r.source;
        EXPECT_EQ(d.address, r.address) << r.source;
    }
}

// block_list_text writes a JSON array with one entry per line, four spaces of indent, CRLF line
// ends, keys in a fixed order and null for no expiry. parse_block_list must read the same times
// back.
TEST(BlockListFile, TextRoundTripsAndSkipsUnusableEntries) {
    const TimePoint first = *parse_utc_text("2026-12-15T08:30:00Z");
    // The second entry expires 60 minutes after first, so its expires reads 09:30 where
    // first_blocked reads 08:30.
    const std::vector<BlockEntry> entries{
        {"203.0.113.7", first, std::nullopt, "SSH Brute-Force", "22"},
        {"2001:db8::9", first, first + std::chrono::minutes(60), "Decoy Port Probe (9200)", "9200"},
    };
    const std::string text = block_list_text(entries);
    EXPECT_EQ(text,
              "[\r\n"
              "    {\"address\": \"203.0.113.7\", \"first_blocked\": \"2026-12-15T08:30:00Z\", \"expires\": null, "
              "\"reason\": \"SSH Brute-Force\", \"port\": \"22\"},\r\n"
              "    {\"address\": \"2001:db8::9\", \"first_blocked\": \"2026-12-15T08:30:00Z\", \"expires\": "
              "\"2026-12-15T09:30:00Z\", \"reason\": \"Decoy Port Probe (9200)\", \"port\": \"9200\"}\r\n"
              "]\r\n");
    const auto parsed = parse_block_list(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.value->entries.size(), 2u);
    EXPECT_EQ(parsed.value->entries[1].expires, entries[1].expires);
    EXPECT_EQ(parsed.value->entries[0].first_blocked, first);
    // An empty list still gets its own line end.
    EXPECT_EQ(block_list_text({}), "[]\r\n");

    // Five of the six elements are unusable: an empty address, no address, a first_blocked that is
    // no time, a bare number and an expiry that is no time. The file as a whole still parses.
    const auto mixed = parse_block_list(R"([{"address": "198.51.100.1", "first_blocked": "2026-01-01T00:00:00Z"},
        {"address": "", "first_blocked": "2026-01-01T00:00:00Z"}, {"first_blocked": "2026-01-01T00:00:00Z"},
        {"address": "198.51.100.2", "first_blocked": "yesterday"}, 7,
        {"address": "198.51.100.3", "first_blocked": "2026-01-01T00:00:00Z", "expires": "soon"}])");
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed.value->entries.size(), 1u);
    ASSERT_EQ(mixed.value->rejected.size(), 5u);
    // Rejections count elements from 1 and quote each element as compact JSON before the reason,
    // so the second element is entry 2.
    EXPECT_EQ(mixed.value->rejected[0], R"(entry 2 {"address":"","first_blocked":"2026-01-01T00:00:00Z"}: no address)");
    // A non-object element is reported as having no address, with its JSON shown as 7.
    EXPECT_EQ(mixed.value->rejected[3], "entry 5 7: no address");
    EXPECT_NE(mixed.value->rejected[4].find("entry 6 "), std::string::npos);
    EXPECT_NE(mixed.value->rejected[4].find("an expiry that is no time"), std::string::npos);
    // Only text that is not a JSON array fails outright: empty text, an object, non-JSON and an
    // unclosed array.
    for (const char* bad : {"", "{}", "not json", "[1, 2"})
        EXPECT_FALSE(parse_block_list(bad).ok()) << bad;
}

// utc_text and parse_utc_text share one form, YYYY-MM-DDThh:mm:ssZ. 29 February 2028 round-trips,
// and expiry_digits packs the same fields into 14 digits with no separators.
TEST(BlockListFile, UtcTimes) {
    EXPECT_EQ(utc_text(TimePoint{}), "1970-01-01T00:00:00Z");
    const auto t = parse_utc_text("2028-02-29T23:59:59Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(utc_text(*t), "2028-02-29T23:59:59Z");
    EXPECT_EQ(expiry_digits(*t), "20280229235959");
    // Refused: a blank in place of T, month 13, no trailing Z and a two-digit year.
    for (const char* bad :
         {"2028-02-29 23:59:59Z", "2028-13-01T00:00:00Z", "2028-02-29T23:59:59", "28-02-29T23:59:59Z"})
        EXPECT_FALSE(parse_utc_text(bad)) << bad;
}

TEST(PowerShellScripts, ExpiringBlocksUnblockAndSweepTexts) {
    // Every rule name is HoneypotVantrelBlock_ plus the address. An expiring block adds _until_
    // and the 14 expiry digits, the suffix that the unblock and sweep scripts match.
    EXPECT_EQ(block_rule_script("203.0.113.7", "20261215093000").value(),
              "New-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_203.0.113.7_until_20261215093000\" -Direction "
              "Inbound -Action Block -RemoteAddress 203.0.113.7 -ErrorAction SilentlyContinue");
    // An empty expiry gives the permanent rule, the same script as passing none.
    EXPECT_EQ(block_rule_script("203.0.113.7", ""), block_rule_script("203.0.113.7"));
    // One call removes both the permanent name and any expiring name for that address.
    EXPECT_EQ(unblock_rule_script("2001:db8::7").value(),
              "Remove-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_2001:db8::7\", "
              "\"HoneypotVantrelBlock_2001:db8::7_until_*\" -ErrorAction SilentlyContinue");
    EXPECT_EQ(unblock_all_script(),
              "Remove-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_*\" -ErrorAction SilentlyContinue");
    // The sweep compares the 14-digit suffix as text. With fixed width and the largest fields
    // first, text order is time order, so rules that expired before the given moment are removed.
    EXPECT_EQ(expiry_sweep_script("20261215093000"),
              "Get-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_*_until_*\" -ErrorAction SilentlyContinue | "
              "Where-Object { $_.DisplayName -match '_until_(\\d{14})$' -and $Matches[1] -lt '20261215093000' } | "
              "Remove-NetFirewallRule -ErrorAction SilentlyContinue");
    // Restore looks up the permanent rule by name and runs the block script only when none is
    // found.
    EXPECT_EQ(restore_rule_script("203.0.113.7", "").value(),
              "if (-not (Get-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_203.0.113.7\" -ErrorAction "
              "SilentlyContinue)) { " +
                  *block_rule_script("203.0.113.7") + " }");
    // Only literals and 14 digits ever reach a script.
    for (const char* address : {"203.0.113.7\" -Action Allow #", "host.example", "1.2.3.4*"}) {
        // Text holding a quote, a host name or a wildcard makes each builder return no script, so
        // only an address literal is ever placed inside the quoted names.
        EXPECT_FALSE(block_rule_script(address, "20261215093000")) << address;
        EXPECT_FALSE(unblock_rule_script(address)) << address;
        EXPECT_FALSE(restore_rule_script(address, "")) << address;
    }
    // An expiry that is not all digits refuses the whole script as well.
    EXPECT_FALSE(block_rule_script("203.0.113.7", "2026121509300'"));
    // The sweep cannot refuse, so bad text becomes fourteen zeros. No 14-digit suffix is lower
    // than that, so the sweep then removes nothing.
    EXPECT_EQ(expiry_sweep_script("1' } | Remove-NetFirewallRule #"), expiry_sweep_script("00000000000000"));
}

} // namespace
} // namespace vantrel

// Reports to AbuseIPDB: which alerts make one and what it says (tables), and the delivery
// over TLS to a loopback stand-in that answers under AbuseIPDB's own name.
#include "alerts/abuse_report.h"

#include "core/settings.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace std::chrono;
using namespace std::chrono_literals;
using vantrel::AbuseReport;
using vantrel::AbuseReporter;
using vantrel::AlertRecord;
using vantrel::Settings;
using vantrel::test::LoopbackHttpServer;
using vantrel::test::RecordedRequest;
using vantrel::test::ScriptedReply;

namespace {

// The API key every test here uses; the delivery tests check that it reaches the service in the
// Key header and that it never shows up on stderr.
constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567890abcde";

// Fixes timestamp, severity, location, firewall status and payload default, so a row differs from
// another only in source, port, threat type and, where given, payload.
AlertRecord alert(const std::string& src, const std::string& port, const std::string& threat,
                  const std::string& payload = "[Empty Connection]") {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:02 PM EST";
    a.severity = "HIGH";
    a.threat_type = threat;
    a.src_ip = src;
    a.target_port = port;
    a.location_text = "City: Lima, Peru\nISP: P";
    a.fw_status = "[AUTO-BLOCKED]";
    a.payload = payload;
    return a;
}

// Splits a form-encoded body into decoded name/value pairs, so tests compare fields and not one
// exact encoding. A pair without "=" maps to an empty value, and a repeated name keeps its last
// value.
std::map<std::string, std::string> form_fields(const std::string& body) {
    // Percent escapes become their byte, so "%2C" gives ","; "+" becomes a blank. A "%" with fewer
    // than two characters after it is copied as it stands.
    auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i] == '+' ? ' ' : s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    std::string_view rest = body;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // When there is no "=", substr(0, npos) takes the whole pair as the name.
        fields[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        // Steps past the "&"; the break above ends the loop after the last pair, which has no "&"
        // after it.
        rest.remove_prefix(amp + 1);
    }
    return fields;
}

// Category lists per threat type. The row "Some type a decoy named" expects 14, like the decoy
// probe, and the manual blacklist expects none, which means no report is made.
TEST(AbuseCategories, ByThreatType) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"SSH Brute-Force", "18,22"},       {"FTP Probe", "5,18"},
        {"Web App Attack / Scan", "21"},    {"Telnet Session Probe", "14,23"},
        {"SMTP Mail Relay Probe", "11,14"}, {"Decoy Port Probe (9999)", "14"},
        {"Some type a decoy named", "14"},  {"SOC Manual Firewall Blacklist", std::nullopt},
    };
    for (const auto& [threat, categories] : rows)
        EXPECT_EQ(vantrel::abuse_categories(threat), categories) << threat;
}

TEST(AbuseReportFor, WhichAlertsReportAndWhatTheySay) {
    Settings with_key = {{"abuseipdb_key", KEY}, {"never_block", {"198.51.100.0/24"}}};
    struct Row {
        const char* name;
        AlertRecord alert;
        Settings settings;
        std::optional<AbuseReport> report;
    };
    // The reporting rows show that an IPv4-mapped source is sent as plain IPv4, that IPv6 is
    // lowercased, and that the comment is built only from port and threat type, never from the
    // payload. The other rows expect no report: a key that is missing, empty, not text or holds CR
    // LF; an internal or never-blocked source; IPv6 link-local; a source that does not parse; or
    // the manual blacklist.
    const Row rows[] = {
        {"ssh brute force", alert("203.0.113.9", "22", "SSH Brute-Force", "login root / hunter2 | host 192.0.2.50"),
         with_key, AbuseReport{"203.0.113.9", "18,22", "Unsolicited connection to TCP port 22 (SSH Brute-Force)"}},
        {"mapped IPv6 is reported as IPv4", alert("::ffff:203.0.113.9", "80", "Web App Attack / Scan"), with_key,
         AbuseReport{"203.0.113.9", "21", "Unsolicited connection to TCP port 80 (Web App Attack / Scan)"}},
        {"IPv6", alert("2001:DB8::7", "445", "SMB EternalBlue / Share Scan"), with_key,
         AbuseReport{"2001:db8::7", "14,15", "Unsolicited connection to TCP port 445 (SMB EternalBlue / Share Scan)"}},
        {"no key", alert("203.0.113.9", "22", "SSH Brute-Force"), Settings::object(), std::nullopt},
        {"empty key", alert("203.0.113.9", "22", "SSH Brute-Force"), {{"abuseipdb_key", ""}}, std::nullopt},
        {"key that would break the header",
         alert("203.0.113.9", "22", "SSH Brute-Force"),
         {{"abuseipdb_key", "abc\r\nX-Evil: 1"}},
         std::nullopt},
        {"key that is no text", alert("203.0.113.9", "22", "SSH Brute-Force"), {{"abuseipdb_key", 42}}, std::nullopt},
        {"internal source", alert("10.0.0.5", "22", "SSH Brute-Force"), with_key, std::nullopt},
        {"internal source, mapped", alert("::ffff:192.168.1.20", "22", "SSH Brute-Force"), with_key, std::nullopt},
        {"never blocked", alert("198.51.100.4", "22", "SSH Brute-Force"), with_key, std::nullopt},
        {"IPv6 link-local", alert("fe80::1", "22", "SSH Brute-Force"), with_key, std::nullopt},
        {"not an address", alert("0.0.0.0x", "22", "SSH Brute-Force"), with_key, std::nullopt},
        {"the operator's manual block", alert("203.0.113.9", "0", "SOC Manual Firewall Blacklist"), with_key,
         std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(vantrel::abuse_report_for(row.alert, row.settings), row.report) << row.name;
    // Each value is percent-encoded, with blanks as %20 rather than "+", and ":", ",", "&" and "="
    // escaped; fields come in the order ip, categories, comment.
    EXPECT_EQ(vantrel::abuse_report_form({"2001:db8::7", "14,15", "a b&c=d"}),
              "ip=2001%3Adb8%3A%3A7&categories=14%2C15&comment=a%20b%26c%3Dd");
}

// AbuseIPDB over TLS under its own name, on loopback.
class AbuseReportDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        certs = vantrel::test::make_test_certificates(app.path() / "tls", {"api.abuseipdb.com"});
        trust = std::make_unique<vantrel::test::ScopedEnv>("SSL_CERT_FILE", certs.ca_file.string());
        service = std::make_unique<LoopbackHttpServer>(
            [this](const RecordedRequest& r) {
                std::lock_guard lock(mutex);
                // Read under the mutex because the server calls this from its own thread while a
                // test may set answer. With no answer set, every request gets a 200 JSON reply.
                return answer ? answer(r) : ScriptedReply::json(R"({"data":{"abuseConfidenceScore":52}})");
            },
            &certs);
        const std::string port = std::to_string(service->port());
        Settings s;
        s["abuseipdb_key"] = KEY;
        s["abuseipdb_api_base"] = "https://api.abuseipdb.com:" + port;
        s["abuseipdb_resolve"] = {"api.abuseipdb.com:" + port + ":127.0.0.1"};
        ASSERT_TRUE(vantrel::save_config(s));
    }

    // Short limits, a first backoff of 50 ms and a timeout of 3 s, so the retries finish well
    // inside the wait_idle bounds.
    vantrel::AbuseReportLimits quick() {
        vantrel::AbuseReportLimits l;
        l.backoff_first = 50ms;
        l.timeout = 3000ms;
        return l;
    }

    vantrel::test::TempAppDir app;
    vantrel::test::TestCertificates certs;
    std::unique_ptr<vantrel::test::ScopedEnv> trust;
    std::mutex mutex;
    std::function<ScriptedReply(const RecordedRequest&)> answer;
    // Declared last so it is destroyed first: its handler captures this and reads mutex and
    // answer, which must outlive the server.
    std::unique_ptr<LoopbackHttpServer> service;
};

TEST_F(AbuseReportDelivery, OneReportPerSourcePerQuarterHourWithItsFields) {
    // Atomic because the test writes it while the reporter reads it through the clock callable;
    // moving it forward passes time without waiting.
    std::atomic<steady_clock::time_point> now{steady_clock::now()};
    AbuseReporter reporter(quick(), [&] { return now.load(); });
    reporter.post(alert("203.0.113.9", "22", "SSH Brute-Force", "login root / hunter2"));
    reporter.post(alert("203.0.113.9", "2222", "SSH Brute-Force")); // the same source again
    reporter.post(alert("10.0.0.5", "22", "SSH Brute-Force"));      // internal: never
    reporter.post(alert("203.0.113.10", "21", "FTP Probe"));
    ASSERT_TRUE(reporter.wait_idle(15s));
    ASSERT_EQ(service->request_count(), 2u);

    const RecordedRequest r = service->requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/report");
    EXPECT_EQ(r.header("Host"), "api.abuseipdb.com:" + std::to_string(service->port()));
    EXPECT_EQ(r.header("Key"), KEY);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    const auto fields = form_fields(r.body);
    EXPECT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields.at("ip"), "203.0.113.9");
    EXPECT_EQ(fields.at("categories"), "18,22");
    EXPECT_EQ(fields.at("comment"), "Unsolicited connection to TCP port 22 (SSH Brute-Force)");
    // The payload of the first alert is never sent.
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(form_fields(service->requests()[1].body).at("categories"), "5,18");
    EXPECT_EQ(reporter.counters().skipped_recent, 1u);

    // 14 min 59 s after the report the source is still inside its window, so no request is made.
    now = now.load() + 14min + 59s;
    reporter.post(alert("203.0.113.9", "22", "SSH Brute-Force"));
    ASSERT_TRUE(reporter.wait_idle(15s));
    EXPECT_EQ(service->request_count(), 2u);
    // At exactly 15 minutes the window is over and the report goes out.
    now = now.load() + 1s; // fifteen minutes since the report
    reporter.post(alert("203.0.113.9", "22", "SSH Brute-Force"));
    ASSERT_TRUE(reporter.wait_idle(15s));
    EXPECT_EQ(service->request_count(), 3u);
    EXPECT_EQ(reporter.counters().sent, 3u);
}

// The service answers 429 with Retry-After 1, then 503, then success. The test expects four calls
// in all, both reports sent, one rate limit counted and nothing given up.
TEST_F(AbuseReportDelivery, RateLimitsAreWaitedOutAndFailuresRetried) {
    std::atomic<int> calls{0};
    {
        std::lock_guard lock(mutex);
        answer = [&](const RecordedRequest&) {
            const int n = ++calls;
            if (n == 1) {
                auto r = ScriptedReply::json(R"({"errors":[{"detail":"Daily rate limit of 1000 requests exceeded."}]})",
                                             429);
                r.headers = {{"Retry-After", "1"}, {"X-RateLimit-Remaining", "0"}};
                return r;
            }
            if (n == 2)
                return ScriptedReply::json("{}", 503);
            return ScriptedReply::json(R"({"data":{}})");
        };
    }
    AbuseReporter reporter(quick());
    const auto began = steady_clock::now();
    reporter.post(alert("203.0.113.20", "80", "Web App Attack / Scan"));
    reporter.post(alert("203.0.113.21", "80", "Web App Attack / Scan")); // waits behind it
    ASSERT_TRUE(reporter.wait_idle(20s));
    EXPECT_EQ(calls.load(), 4);
    // The elapsed time must cover the one second that Retry-After asked for.
    EXPECT_GE(steady_clock::now() - began, 1s); // Retry-After honoured
    const auto c = reporter.counters();
    EXPECT_EQ(c.sent, 2u);
    EXPECT_EQ(c.rate_limited, 1u);
    EXPECT_EQ(c.given_up, 0u);
}

TEST_F(AbuseReportDelivery, AWrongKeyIsGivenUpAndNeverShown) {
    {
        std::lock_guard lock(mutex);
        answer = [](const RecordedRequest&) {
            return ScriptedReply::json(R"({"errors":[{"detail":"Authentication failed."}]})", 401);
        };
    }
    ::testing::internal::CaptureStderr();
    {
        AbuseReporter reporter(quick());
        reporter.post(alert("203.0.113.30", "22", "SSH Brute-Force"));
        reporter.post(alert("203.0.113.31", "22", "SSH Brute-Force"));
        ASSERT_TRUE(reporter.wait_idle(15s));
        EXPECT_EQ(reporter.counters().given_up, 2u);
        // Each alert is tried once, and after the 401 it counts as given up.
        EXPECT_EQ(service->request_count(), 2u); // a 401 is not resent
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("HTTP 401"), std::string::npos) << said;
    EXPECT_EQ(said.find(KEY), std::string::npos);
    // find equals rfind only when "failed" occurs at most once, so the error is not repeated for
    // the second alert.
    EXPECT_EQ(said.find("failed"), said.rfind("failed")) << "said once: " << said;
}

} // namespace

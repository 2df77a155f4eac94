// The login in front of the dashboard: no near miss of the right credential reaches the
// feed, on the real server and in the request logic; and the comparison takes as long for
// a credential wrong in its first character as for one wrong in its last.
#include "dashboard/basic_auth.h"
#include "dashboard/handler.h"
#include "dashboard/server.h"

#include "core/app_files.h"
#include "dashboard/tls_client.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using test::write_file;

// The credential the tests offer is checked against these settings.
constexpr const char* SETTINGS = R"({"webhook_url": "", "web_user": "admin", "web_pass": "s3cret"})";
// A feed member that only the feed document holds.
constexpr const char* FEED_MARK = "\"total_threats\"";

// Each line in header_lines must end in CRLF; the blank line that closes the head is added here.
std::string request(const std::string& target, const std::string& header_lines) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines + "\r\n";
}

struct NearMiss {
    const char* name;
    std::string bytes; // the whole request
};

// "admin:s3cret" is YWRtaW46czNjcmV0.
std::vector<NearMiss> near_misses() {
    // Builds a feed request whose only extra header is an Authorization line with the given value.
    const auto with = [](const std::string& value) { return request("/api/data", "Authorization: " + value + "\r\n"); };
    // Each row differs from the good request in one point: the header, the scheme, the encoding,
    // the credential, the path, the method or the header name. Rows written out whole also lack
    // the Host line.
    return {
        {"no header", request("/api/data", "")},
        {"empty value", with("")},
        {"scheme alone", with("Basic")},
        {"scheme and blank", "GET /api/data HTTP/1.1\r\nAuthorization: Basic \r\n\r\n"},
        {"other scheme", with("Bearer YWRtaW46czNjcmV0")},
        {"scheme misspelt", with("Basik YWRtaW46czNjcmV0")},
        {"no blank after scheme", with("BasicYWRtaW46czNjcmV0")},
        {"credential second after two blanks", with("Basic  YWRtaW46czNjcmV0")},
        {"wrong password", with("Basic YWRtaW46czNjcmV1")},                 // admin:s3creu
        {"password with one more character", with("Basic YWRtaW46czNjcmV0eA==")}, // admin:s3cretx
        {"password one character short", with("Basic YWRtaW46czNjcmU=")},     // admin:s3cre
        {"password in upper case", with("Basic YWRtaW46UzNDUkVU")},           // admin:S3CRET
        {"empty password", with("Basic YWRtaW46")},                           // admin:
        {"no colon", with("Basic YWRtaW5zM2NyZXQ=")},                         // admins3cret
        {"wrong name", with("Basic cm9vdDpzM2NyZXQ=")},                       // root:s3cret
        {"name in upper case", with("Basic QURNSU46czNjcmV0")},               // ADMIN:s3cret
        {"name and password swapped", with("Basic czNjcmV0OmFkbWlu")},        // s3cret:admin
        {"empty name", with("Basic OnMzY3JldA==")},                           // :s3cret
        {"trailing NUL", with("Basic YWRtaW46czNjcmV0AA==")},                 // admin:s3cret\0
        {"last group unfinished", with("Basic YWRtaW46czNjcmV0eA")},
        {"right credential as the second header",
         request("/api/data", "Authorization: Basic cm9vdDpyb290\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n")},
        {"right credential under another name", request("/api/data", "X-Authorization: Basic YWRtaW46czNjcmV0\r\n")},
        {"proxy login", request("/api/data", "Proxy-Authorization: Basic YWRtaW46czNjcmV0\r\n")},
        {"blank before the colon", "GET /api/data HTTP/1.1\r\nAuthorization : Basic YWRtaW46czNjcmV0\r\n\r\n"},
        {"feed path with a query", request("/api/data?x=1", "")},
        {"feed path doubled slash", request("//api/data", "")},
        {"HEAD with the right login", "HEAD /api/data HTTP/1.1\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n"},
        {"lower-case method", "get /api/data HTTP/1.1\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n"},
    };
}

// The one request that must get the feed.
const std::string GOOD = request("/api/data", "Authorization: Basic YWRtaW46czNjcmV0\r\n");

// Returns everything up to the first CRLF, or the whole answer when there is none.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(LoginGate, RequestLogicGivesNoFeedWithoutTheLogin) {
    // Counts snapshot calls, so a refused request can be shown to have built no feed at all.
    int snapshots = 0;
    dashboard::RequestContext context;
    // A fixed date, so the responses do not depend on the clock.
    context.date = "Thu, 01 Jan 2026 00:00:00 GMT";
    context.settings = [] { return Settings::parse(SETTINGS); };
    context.snapshot = [&] {
        ++snapshots;
        return FeedSnapshot{};
    };
    // The good request must first get the feed with one snapshot; otherwise the refusals below
    // would prove nothing.
    ASSERT_NE(dashboard::respond_to_bytes(GOOD, context).find(FEED_MARK), std::string::npos);
    ASSERT_EQ(snapshots, 1);

    for (const NearMiss& row : near_misses()) {
        SCOPED_TRACE(row.name);
        snapshots = 0;
        const std::string answer = dashboard::respond_to_bytes(row.bytes, context);
        EXPECT_EQ(answer.find(FEED_MARK), std::string::npos);
        EXPECT_EQ(snapshots, 0);
        // Besides lacking the feed, the answer may not report success with any other body.
        EXPECT_EQ(answer.find(" 200 OK"), std::string::npos) << status_line(answer);
    }

    // Without a password in the settings nobody gets in, whatever is offered.
    for (const char* settings : {R"({"web_user": "admin", "web_pass": ""})", R"({"web_user": "admin"})",
                                 R"({"web_user": "admin", "web_pass": null})"}) {
        SCOPED_TRACE(settings);
        context.settings = [settings] { return Settings::parse(settings); };
        snapshots = 0;
        for (const std::string& bytes : {request("/api/data", "Authorization: Basic YWRtaW46\r\n"), GOOD}) {
            // The same 401 status line is expected whatever is offered.
            EXPECT_EQ(status_line(dashboard::respond_to_bytes(bytes, context)), "HTTP/1.0 401 Unauthorized");
        }
        EXPECT_EQ(snapshots, 0);
    }
}

TEST(LoginGate, ServerGivesNoFeedWithoutTheLogin) {
    test::TempAppDir app;
    write_file(CONFIG_FILE(), SETTINGS);
    DashboardServerOptions options;
    options.bind_address = "127.0.0.1";
    options.snapshot = [] { return FeedSnapshot{}; };
    DashboardServer server(options);
    // Port 0 lets the system pick a free port, which port() then reports.
    ASSERT_TRUE(server.open(0));
    ASSERT_TRUE(server.uses_tls());
    // run() serves on this thread until stop() is called below, and the thread is joined after
    // that.
    std::thread serving([&] { server.run(); });

    const test::Reply good = test::https_exchange(server.port(), GOOD, CERT_FILE());
    EXPECT_NE(good.bytes.find(FEED_MARK), std::string::npos) << good.bytes.substr(0, 200);
    for (const NearMiss& row : near_misses()) {
        SCOPED_TRACE(row.name);
        const test::Reply reply = test::https_exchange(server.port(), row.bytes, CERT_FILE());
        // The TLS handshake still succeeds, so the refusal comes from the login check and not from
        // a failed connection.
        EXPECT_TRUE(reply.handshake_ok);
        EXPECT_EQ(reply.bytes.find(FEED_MARK), std::string::npos);
        EXPECT_EQ(reply.bytes.find(" 200 OK"), std::string::npos) << status_line(reply.bytes);
    }
    // Plain HTTP to the TLS port gets nothing either.
    const test::Reply plain = test::plain_exchange(server.port(), GOOD);
    EXPECT_EQ(plain.bytes.find(FEED_MARK), std::string::npos);

    server.stop();
    serving.join();
}

// Median time of one call over a batch, for two credentials measured in alternation, so
// that load on the machine falls on both alike. Gives the ratio of the two medians.
double median_ratio(const std::optional<std::string>& a, const std::optional<std::string>& b,
                    const Settings& settings, int rounds, int batch) {
    using clock = std::chrono::steady_clock;
    // One sample list per credential, rounds samples each; every sample is the time of batch
    // calls.
    std::vector<double> ta, tb;
    ta.reserve(rounds);
    tb.reserve(rounds);
    // Storing each result in a volatile keeps the compiler from dropping the calls being timed.
    volatile bool sink = false;
    const auto measure = [&](const std::optional<std::string>& header) {
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) sink = dashboard::authenticate(header, settings);
        return std::chrono::duration<double, std::nano>(clock::now() - start).count();
    };
    for (int r = 0; r < rounds; ++r) {
        // Even rounds time a first and odd rounds time b first, so any advantage of going second
        // falls on both alike.
        if (r % 2 == 0) {
            ta.push_back(measure(a));
            tb.push_back(measure(b));
        } else {
            tb.push_back(measure(b));
            ta.push_back(measure(a));
        }
    }
    (void)sink;
    // nth_element puts the middle value at index size/2 without a full sort; with 101 samples that
    // is index 50, the exact median.
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    // For example, medians of 1000 ns and 900 ns give a ratio of about 1.11.
    return median(ta) / median(tb);
}

// Standard Base64 with padding. Each full group of three bytes forms a 24-bit value cut into four
// 6-bit indexes. For 5 bytes, one group gives four characters and the two bytes left give three
// more plus one '=', eight in all.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One byte left gives two characters and '=='; two bytes left give three characters and '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A statistical comparison, not a timing target: the medians of the two distributions must
// agree within a generous bound. Load on the machine can still skew one attempt, so a few
// are allowed before the difference counts.
TEST(LoginTiming, WrongFirstAndWrongLastCharacterTakeTheSameTime) {
    // Long texts, so an early-exit comparison would differ by far more than the noise.
    const std::string password(512, 'p');
    const std::string user = "operator";
    struct Row {
        const char* name;
        std::string stored;
        std::string wrong_first; // the offered "user:password"
        std::string wrong_last;
        int batch;
    };
    // The stored value for the hashed row: fixed text followed by the Base64 of 32 equal bytes.
    const std::string pbkdf2 = "pbkdf2_sha256$2000$c2FsdA$" + base64(std::string(32, '\x5a'));
    // In each row the two offered credentials differ from the right one only at the first or only
    // at the last character of the part under test. The hashed row times 4 calls per sample
    // instead of 200.
    const Row rows[] = {
        {"plain password", password, user + ":q" + password.substr(1), user + ":" + password.substr(1) + "q", 200},
        {"user name", password, "Xperator:" + password, "operatoX:" + password, 200},
        {"hashed password", pbkdf2, user + ":Xbcdefgh", user + ":abcdefgX", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Settings settings = {{"web_user", user}, {"web_pass", row.stored}};
        const std::optional<std::string> first = "Basic " + base64(row.wrong_first);
        const std::optional<std::string> last = "Basic " + base64(row.wrong_last);
        // Both must be refused, so the comparison is between two failing checks.
        ASSERT_FALSE(dashboard::authenticate(first, settings));
        ASSERT_FALSE(dashboard::authenticate(last, settings));
        constexpr int attempts = 5;
        // A ratio passes when it lies strictly between 1/1.25 and 1.25, that is between 0.8 and
        // 1.25.
        constexpr double bound = 1.25;
        double ratio = 0;
        int attempt = 0;
        // Up to five tries of 101 rounds each; the loop stops at the first ratio inside the bound.
        for (; attempt < attempts; ++attempt) {
            ratio = median_ratio(first, last, settings, 101, row.batch);
            if (ratio < bound && ratio > 1 / bound) break;
        }
        // attempt equals attempts only when no try fell inside the bound.
        EXPECT_LT(attempt, attempts) << "median time ratio wrong-first / wrong-last: " << ratio;
    }
}

} // namespace
} // namespace vantrel

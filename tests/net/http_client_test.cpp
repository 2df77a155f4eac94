/*
 * Exercises http_request against a LoopbackHttpServer that records each request and answers with a
 * scripted reply: exact headers sent, redirects, per-wait and total time limits, body size limits,
 * cancellation, refused connections and schemes, TLS verification through SSL_CERT_FILE, resolve
 * overrides and percent_encode. Each test builds a server whose handler picks a reply from the
 * request target, issues one or more HttpRequests, then checks both the response and what the
 * server recorded. TLS tests create certificates in a per-process temp directory and point
 * SSL_CERT_FILE at their CA through ScopedEnv, so the trusted roots change only inside that scope.
 */
#include "net/http_client.h"
#include "net/loopback_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using vantrel::net::http_request;
using vantrel::net::HttpRequest;
using vantrel::test::LoopbackHttpServer;
using vantrel::test::RecordedRequest;
using vantrel::test::ScriptedReply;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Tests compare the result as a vector, so the recorded header order is checked as well as the set
// of names.
std::vector<std::string> header_names(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers)
        names.push_back(k);
    return names;
}

std::chrono::milliseconds elapsed_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

} // namespace

TEST(HttpClient, GetSendsOnlyTheGivenHeaders) {
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply::json(R"({"a": 1})"); });
    HttpRequest req;
    req.url = server.base_url() + "/json/1.2.3.4?fields=country,city,isp";
    req.headers = {{"User-Agent", "Vantrel-Test/1"}};
    const auto resp = http_request(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, R"({"a": 1})");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/json/1.2.3.4?fields=country,city,isp");
    // Host is added by the client and comes first; no header besides it and the given User-Agent
    // may appear.
    EXPECT_EQ(header_names(got[0]), (std::vector<std::string>{"Host", "User-Agent"}));
    // Host carries the loopback address together with the server's port.
    EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, GetWithNoHeadersSendsHostAlone) {
    LoopbackHttpServer server;
    HttpRequest req;
    req.url = server.base_url() + "/";
    ASSERT_TRUE(http_request(req).ok);
    EXPECT_EQ(header_names(server.requests().at(0)), (std::vector<std::string>{"Host"}));
}

TEST(HttpClient, PostSendsBodyWithoutExpectOrDefaultContentType) {
    LoopbackHttpServer server;
    const std::string body(5000, 'x'); // large enough that curl would ask for 100-continue by default
    HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/hook";
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "UA"}};
    req.body = body;
    ASSERT_TRUE(http_request(req).ok);
    const auto got = server.requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, body);
    // Content-Length follows the given headers; the bare POST below shows that no Content-Type is
    // added when none is given.
    EXPECT_EQ(header_names(got), (std::vector<std::string>{"Host", "Content-Type", "User-Agent", "Content-Length"}));

    HttpRequest bare;
    bare.method = "POST";
    bare.url = server.base_url() + "/bare";
    bare.body = "abc";
    ASSERT_TRUE(http_request(bare).ok);
    EXPECT_EQ(header_names(server.requests().at(1)), (std::vector<std::string>{"Host", "Content-Length"}));
}

TEST(HttpClient, RedirectsFollowedOrNotAndStatusReported) {
    LoopbackHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/old")
            return ScriptedReply::redirect("/new", 301);
        if (r.target == "/new")
            return ScriptedReply::json("final");
        return ScriptedReply::json("slow down", 429);
    });
    HttpRequest req;
    req.url = server.base_url() + "/old";
    auto resp = http_request(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "final");
    // effective_url reports the address after redirects, not the one requested.
    EXPECT_EQ(resp.effective_url, server.base_url() + "/new");

    req.follow_redirects = false;
    // With following turned off, the 301 itself is the result and still counts as ok; ok means an
    // answer arrived, not a 2xx, as the 429 below also shows.
    resp = http_request(req);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, 301);

    req.url = server.base_url() + "/busy";
    resp = http_request(req);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, 429);
    EXPECT_EQ(resp.body, "slow down");
}

TEST(HttpClient, SilentServerFailsAfterTheWaitLimit) {
    LoopbackHttpServer server([](const RecordedRequest&) {
        ScriptedReply r;
        r.hang = true;
        return r;
    });
    HttpRequest req;
    req.url = server.base_url() + "/";
    req.read_timeout = 400ms;
    const auto start = SteadyClock::now();
    const auto resp = http_request(req);
    EXPECT_FALSE(resp.ok);
    // The 390 ms lower bound leaves 10 ms of timer slack under the 400 ms limit; the 3 s upper
    // bound shows the wait did not run on indefinitely.
    EXPECT_GE(elapsed_since(start), 390ms);
    EXPECT_LT(elapsed_since(start), 3s);
}

TEST(HttpClient, WaitLimitAppliesToEachWaitNotTheWholeExchange) {
    LoopbackHttpServer server([](const RecordedRequest&) {
        ScriptedReply r;
        r.body_parts = {"aa", "bb", "cc", "dd", "ee"};
        r.part_interval = 200ms;
        return r;
    });
    HttpRequest req;
    req.url = server.base_url() + "/";
    // Five parts 200 ms apart keep every single gap under 600 ms even though the whole answer
    // takes longer, so success shows the limit applies to each wait.
    req.read_timeout = 600ms; // the whole answer takes about 800 ms
    const auto resp = http_request(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body, "aabbccddee");
}

TEST(HttpClient, TotalLimitEndsAnExchangeThatKeepsTrickling) {
    LoopbackHttpServer server([](const RecordedRequest&) {
        ScriptedReply r;
        r.body_parts = std::vector<std::string>(20, "x");
        r.part_interval = 100ms;
        return r;
    });
    HttpRequest req;
    req.url = server.base_url() + "/";
    // Twenty parts 100 ms apart take about two seconds, well past 500 ms, while no single gap is
    // long, so only the total limit can end this exchange.
    req.total_timeout = 500ms;
    const auto resp = http_request(req);
    EXPECT_FALSE(resp.ok);
}

TEST(HttpClient, BodyLargerThanTheLimitFails) {
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply::json(std::string(100, 'z')); });
    HttpRequest req;
    req.url = server.base_url() + "/";
    req.max_body = 99;
    // A 100-byte body with a limit of 99 fails and leaves the body empty; with a limit of exactly
    // 100 it passes, so the limit is inclusive.
    auto resp = http_request(req);
    EXPECT_FALSE(resp.ok);
    EXPECT_TRUE(resp.body.empty());
    req.max_body = 100;
    resp = http_request(req);
    EXPECT_TRUE(resp.ok);
    EXPECT_EQ(resp.body.size(), 100u);
}

TEST(HttpClient, WithoutReadingTheBodyReturnsAtTheStatusLine) {
    LoopbackHttpServer server([](const RecordedRequest&) {
        ScriptedReply r;
        r.status = 204;
        r.body_parts = {"a", "b"};
        r.part_interval = 20s; // the answer never completes while the test runs
        return r;
    });
    HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/";
    req.body = "{}";
    // With read_body off the call returns once the status is known; the 20 s part interval would
    // otherwise keep it waiting far beyond the 5 s bound checked below.
    req.read_body = false;
    const auto start = SteadyClock::now();
    const auto resp = http_request(req);
    EXPECT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 204);
    EXPECT_LT(elapsed_since(start), 5s);
    // The request body is still sent in full.
    EXPECT_EQ(server.requests().at(0).body, "{}");
}

TEST(HttpClient, CancellationEndsAWait) {
    LoopbackHttpServer server([](const RecordedRequest&) {
        ScriptedReply r;
        r.hang = true;
        return r;
    });
    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.url = server.base_url() + "/";
    req.read_timeout = 30s;
    req.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        // The flag is set only after the server has recorded the request, so the cancellation hits
        // the client while it waits for an answer.
        server.wait_for_requests(1, 5s);
        cancel = true;
    });
    const auto start = SteadyClock::now();
    const auto resp = http_request(req);
    // Joined before the checks so the thread never outlives cancel or the server it refers to.
    canceller.join();
    EXPECT_FALSE(resp.ok);
    // The 30 s read limit is far above this bound, so only the cancelled callback can have ended
    // the wait.
    EXPECT_LT(elapsed_since(start), 5s);
}

TEST(HttpClient, RefusedConnectionAndForeignSchemesFail) {
    int port = 0;
    {
        LoopbackHttpServer probe;
        port = probe.port();
    } // closed again: nothing listens there now
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto resp = http_request(req);
    EXPECT_FALSE(resp.ok);
    // A failure must come with a non-empty error text.
    EXPECT_FALSE(resp.error.empty());

    // Non-HTTP schemes and an unknown one are all refused.
    for (const char* url : {"file:///etc/hostname", "httpx://127.0.0.1/", "ftp://127.0.0.1/"}) {
        req.url = url;
        EXPECT_FALSE(http_request(req).ok) << url;
    }
}

TEST(HttpClient, HttpsVerifiesAgainstTheRootsOfSslCertFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel-net-" + std::to_string(::getpid()));
    const auto certs = vantrel::test::make_test_certificates(dir);
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply::json("secure"); }, &certs);
    // Passing certificates makes the server serve HTTPS.
    ASSERT_EQ(server.base_url().rfind("https://", 0), 0u);
    HttpRequest req;
    req.url = server.base_url() + "/x";
    {
        vantrel::test::ScopedEnv env("SSL_CERT_FILE", certs.ca_file.string());
        const auto resp = http_request(req);
        ASSERT_TRUE(resp.ok) << resp.error;
        EXPECT_EQ(resp.body, "secure");
        req.url = "https://localhost:" + std::to_string(server.port()) + "/x";
        // The same server is also reached as localhost, so verification must accept that name with
        // these certificates.
        EXPECT_TRUE(http_request(req).ok);
    }
    {
        // The same server is refused when its CA is not among the trusted roots.
        const auto other = vantrel::test::make_test_certificates(dir / "other");
        // Roots from a second, unrelated CA replace the first for this scope only.
        vantrel::test::ScopedEnv env("SSL_CERT_FILE", other.ca_file.string());
        const auto resp = http_request(req);
        EXPECT_FALSE(resp.ok);
    }
    std::filesystem::remove_all(dir);
}

TEST(HttpClient, HeadersOfTheFinalAnswerOnly) {
    LoopbackHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/old") {
            auto reply = ScriptedReply::redirect("/new", 302);
            reply.headers.emplace_back("X-RateLimit-Remaining", "4");
            return reply;
        }
        auto reply = ScriptedReply::json(R"({"retry_after": 1.5})", 429);
        reply.headers.emplace_back("x-ratelimit-remaining", "  0 ");
        reply.headers.emplace_back("Retry-After", "2");
        return reply;
    });
    HttpRequest req;
    req.url = server.base_url() + "/old";
    auto resp = http_request(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 429);
    // Lookup ignores case, values are trimmed, and only the final answer's headers are kept.
    EXPECT_EQ(resp.header("X-RateLimit-Remaining"), "0"); // the redirect's "4" is gone, blanks trimmed
    EXPECT_EQ(resp.header("retry-after"), "2");
    // Content-Type comes from the json reply helper.
    EXPECT_EQ(resp.header("Content-Type"), "application/json");
    EXPECT_EQ(resp.header("X-Missing"), std::nullopt);

    req.read_body = false;
    resp = http_request(req);
    // Without reading the body, no headers are collected.
    EXPECT_TRUE(resp.headers.empty());
}

TEST(HttpClient, ResolveEntryKeepsTheHostNameForTls) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel-net-resolve-" + std::to_string(::getpid()));
    const auto certs = vantrel::test::make_test_certificates(dir, {"hooks.example.test"});
    LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply::json("named"); }, &certs);
    vantrel::test::ScopedEnv env("SSL_CERT_FILE", certs.ca_file.string());
    const std::string port = std::to_string(server.port());
    HttpRequest req;
    req.url = "https://hooks.example.test:" + port + "/x";
    // The resolve entry takes the form name:port:address and maps the name to loopback while the
    // URL keeps the name, so TLS checks the certificate against hooks.example.test and Host
    // carries it.
    req.resolve = {"hooks.example.test:" + port + ":127.0.0.1"};
    const auto resp = http_request(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body, "named");
    EXPECT_EQ(server.requests().at(0).header("Host"), "hooks.example.test:" + port);

    // A name the certificate does not hold is refused, mapped or not.
    req.url = "https://other.example.test:" + port + "/x";
    req.resolve = {"other.example.test:" + port + ":127.0.0.1"};
    // Mapping the address does not help a name missing from the certificate.
    EXPECT_FALSE(http_request(req).ok);
    std::filesystem::remove_all(dir);
}

TEST(PercentEncode, KeepsUnreservedAndEscapesTheRest) {
    struct Row {
        const char* name;
        std::string in;
        std::string keep;
        std::string out;
    };
    // keep lists characters left unescaped, as with ':' in the IPv6 row; escapes use uppercase
    // hex, and the control row needs an explicit length so its embedded NUL stays in the string.
    const Row rows[] = {
        {"ipv4", "203.0.113.7", "", "203.0.113.7"},
        {"ipv6 with colon kept", "2001:db8::1", ":", "2001:db8::1"},
        {"path and query", "a/../b?c#d", "", "a%2F..%2Fb%3Fc%23d"},
        {"host change attempt", "@evil.example", "", "%40evil.example"},
        {"space and percent", "a b%", "", "a%20b%25"},
        {"utf-8 bytes", "\xC3\xA9", "", "%C3%A9"},
        {"control", std::string("\r\n\0", 3), "", "%0D%0A%00"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vantrel::net::percent_encode(row.in, row.keep), row.out) << row.name;
}

// An HTTPS address never continues over another scheme: a redirect to plain HTTP (or from
// there anywhere) is not followed, while one to another HTTPS address is. A plain HTTP
// address may still be sent on to HTTPS.
TEST(HttpClient, HttpsNeverFollowsARedirectToPlainHttp) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel-net-redir-" + std::to_string(::getpid()));
    const auto certs = vantrel::test::make_test_certificates(dir);
    vantrel::test::ScopedEnv env("SSL_CERT_FILE", certs.ca_file.string());
    LoopbackHttpServer plain([](const RecordedRequest&) { return ScriptedReply::json("plain"); });
    LoopbackHttpServer other_tls([](const RecordedRequest&) { return ScriptedReply::json("tls"); }, &certs);
    LoopbackHttpServer secure(
        [&](const RecordedRequest& r) {
            if (r.target == "/to-plain") return ScriptedReply::redirect(plain.base_url() + "/x", 302);
            return ScriptedReply::redirect(other_tls.base_url() + "/x", 301);
        },
        &certs);
    HttpRequest req;
    req.url = secure.base_url() + "/to-plain";
    const auto downgraded = http_request(req);
    // Either a failure or a non-200 result is accepted, but the plain server must have seen no
    // request at all.
    EXPECT_FALSE(downgraded.ok && downgraded.status == 200) << downgraded.body;
    EXPECT_EQ(plain.request_count(), 0u);

    req.url = secure.base_url() + "/to-tls";
    const auto followed = http_request(req);
    ASSERT_TRUE(followed.ok) << followed.error;
    EXPECT_EQ(followed.body, "tls");

    // The upgrade redirect goes from plain HTTP to HTTPS, which the client is expected to follow.
    LoopbackHttpServer upgrade([&](const RecordedRequest&) { return ScriptedReply::redirect(other_tls.base_url() + "/x"); });
    req.url = upgrade.base_url() + "/";
    const auto upgraded = http_request(req);
    ASSERT_TRUE(upgraded.ok) << upgraded.error;
    EXPECT_EQ(upgraded.body, "tls");
    std::filesystem::remove_all(dir);
}

// GET /api/blocklist: the standing blocks for other firewalls, behind the login or a
// read-only token; read by curl and loaded into a real nftables set.
#include "dashboard/blocklist_page.h"

#include "core/app_files.h"
#include "core/block_list.h"
#include "dashboard/handler.h"
#include "dashboard/server.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"
#include "tls_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::https_exchange;
using test::read_file;
using test::write_file;

constexpr const char* GOOD_AUTH = "Authorization: Basic YWRtaW46czNjcmV0\r\n"; // admin:s3cret
constexpr const char* TOKEN = "f00dfeed-0123456789abcdef";

std::string settings_json(const char* token_json) {
    return std::string(R"({"webhook_url": "", "web_user": "admin", "web_pass": "s3cret", "blocklist_token": )") +
           token_json + "}";
}

BlockEntry entry(const char* address, std::optional<TimePoint> expires = std::nullopt) {
    return {address, TimePoint{} + 1h, expires, "SSH Brute-Force", "22"};
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}
std::string header_of(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const auto begin = at + name.size() + 4;
    return answer.substr(begin, answer.find("\r\n", begin) - begin);
}

TEST(BlocklistText, StandingBlocksOncePerAddressInFileOrder) {
    const TimePoint now = TimePoint{} + 24h;
    const std::vector<BlockEntry> entries = {
        entry("203.0.113.7"),              // permanent
        entry("198.51.100.2", now + 1min), // still standing
        entry("192.0.2.1", now),           // expired this instant
        entry("2001:db8::5"),              // IPv6
        entry("203.0.113.7", now + 1h),    // the same address again
        entry("192.0.2.9", now - 1s),      // expired
    };
    EXPECT_EQ(dashboard::blocklist_text(entries, now), "203.0.113.7\n198.51.100.2\n2001:db8::5\n");
    EXPECT_EQ(dashboard::blocklist_text({}, now), "");
}

TEST(BlocklistToken, OpensTheBlockListOnlyWithTheConfiguredToken) {
    const Settings with_token = Settings::parse(settings_json(R"("f00dfeed-0123456789abcdef")"));
    struct Row {
        const char* name;
        std::string target;
        std::string authorization; // empty: none
        Settings settings;
        bool admitted;
    };
    const Row rows[] = {
        {"bearer", "/api/blocklist", std::string("Bearer ") + TOKEN, with_token, true},
        {"bearer, scheme in other case", "/api/blocklist", std::string("bEARER ") + TOKEN, with_token, true},
        {"query", std::string("/api/blocklist?token=") + TOKEN, "", with_token, true},
        {"query, percent-encoded, after another member", "/api/blocklist?x=1&token=f00dfeed%2D0123456789abcdef", "",
         with_token, true},
        {"wrong bearer", "/api/blocklist", "Bearer f00dfeed-0123456789abcdeX", with_token, false},
        {"token cut short", "/api/blocklist?token=f00dfeed", "", with_token, false},
        {"bad percent-encoding", "/api/blocklist?token=%zz", "", with_token, false},
        {"no token offered", "/api/blocklist", "", with_token, false},
        {"Basic credentials are no token", "/api/blocklist", "Basic YWRtaW46czNjcmV0", with_token, false},
        {"the token opens no other route", std::string("/api/data?token=") + TOKEN, "", with_token, false},
        {"nor the metrics", "/metrics", std::string("Bearer ") + TOKEN, with_token, false},
        {"no token configured", "/api/blocklist?token=", "", Settings::parse(settings_json("null")), false},
        {"an empty token opens nothing", "/api/blocklist?token=", "", Settings::parse(settings_json(R"("")")), false},
        {"a token that is no text", "/api/blocklist?token=42", "", Settings::parse(settings_json("42")), false},
    };
    for (const Row& row : rows) {
        dashboard::HttpRequest request{"GET", row.target, "HTTP/1.1", {}};
        if (!row.authorization.empty())
            request.headers.emplace_back("Authorization", row.authorization);
        EXPECT_EQ(dashboard::blocklist_token_admits(request, row.settings), row.admitted) << row.name;
    }
}

class BlocklistServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(CONFIG_FILE(), settings_json(R"("f00dfeed-0123456789abcdef")"));
        const TimePoint now = std::chrono::system_clock::now();
        ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), {entry("203.0.113.7"), entry("192.0.2.1", now - 1min),
                                                         entry("198.51.100.2", now + 1h), entry("2001:db8::5")}));
        DashboardServerOptions options;
        options.bind_address = "127.0.0.1";
        server = std::make_unique<DashboardServer>(options);
        ASSERT_TRUE(server->open(0));
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
    }
    std::string get(const std::string& target, const std::string& extra = {}) {
        return https_exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n",
                              CERT_FILE())
            .bytes;
    }

    test::TempAppDir app;
    std::unique_ptr<DashboardServer> server;
    std::thread thread;
};

TEST_F(BlocklistServerTest, LoginOrTokenGiveTheListWithATagThatRevalidates) {
    const std::string expected = "203.0.113.7\n198.51.100.2\n2001:db8::5\n";
    const std::string by_login = get("/api/blocklist", GOOD_AUTH);
    EXPECT_EQ(status_line(by_login), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(by_login, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body_of(by_login), expected);
    const std::string etag = header_of(by_login, "ETag");
    ASSERT_FALSE(etag.empty());

    const std::string by_token = get(std::string("/api/blocklist?token=") + TOKEN);
    EXPECT_EQ(body_of(by_token), expected);
    EXPECT_EQ(header_of(by_token, "ETag"), etag);

    const std::string unchanged =
        get("/api/blocklist", std::string("Authorization: Bearer ") + TOKEN + "\r\nIf-None-Match: " + etag + "\r\n");
    EXPECT_EQ(status_line(unchanged), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(body_of(unchanged), "");

    // A new block: the tag changes and the old one no longer matches.
    auto list = read_block_list(BLOCK_LIST_FILE());
    ASSERT_TRUE(list);
    list.value->entries.push_back(entry("192.0.2.77"));
    ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), list.value->entries));
    const std::string changed = get("/api/blocklist", std::string(GOOD_AUTH) + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(status_line(changed), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(changed), expected + "192.0.2.77\n");
    EXPECT_NE(header_of(changed, "ETag"), etag);

    // Without either: the login's refusal, and the token opens nothing else.
    EXPECT_EQ(status_line(get("/api/blocklist")), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(get("/api/blocklist?token=wrong")), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(get(std::string("/api/data?token=") + TOKEN)), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(get("/", std::string("Authorization: Bearer ") + TOKEN + "\r\n")),
              "HTTP/1.0 401 Unauthorized");
}

TEST_F(BlocklistServerTest, AnUnreadableListIsNoEmptyList) {
    write_file(BLOCK_LIST_FILE(), "{ not a list");
    const std::string answer = get("/api/blocklist", GOOD_AUTH);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(header_of(answer, "ETag"), "");
}

// curl fetches the list as a firewall host would, and nft loads it into a set in a network
// namespace made for the test.
TEST_F(BlocklistServerTest, CurlFeedsARealNftablesSet) {
    if (!platform::is_admin())
        GTEST_SKIP() << "needs root for a network namespace";
    if (std::system("command -v curl >/dev/null && command -v nft >/dev/null && command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "curl, nft or unshare is missing";
    const auto dir = app.path();
    const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/api/blocklist";
    ASSERT_EQ(std::system(("curl -sSf --cacert '" + CERT_FILE().string() + "' -H 'Authorization: Bearer " + TOKEN +
                           "' -o '" + (dir / "list").string() + "' " + url)
                              .c_str()),
              0);
    // The README's recipe, its list file moved: IPv4 lines into one set, IPv6 into another,
    // in one transaction; run twice, as a timer would, to show it is repeatable.
    std::string recipe = "f='" + (dir / "list").string() + "'; for round in 1 2; do\n";
    recipe += R"(v4=$(grep -v : "$f" | paste -sd, -)
v6=$(grep : "$f" | paste -sd, -)
{
  echo 'table inet vantrel_shared {'
  echo '  set v4 { type ipv4_addr; }'
  echo '  set v6 { type ipv6_addr; }'
  echo '  chain input { type filter hook input priority -5; }'
  echo '}'
  echo 'flush chain inet vantrel_shared input'
  echo 'add rule inet vantrel_shared input ip saddr @v4 drop'
  echo 'add rule inet vantrel_shared input ip6 saddr @v6 drop'
  echo 'flush set inet vantrel_shared v4'
  echo 'flush set inet vantrel_shared v6'
  [ -z "$v4" ] || echo "add element inet vantrel_shared v4 { $v4 }"
  [ -z "$v6" ] || echo "add element inet vantrel_shared v6 { $v6 }"
} | nft -f - || exit 1
done
nft list table inet vantrel_shared
)";
    const std::string script_file = (dir / "recipe.sh").string();
    write_file(script_file, recipe);
    const std::string out = (dir / "nft.out").string();
    ASSERT_EQ(std::system(("unshare --net sh '" + script_file + "' > '" + out + "' 2>&1").c_str()), 0)
        << read_file(out);
    const std::string listed = read_file(out);
    EXPECT_EQ(listed.find("ip saddr @v4 drop"), listed.rfind("ip saddr @v4 drop")) << "rules piled up\n" << listed;
    for (const char* address : {"203.0.113.7", "198.51.100.2", "2001:db8::5"})
        EXPECT_NE(listed.find(address), std::string::npos) << address << " not in\n" << listed;
    EXPECT_EQ(listed.find("192.0.2.1"), std::string::npos) << "an expired block was shared\n" << listed;
}

} // namespace
} // namespace vantrel

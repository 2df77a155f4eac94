// Interactive decoys over real loopback sockets: the conversation runner, its limits and
// the one line each connection leaves.
#include "decoys/listener_manager.h"

#include "core/app_files.h"

#include "decoys/decoy_protocol.h"
#include "decoys/decoy_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::PeerMode;

// Runs during static initialisation, before any thread; an empty string means the process is in
// its own namespace, otherwise it holds the reason used in skip messages.
const std::string netns_problem = test::enter_private_netns();

// Overall and idle limits short enough for the rows' timing bounds: 2.5 s per connection and 0.8 s
// of silence.
constexpr auto OVERALL = 2500ms;
constexpr auto IDLE = 800ms;

DecoyOptions interactive() {
    DecoyOptions options;
    options.mode = decoys::DecoyMode::interactive;
    options.limits.overall = OVERALL;
    options.limits.idle = IDLE;
    return options;
}

// A client that sends `pieces` one after another, `gap` apart, then reads until the decoy
// closes. Gives how long the connection stayed open.
std::chrono::duration<double> trickle(int port, const std::string& source, const std::vector<std::string>& pieces,
                                      std::chrono::milliseconds gap) {
    // The 10-second receive timeout bounds the drain loop below if the decoy never closes.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Binding to a chosen 127.x.x.x source lets the log line be matched to this client by src_ip;
    // loopback accepts any address in 127/8.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Timing starts before connect, so the duration covers the whole connection; a failed connect
    // gives zero.
    const auto started = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return {};
    }
    for (const auto& piece : pieces) {
        // MSG_NOSIGNAL turns a send after the decoy has closed into an error instead of SIGPIPE,
        // and the loop stops sending.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
            break;
        // The gap follows every piece, the last included, so four pieces 100 ms apart spend 400 ms
        // before the drain starts.
        std::this_thread::sleep_for(gap);
    }
    char buf[4096];
    // Drains until the decoy closes (0), an error, or the receive timeout.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return std::chrono::steady_clock::now() - started;
}

// Waits up to 10 s for count lines; each must be printable ASCII and the only one for its src_ip,
// and a line without src_ip is keyed by an empty string.
std::map<std::string, nlohmann::ordered_json> lines_by_source(std::size_t count) {
    std::map<std::string, nlohmann::ordered_json> by_source;
    for (const auto& line : test::wait_for_lines(count, 10s)) {
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
        auto json = nlohmann::ordered_json::parse(line);
        const std::string source = json.value("src_ip", "");
        EXPECT_FALSE(by_source.contains(source)) << "two lines for one connection: " << line;
        by_source[source] = std::move(json);
    }
    return by_source;
}

std::vector<std::string> keys(const nlohmann::ordered_json& json) {
    std::vector<std::string> names;
    for (auto it = json.begin(); it != json.end(); ++it)
        names.push_back(it.key());
    return names;
}

// manager is declared after app_dir, so it is built after the temporary directory exists and
// destroyed before it goes away.
class InteractiveDecoys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!manager.listen_port(23).ok)
            GTEST_SKIP() << "cannot listen on port 23; "
                         << (netns_problem.empty() ? "in a private network namespace" : netns_problem);
    }

    test::TempAppDir app_dir{"vantrel-interactive-"};
    HoneypotListenerManager manager{interactive()};
};

TEST_F(InteractiveDecoys, TelnetLoginsEndingsAndLimits) {
    struct Row {
        const char* name;
        std::string source;
        std::vector<std::string> pieces;
        std::chrono::milliseconds gap;
        std::string payload;
        std::string logins;        // JSON
        // Bounds on the time trickle measured, from connect until the decoy closed.
        double min_open, max_open; // seconds
    };
    // Three user and password pairs; the two 0xFF bytes before the third password come out as one
    // replacement character in both payload and logins.
    const std::string three = "root\r\n123456\r\nadmin\r\nadmin\r\nuser\r\n\xFF\xFFpass\r\n";
    // Row by row: three attempts end the conversation quickly; a login split across four reads
    // closes one idle period after it; silence closes at the 0.8 s idle limit; 40 bytes at 150 ms
    // are cut by the 2.5 s overall limit after about 16; a megabyte user name is read only in part
    // and recorded as 512 bytes.
    const std::vector<Row> rows = {
        {"three attempts, then the decoy closes",
         "127.0.0.2",
         {three},
         0ms,
         "login root / 123456 | login admin / admin | login user / \xEF\xBF\xBDpass",
         R"([{"user": "root", "password": "123456"}, {"user": "admin", "password": "admin"},
             {"user": "user", "password": "\ufffdpass"}])",
         0,
         0.7},
        {"typed slowly across reads",
         "127.0.0.3",
         {"ro", "ot\r", "\n12", "34\r\n"},
         100ms,
         "login root / 1234",
         R"([{"user": "root", "password": "1234"}])",
         0.79,
         2.0},
        {"silent peer: idle limit",
         "127.0.0.4",
         {},
         0ms,
         std::string(decoys::EMPTY_CONNECTION_PAYLOAD),
         "[]",
         0.75,
         1.6},
        {"a byte now and then: overall limit", "127.0.0.5", std::vector<std::string>(40, "x"), 150ms,
         "login xxxxxxxxxxxxxxx", "[]", 2.4, 3.5},
        {"a megabyte user name: read limit",
         "127.0.0.6",
         {std::string(1 << 20, 'u')},
         0ms,
         "login " + std::string(512, 'u'),
         "[]",
         0,
         0.7},
    };
    // All five clients run at once from their own sources; the lambdas hold references into rows,
    // which outlives every future.
    std::vector<std::future<std::chrono::duration<double>>> open_for;
    for (const auto& row : rows)
        open_for.push_back(
            std::async(std::launch::async, [&row] { return trickle(23, row.source, row.pieces, row.gap); }));
    const auto lines = lines_by_source(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        // get blocks until that row's client has finished.
        const double seconds = open_for[i].get().count();
        EXPECT_GE(seconds, row.min_open);
        EXPECT_LE(seconds, row.max_open);
        ASSERT_TRUE(lines.contains(row.source));
        const auto& event = lines.at(row.source);
        // An interactive line holds the four banner-mode members, then protocol and logins, in
        // this order.
        EXPECT_EQ(keys(event),
                  (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload", "protocol", "logins"}));
        EXPECT_EQ(event["target_port"], 23);
        EXPECT_EQ(event["protocol"], "telnet");
        // Only the overall-limit row has 40 pieces, so this picks it out.
        if (row.pieces.size() == 40) // how many bytes came before the limit depends on timing
            EXPECT_TRUE(event["payload"].get<std::string>().starts_with("login xxxxxxxxxxxxxxx"));
        else
            EXPECT_EQ(event["payload"], row.payload);
        EXPECT_EQ(event["logins"], nlohmann::ordered_json::parse(row.logins));
    }
}

TEST_F(InteractiveDecoys, PortsWithoutAConversationKeepTheirBanner) {
    // A port from free_port has no conversation, so its line keeps the four banner-mode members
    // only.
    const int plain = test::free_port();
    ASSERT_TRUE(manager.listen_port(plain).ok);
    const auto exchange = test::talk(plain, "hello", PeerMode::keep_open, "127.0.0.7");
    ASSERT_TRUE(exchange.connected);
    const auto lines = lines_by_source(1);
    ASSERT_TRUE(lines.contains("127.0.0.7"));
    const auto& event = lines.at("127.0.0.7");
    EXPECT_EQ(keys(event), (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload"}));
    EXPECT_EQ(event["payload"], "hello");

    // With interactive decoys the logs hold the logins peers tried: closed to other accounts.
    namespace fs = std::filesystem;
    // Keeps only the permission bits granted to others; the log directory and each entry directly
    // inside it must grant none.
    const auto others = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::others_all; };
    EXPECT_EQ(others(LOG_DIR()), fs::perms::none);
    for (const auto& file : fs::directory_iterator(LOG_DIR())) EXPECT_EQ(others(file.path()), fs::perms::none);
}

TEST_F(InteractiveDecoys, StopCutsOpenConversationsShortAndRecordsThem) {
    auto client = std::async(std::launch::async, [] { return trickle(23, "127.0.0.8", {"guest\r\n"}, 0ms); });
    // 200 ms lets the decoy read "guest" before stop, so the partial login is what the line
    // records.
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    manager.stop();
    // stop must cut the open conversation rather than wait out the 0.8 s idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_LT(client.get().count(), 0.6);
    const auto lines = lines_by_source(1);
    ASSERT_TRUE(lines.contains("127.0.0.8"));
    EXPECT_EQ(lines.at("127.0.0.8")["payload"], "login guest");
}

// Past a cap a connection gets the banner-mode treatment (banner, one read, four-member
// line), and a place given back is taken again.
TEST(InteractiveCaps, PastACapAConnectionIsServedAsInBannerModeAndRecorded) {
    test::TempAppDir dir{"vantrel-caps-"};
    DecoyOptions options = interactive();
    // Long limits keep the interactive conversations open for the whole test, so only the caps
    // decide who is served how.
    options.limits.idle = 10s;
    options.limits.overall = 20s;
    // As the test uses them, the first cap allows one interactive connection per source and the
    // second two in all.
    options.caps.interactive = {1, 2};
    HoneypotListenerManager manager(options);
    if (!manager.listen_port(23).ok)
        GTEST_SKIP() << "cannot listen on port 23; " << netns_problem;
    const std::string banner(decoys::banner_for_port(23));

    // Reads until at least the banner's length has arrived, then sends once and expects the decoy
    // to close after that single read.
    const auto banner_mode = [&](const std::string& source) {
        const int fd = test::connect_from(source, 23);
        ASSERT_GE(fd, 0);
        std::string got;
        while (got.size() < banner.size()) {
            const std::string more = test::read_some(fd);
            if (more.empty())
                break;
            got += more;
        }
        EXPECT_EQ(got, banner) << source;
        ::send(fd, "probe\r\n", 7, MSG_NOSIGNAL);
        EXPECT_EQ(test::read_some(fd), "") << source << ": closed after its one read";
        ::close(fd);
    };

    const int first = test::connect_from("127.0.0.2", 23);
    const int second = test::connect_from("127.0.0.3", 23);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Each interactive connection is sent something first, which shows both took a place before
    // the caps are probed.
    ASSERT_FALSE(test::read_some(first).empty());
    ASSERT_FALSE(test::read_some(second).empty());
    banner_mode("127.0.0.2"); // per source
    // Two places are held, so a third source passes the cap on the total.
    banner_mode("127.0.0.4"); // in all
    ::close(first);
    (void)test::wait_for_lines(3, 10s);
    const int again = test::connect_from("127.0.0.2", 23);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(test::read_some(again).empty());
    ::close(again);
    ::close(second);

    std::map<std::string, std::vector<nlohmann::ordered_json>> by_source;
    // Five lines: the two banner-mode probes and the three interactive conversations.
    for (const auto& line : test::wait_for_lines(5, 10s)) {
        auto json = nlohmann::ordered_json::parse(line);
        by_source[json.value("src_ip", "")].push_back(std::move(json));
    }
    const std::vector<std::string> plain = {"timestamp", "src_ip", "target_port", "payload"};
    ASSERT_EQ(by_source["127.0.0.2"].size(), 3u);
    // In the order they ended: the one past the cap, the first, the one after it.
    EXPECT_EQ(keys(by_source["127.0.0.2"][0]), plain);
    EXPECT_EQ(by_source["127.0.0.2"][0]["payload"], "probe");
    EXPECT_TRUE(by_source["127.0.0.2"][1].contains("protocol"));
    EXPECT_TRUE(by_source["127.0.0.2"][2].contains("protocol"));
    ASSERT_EQ(by_source["127.0.0.4"].size(), 1u);
    EXPECT_EQ(keys(by_source["127.0.0.4"][0]), plain);
    EXPECT_EQ(by_source["127.0.0.4"][0]["payload"], "probe");
    ASSERT_EQ(by_source["127.0.0.3"].size(), 1u);
    EXPECT_TRUE(by_source["127.0.0.3"][0].contains("protocol"));
}

} // namespace
} // namespace vantrel

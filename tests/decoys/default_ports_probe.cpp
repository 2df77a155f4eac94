// Run by decoys_netns_test inside a fresh network namespace (`unshare --net --fork`):
// starts the default decoys the way the program does and probes every port.
#include "decoys/listener_manager.h"

#include "core/app_files.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "decoys/decoy_protocol.h"
#include "decoys/decoy_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr int HELD_PORT = 3306; // taken by "another program" before the decoys start

TEST(DefaultPortsInNamespace, EveryPortAnswersAndEveryConnectionIsOneLine) {
    if (std::getenv("VANTREL_DECOY_NETNS") == nullptr)
        GTEST_SKIP() << "runs only inside the network namespace decoys_netns_test makes";
    ASSERT_EQ(test::bring_loopback_up(), "");

    test::TempAppDir app_dir{"vantrel-netns-"};
    test::PortHolder holder(HELD_PORT);
    ASSERT_TRUE(holder.ok());

    HoneypotListenerManager manager;
    manager.start_default_ports();
    ASSERT_TRUE(manager.wait_until_listening(DEFAULT_PORTS.size() - 1, 10s))
        << manager.listening_ports().size() << " listening";
    std::this_thread::sleep_for(200ms); // the held port's attempt has failed by now, silently
    EXPECT_EQ(manager.listening_ports().size(), DEFAULT_PORTS.size() - 1);
    EXPECT_EQ(shared_state().active_port_count(), DEFAULT_PORTS.size() - 1);
    EXPECT_FALSE(shared_state().is_port_active(HELD_PORT));

    const std::string probe = "PROBE / HTTP/1.0\r\n\r\n";
    std::map<int, std::future<test::Exchange>> exchanges;
    for (const int port : DEFAULT_PORTS) {
        if (port != HELD_PORT) {
            exchanges[port] = std::async(std::launch::async,
                                         [port, &probe] { return test::talk(port, probe, test::PeerMode::keep_open); });
        }
    }
    for (auto& [port, future] : exchanges) {
        SCOPED_TRACE("port " + std::to_string(port));
        const auto exchange = future.get();
        ASSERT_TRUE(exchange.connected);
        std::string expected(decoys::banner_for_port(port));
        if (decoys::sends_http_reply(port))
            expected += decoys::HTTP_REPLY;
        EXPECT_EQ(exchange.received, expected);
    }
    // The held port still belongs to its owner.
    EXPECT_TRUE(test::talk(HELD_PORT, "", test::PeerMode::close_at_once).connected);
    EXPECT_TRUE(holder.accept_one(2s));

    manager.stop();
    const auto lines = test::log_lines();
    ASSERT_EQ(lines.size(), DEFAULT_PORTS.size() - 1);
    std::map<int, int> per_port;
    for (const auto& line : lines) {
        const auto event = nlohmann::ordered_json::parse(line);
        ++per_port[event.at("target_port").get<int>()];
        EXPECT_EQ(event.at("src_ip"), "127.0.0.1");
        EXPECT_EQ(event.at("payload"), "PROBE / HTTP/1.0");
        EXPECT_EQ(line.find("{\"timestamp\": \""), 0u) << line;
    }
    for (const int port : DEFAULT_PORTS)
        EXPECT_EQ(per_port[port], port == HELD_PORT ? 0 : 1) << "port " << port;
}

// In interactive mode a persona named in the settings opens only its own default ports (an
// added port still opens); with no persona named, every default port opens.
TEST(DefaultPortsInNamespace, InteractivePortsFollowTheNamedPersona) {
    if (std::getenv("VANTREL_DECOY_NETNS") == nullptr)
        GTEST_SKIP() << "runs only inside the network namespace decoys_netns_test makes";
    ASSERT_EQ(test::bring_loopback_up(), "");
    test::TempAppDir app_dir{"vantrel-netns-persona-"};
    const std::vector<int> all(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end());
    struct Case {
        const char* name;
        Settings settings;
        std::vector<int> expected;
    };
    std::vector<Case> cases = {
        {"no persona key", {{"decoy_mode", "interactive"}}, all},
        {"unknown persona", {{"decoy_mode", "interactive"}, {"persona", "plan9"}}, all},
    };
    for (const decoys::Persona* persona : decoys::all_personas()) {
        std::vector<int> own(persona->ports.begin(), persona->ports.end());
        std::sort(own.begin(), own.end());
        cases.push_back({persona->name.data(), {{"decoy_mode", "interactive"}, {"persona", persona->name}}, own});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(save_config(c.settings));
        testing::internal::CaptureStderr(); // the unknown name's one line
        HoneypotListenerManager manager;    // reads the settings as the program does
        testing::internal::GetCapturedStderr();
        manager.start_default_ports();
        ASSERT_TRUE(manager.wait_until_listening(c.expected.size(), 10s));
        std::this_thread::sleep_for(200ms); // a port that should stay closed would be open by now
        auto listening = manager.listening_ports();
        std::sort(listening.begin(), listening.end());
        EXPECT_EQ(listening, c.expected);
        EXPECT_TRUE(manager.listen_port(2323)); // the operator's own port
        manager.stop();
    }
}

} // namespace
} // namespace vantrel

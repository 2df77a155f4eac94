// The Windows build end to end where Windows differs: an application directory with a
// blank and a non-ASCII letter, the settings text, and a decoy answering a loopback
// client and appending its event while another handle holds the day's log open for
// reading, as the watcher does.
#include "core/app_files.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "decoys/decoy_protocol.h"
#include "decoys/listener_manager.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vantrel {
namespace {

// A reading handle like the watcher's: sharing read, write and delete with others.
class ReadingHandle {
public:
    explicit ReadingHandle(const std::filesystem::path& p)
        : handle(::CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~ReadingHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    bool ok() const { return handle != INVALID_HANDLE_VALUE; }
    std::string read_all() const {
        std::string out;
        ::SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            out.append(buffer, got);
        }
        return out;
    }

private:
    HANDLE handle;
};

constexpr const char* NON_ASCII_PREFIX = "vantrel \xc3\xbc app-";

TEST(WindowsFiles, SettingsInADirectoryWithABlankAndUmlaut) {
    test::TempAppDir app(NON_ASCII_PREFIX);
    EXPECT_NE(path_utf8(APP_DIR()).find("\xc3\xbc"), std::string::npos);
    Settings settings = default_config();
    settings["webhook_url"] = "https://example.invalid/h\xc3\xa9";
    ASSERT_TRUE(save_config(settings));
    EXPECT_EQ(load_config(), settings);
    const std::string text = test::read_file(CONFIG_FILE());
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    EXPECT_NE(text.find("\\u00e9"), std::string::npos);
}

TEST(WindowsFiles, AppendSucceedsWhileTheLogIsOpenForReading) {
    test::TempAppDir app(NON_ASCII_PREFIX);
    const auto log = get_current_log_path();
    ASSERT_TRUE(log.ok()) << log.error;
    ReadingHandle reader(*log.value);
    ASSERT_TRUE(reader.ok());
    EventRecord event = EventRecord::object();
    event["payload"] = "first";
    ASSERT_TRUE(append_events({event}).ok);
    event["payload"] = "second";
    ASSERT_TRUE(append_events({event}).ok);
    const std::string text = reader.read_all();
    EXPECT_EQ(text, event_line(EventRecord{{"payload", "first"}}) + "\r\n" + event_line(event) + "\r\n");
}

// Reads until the peer closes or the limit passes.
std::string read_until_closed(SOCKET s) {
    DWORD limit_ms = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
    std::string out;
    char buffer[1024];
    for (;;) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(WindowsDecoys, SshDecoyAnswersAndRecordsWhileTheLogIsHeldOpen) {
    // The decoy listens on all addresses of port 2222; scripts/test-windows runs Wine in a
    // network namespace of its own and says so, so nothing is opened on the host.
    if (!std::getenv("VANTREL_WINE_NETNS")) {
        GTEST_SKIP() << "needs a network namespace of its own (scripts/test-windows as root provides it)";
    }
    test::TempAppDir app(NON_ASCII_PREFIX);
    const auto log = get_current_log_path();
    ASSERT_TRUE(log.ok()) << log.error;
    ReadingHandle reader(*log.value);
    ASSERT_TRUE(reader.ok());

    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    std::string received;
    {
        HoneypotListenerManager manager;
        ASSERT_TRUE(manager.listen_port(2222).ok);
        ASSERT_TRUE(manager.wait_until_listening(1, std::chrono::seconds(5)));

        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(2222);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string probe = "SSH-2.0-probe \xc3\xbc\r\n";
        ::send(s, probe.data(), static_cast<int>(probe.size()), 0);
        received = read_until_closed(s);
        ::closesocket(s);
        manager.stop();
    }
    ::WSACleanup();

    EXPECT_EQ(received, decoys::SSH_BANNER);
    const std::string text = reader.read_all();
    ASSERT_FALSE(text.empty());
    const auto line = EventRecord::parse(text.substr(0, text.find("\r\n")));
    EXPECT_EQ(line["src_ip"], "127.0.0.1");
    EXPECT_EQ(line["target_port"], 2222);
    EXPECT_EQ(line["payload"], "SSH-2.0-probe \xc3\xbc");
    EXPECT_EQ(text.size(), text.find("\r\n") + 2) << "exactly one line";
}

} // namespace
} // namespace vantrel

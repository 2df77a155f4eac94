/*
 * Shared helpers for the console tests: a fixed clock, a sample alert, a reader of the day's log
 * split into lines, and a window factory that keeps decoys, the watcher and update checks off.
 * Windows made here report restarts through the fixture's counter.
 */
#include "console_fixture.h"

#include "core/event_log.h"

#include <QApplication>

#include <fstream>
#include <sstream>

namespace vantrel::test {

TimePoint fixed_now()
{
    using namespace std::chrono;
    return sys_days{year{2025} / July / 4} + hours{16};
}

AlertRecord sample_alert(const std::string& src_ip)
{
    AlertRecord a;
    a.timestamp = FIXED_TIMESTAMP;
    a.severity = "HIGH";
    a.threat_type = "SSH Brute-Force";
    a.src_ip = src_ip;
    a.target_port = "22";
    a.location_text = "City: Amsterdam, Netherlands\nISP: Example Hosting B.V.";
    a.fw_status = "[AUTO-BLOCKED]";
    a.recommendation = "IP auto-blocked in Windows Firewall. Decoy port 22.";
    a.payload = "SSH-2.0-libssh_0.9.5";
    return a;
}

std::vector<std::string> read_log_lines(TimePoint now)
{
    const auto path = get_current_log_path(now);
    if (!path.ok())
        return {};
    std::ifstream in(*path.value, std::ios::binary);
    if (!in)
        return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string content = buffer.str();
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < content.size()) {
        // Lines end in CR LF, so the search skips two bytes past each end.
        const std::size_t end = content.find("\r\n", begin);
        if (end == std::string::npos) {
            lines.push_back(content.substr(begin)); // an unterminated line shows up as a fault in the test
            break;
        }
        lines.push_back(content.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

MainWindowOptions ConsoleTest::quiet_options()
{
    MainWindowOptions options;
    options.start_decoys = false;
    options.start_watcher = false;
    options.start_update_check = false;
    // Every timestamp the window writes comes from this fixed clock, which lets tests compare log
    // lines with FIXED_TIMESTAMP.
    options.clock = [] { return fixed_now(); };
    options.random_seed = 7;
    return options;
}

std::unique_ptr<MainWindow> ConsoleTest::make_window(MainWindowOptions options)
{
    // The restart function only counts its calls, so tests can check whether a restart was asked
    // for.
    auto window = std::make_unique<MainWindow>([this] { ++restarts; }, std::move(options));
    // Processing events once lets work queued while the window starts run before a test inspects
    // it.
    QApplication::processEvents();
    return window;
}

} // namespace vantrel::test

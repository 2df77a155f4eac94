// A small program that is what HoneypotVantrel.exe is to the service control manager, with
// one decoy (the SSH banner on 2222) in place of the whole program: the same service seam
// registers it, connects it, reports its states and stops it. Run by service_wine.py.
#include "core/app_files.h"
#include "decoys/listener_manager.h"
#include "platform/platform.h"
#include "platform/service.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace vantrel;

int main(int argc, char** argv) {
    const auto args = platform::command_line_arguments(argc, argv);
    const auto has = [&](const char* a) {
        for (const auto& s : args)
            if (s == a)
                return true;
        return false;
    };
    const auto exe = platform::executable_path();
    set_app_dir(exe.parent_path());
    std::string note;
    if (has("--install-service") || has("--uninstall-service")) {
        const Status done =
            has("--install-service") ? platform::service::install(exe, note) : platform::service::uninstall(note);
        std::printf("%s\n", done ? note.c_str() : done.error.c_str());
        return done ? 0 : 1;
    }
    if (!has(platform::service::SERVICE_SWITCH))
        return 2;

    platform::service::set_log_file(APP_DIR() / "service.log");
    static HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const Status connected = platform::service::connect([] { ::SetEvent(stop); });
    if (!connected) {
        platform::service::log_line("service host: " + connected.error);
        return 1;
    }
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    int code = 0;
    {
        HoneypotListenerManager manager;
        const Status listening = manager.listen_port(2222);
        if (!listening || !manager.wait_until_listening(1, std::chrono::seconds(10))) {
            platform::service::log_line("service host: no decoy on 2222: " + listening.error);
            code = 3;
        }
        platform::service::report_running();
        platform::service::log_line("service host: running");
        ::WaitForSingleObject(stop, INFINITE);
        manager.stop();
    }
    platform::service::log_line("service host: stopped cleanly (exit code " + std::to_string(code) + ")");
    platform::service::report_stopped(code);
    return code;
}

#pragma once

#include "forward/forward_settings.h"
#include "forward/log_reader.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

namespace vantrel::forward {


// Where the forwarder keeps its place: beside the executable.
std::filesystem::path CURSOR_FILE(); // APP_DIR / "forward_cursor.json"

struct ForwarderOptions {
    std::filesystem::path log_dir;
    std::filesystem::path cursor_file;
    // How long an acknowledged batch must stay behind a healthy connection before the cursor
    // passes it: a collector that dies takes with it what it had read but not yet written.
    std::chrono::milliseconds settle{500};
    std::size_t batch_lines = 1000;
    std::size_t batch_bytes = 1 << 20;
};

// Ships every line of the day's log files to a syslog collector, in order, from the cursor
// on; runs on its own thread until `stop` is set. Nothing it does waits on the decoys or the
// watcher, nor they on it: it only reads the files.
class Forwarder {
public:
    Forwarder(ForwardSettings settings, ForwarderOptions options, std::ostream& err);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    void run(const std::atomic<bool>& stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads `forward` from the settings; when it is set, starts the forwarder on a detached thread
// of its own. Gives true when forwarding is on.
bool start_forwarder();

} // namespace vantrel::forward

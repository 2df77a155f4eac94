#include "platform/threads.h"

#include <atomic>
#include <cstdio>

namespace vantrel::platform {

namespace {
// Off until the program turns it on from its settings: tests and tools that start a watcher
// or a dashboard of their own keep their threads level.
std::atomic<bool> decoys_first_on{false};
} // namespace

void set_decoys_first(bool on) {
    decoys_first_on = on;
}

bool decoys_first() {
    return decoys_first_on;
}

void begin_background_thread(std::string_view name) {
    name_this_thread(name);
    const Status lowered = lower_this_thread_priority();
    static std::atomic<bool> reported{false};
    if (!lowered && !reported.exchange(true))
        std::fprintf(stderr, "Honeypot Vantrel: background threads keep the decoys' priority (%s)\n",
                     lowered.error.c_str());
}

} // namespace vantrel::platform

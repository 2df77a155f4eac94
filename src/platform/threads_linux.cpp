/*
 * Lowers a Linux thread by moving it to batch scheduling and raising its nice value, both kept per
 * thread. Threads are named through pthreads.
 */
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel::platform {

Status lower_this_thread_priority() {
    if (!decoys_first())
        return Status::success();
    // Both calls act on one thread here: Linux keeps the policy and the nice value per thread.
    const pid_t self = gettid();
    // errno is cleared first because -1 is a valid nice value, so only errno tells a failed read.
    // A failed read falls back to BACKGROUND_NICE, and nice 0 likewise becomes 19.
    errno = 0;
    const int nice_now = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    const int nice_wanted = errno == 0 ? std::max(nice_now, BACKGROUND_NICE) : BACKGROUND_NICE;
    const sched_param param{};
    // Policy target 0 means the calling thread. SCHED_BATCH takes static priority 0, hence the
    // zeroed param.
    if (sched_setscheduler(0, SCHED_BATCH, &param) != 0)
        return Status::failure(std::string("SCHED_BATCH: ") + std::strerror(errno));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(self), nice_wanted) != 0)
        return Status::failure(std::string("nice: ") + std::strerror(errno));
    return Status::success();
}

void name_this_thread(std::string_view name) {
    // 15 bytes plus the terminator fill the kernel's 16-byte name limit. The call's result is
    // ignored.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace vantrel::platform

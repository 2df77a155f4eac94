#pragma once

#include "core/result.h"

#include <string_view>

// Which threads come first when the processor is short. The decoys answer peers whose
// timing is part of the disguise; everything else (watcher, alert road, console, dashboard,
// webhook senders, forwarding, update checks) can run a little later without anyone
// noticing, and catches up once a burst is over.
namespace vantrel::platform {

// Whether background threads lower themselves. The program sets it once at start, before the
// threads begin, from the settings key decoys_first (default on); until then it is off.
void set_decoys_first(bool on);
bool decoys_first();

// Lowers the calling thread below the decoys' threads, when decoys_first() holds. Linux:
// SCHED_BATCH (no wake-up preemption of others) at nice BACKGROUND_NICE, never undoing a higher
// nice value set from outside. Windows: THREAD_PRIORITY_BELOW_NORMAL. Threads the caller
// starts afterwards inherit it. Failure carries the system's error text; the thread then
// runs on as it was.
Status lower_this_thread_priority();

// Names the calling thread for ps, top, perf and debuggers (Linux: at most 15 bytes, the
// rest cut off). Threads it starts afterwards carry the same name until they take their own.
void name_this_thread(std::string_view name);

// A background thread's first call: names it and lowers it; a failure to lower is named in
// one stderr line per process, and the thread runs on as it was.
void begin_background_thread(std::string_view name);

// The least share Linux's scheduler gives (a weight of 15 against 1,024 at nice 0): during a
// flood the background work waits for the decoys' quiet moments and catches up after it.
inline constexpr int BACKGROUND_NICE = 19;

} // namespace vantrel::platform

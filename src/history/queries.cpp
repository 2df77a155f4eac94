/*
 * Gives the stats window of whole hours ending with the hour holding now. For example, now 7300
 * and hours 2 give [3600, 10800).
 */
#include "history/queries.h"

namespace vantrel::history {

Window window_of(EasternSeconds now, int hours) {
    EasternSeconds hour = now / SECONDS_PER_HOUR * SECONDS_PER_HOUR;
    // Division rounds toward zero, so -1 would land on 0; this steps it back to -3600.
    if (now < 0 && now % SECONDS_PER_HOUR != 0)
        hour -= SECONDS_PER_HOUR;
    return {hour - static_cast<EasternSeconds>(hours - 1) * SECONDS_PER_HOUR, hour + SECONDS_PER_HOUR};
}

} // namespace vantrel::history

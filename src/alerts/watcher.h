#pragma once

#include "alerts/geolocation.h"
#include "alerts/source_blocker.h"
#include "core/alert_record.h"
#include "core/eastern_time.h"
#include "core/result.h"

#include <QMetaType>
#include <QThread>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>

Q_DECLARE_METATYPE(vantrel::AlertRecord)

namespace vantrel {

// Follows the day's event log: replays it, then follows it across day changes; each
// line becomes an AlertRecord, handed to the webhook (not for replayed lines), to
// shared_state and to new_alert.
class EnrichedLogWatcherThread : public QThread {
    Q_OBJECT
public:
    // Blocks one source address at the firewall; failure means the firewall tool could
    // not be started.
    using BlockFunction = std::function<Status(std::string_view address)>;

    explicit EnrichedLogWatcherThread(QObject* parent = nullptr, Clock clock = system_clock());
    ~EnrichedLogWatcherThread() override; // requests interruption and waits

    // One line of the log (line end included or not) into at most one alert. Never throws.
    // Runs on the watcher's thread; tests call it directly on a watcher that is not running.
    void process_line(std::string_view line, bool is_initial_load = false);
    // Several lines as process_line one after another, their blocks made together.
    void process_lines(std::span<const std::string_view> lines, bool is_initial_load = false);

    // The firewall's block call, platform::block_source_until unless replaced (tests and
    // benchmarks record the calls instead; the block list file is still kept).
    void set_block_function(BlockFunction block);
    void set_firewall(SourceBlocker::Firewall firewall);
    // The location of a source in place of the geolocation (benchmarks measure the watcher
    // without any lookup against it with one).
    void set_geo_lookup(std::function<GeoInfo(std::string_view address)> lookup);

    // True while the day's file is replayed at start (any thread may ask).
    bool replaying() const { return in_replay.load(); }

signals:
    void new_alert(const vantrel::AlertRecord& alert);
    // The replay at start is over: every line the day's file held has been handed on.
    void replay_finished();

protected:
    void run() override;

private:
    bool sleep_interruptibly(int milliseconds);
    // Removes the daily files older than the settings key log_retention_days allows.
    void remove_expired_logs_once_a_day();

    Clock clock;
    GeoLocator geo;
    std::function<GeoInfo(std::string_view)> geo_lookup;
    // What is blocked, seeded from the block list file: the rule is made once per address
    // (until it expires or is lifted), since repeating it only piles up duplicate rules.
    SourceBlocker blocker;
    std::atomic<bool> in_replay{false};
};

void register_alert_meta_type();

} // namespace vantrel

#pragma once

#include "alerts/geolocation.h"
#include "alerts/source_blocker.h"
#include "core/alert_record.h"
#include "core/eastern_time.h"
#include "core/result.h"
#include "history/index.h"

#include <QMetaType>
#include <QThread>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // `offsets`, when given, are where the lines start in the followed file: the lines then
    // go on to the history index too.
    void process_lines(std::span<const std::string_view> lines, bool is_initial_load = false,
                       std::span<const std::uint64_t> offsets = {});

    // The history index the lines read are handed to (none by default). Set before start.
    void set_history(history::Index* index);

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
    // The alerts of one batch of lines, in order, after each one's new_alert. Emitted on the
    // watcher's thread: a receiver connects directly and copies what it keeps.
    void new_alerts(const std::vector<vantrel::AlertRecord>& alerts);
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
    history::Index* history_index = nullptr;
    std::string followed_file; // the name of the daily file being read
};

void register_alert_meta_type();

} // namespace vantrel

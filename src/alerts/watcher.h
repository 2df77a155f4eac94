#pragma once

#include "core/alert_record.h"
#include "core/eastern_time.h"

#include <QMetaType>
#include <QThread>

Q_DECLARE_METATYPE(vantrel::AlertRecord)

namespace vantrel {

// Follows the day's event log: replays it, then follows it across day changes; each
// line becomes an AlertRecord, handed to the webhook (not for replayed lines), to
// shared_state and to new_alert.
class EnrichedLogWatcherThread : public QThread {
    Q_OBJECT
public:
    explicit EnrichedLogWatcherThread(QObject* parent = nullptr, Clock clock = system_clock());
    ~EnrichedLogWatcherThread() override; // requests interruption and waits

signals:
    void new_alert(const vantrel::AlertRecord& alert);

protected:
    void run() override;

private:
    Clock clock;
};

void register_alert_meta_type();

} // namespace vantrel

#pragma once

#include "alerts/watcher.h"
#include "core/alert_record.h"
#include "core/eastern_time.h"
#include "core/shared_state.h"
#include "decoys/listener_manager.h"
#include "history/index.h"
#include "update/update_checker.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vantrel {

class RadarSpinnerWidget;
namespace console {
class SessionReplayDialog;
}
class AnalyticsTab;

// A metric card: a frame holding a title and the value label the other actions change.
class MetricCardFrame : public QFrame {
public:
    using QFrame::QFrame;
    QLabel* value_label = nullptr;
};

// What the window starts and where it takes "now" and chance from. Production uses the defaults;
// widget tests switch the machinery off and hand in their own clock, seed or port opener.
struct MainWindowOptions {
    bool start_decoys = true;
    bool start_watcher = true;
    bool start_update_check = true;
    Clock clock = system_clock();
    std::optional<std::uint32_t> random_seed;
    // Opens a decoy port for the add-port action; empty means listener_manager->add_port.
    std::function<AddPortResult(int)> add_port;
    // The firewall calls of the unblock action; empty means the platform's.
    std::optional<SourceBlocker::Firewall> firewall;
    // Most rows the alert table keeps; empty means the monitoring state's alert window.
    std::optional<std::size_t> alert_window;
    // The history index behind the analytics tab; empty means the program's (none when the
    // settings key history_index is off, and then there is no tab).
    std::optional<history::Index*> history;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // An alert row's first cell holds its event's session_log under this role.
    static constexpr int SESSION_LOG_ROLE = Qt::UserRole + 1;

    // `restart` is the program's restart_application (after a webhook save or an update).
    explicit MainWindow(std::function<void()> restart, MainWindowOptions options = {});
    ~MainWindow() override;

    MetricCardFrame* create_kpi_card(const QString& title, const QString& default_val, const QString& accent_color,
                                     const QString& tooltip_text = {});
    QTableWidgetItem* make_cell(const QString& text, std::optional<QColor> color = std::nullopt,
                                bool is_bold = false);

    bool auto_scroll_enabled = true;
    RadarSpinnerWidget* radar_indicator = nullptr;
    QLabel* header_badge_text = nullptr;
    MetricCardFrame* kpi_total = nullptr;
    MetricCardFrame* kpi_blocked = nullptr;
    MetricCardFrame* kpi_unique = nullptr;
    MetricCardFrame* kpi_ports = nullptr;
    QLineEdit* input_port = nullptr;
    QLineEdit* input_ip = nullptr;
    QComboBox* combo_severity = nullptr;
    QLineEdit* input_webhook = nullptr;
    QPushButton* btn_toggle_webhook = nullptr;
    QPushButton* btn_update = nullptr;
    QTableWidget* table = nullptr;
    // With the history index: the live table and the analytics side by side as tabs.
    QTabWidget* view_tabs = nullptr;
    AnalyticsTab* analytics = nullptr;
    std::unique_ptr<HoneypotListenerManager> listener_manager;
    EnrichedLogWatcherThread* watcher = nullptr;
    UpdateCheckerThread* update_thread = nullptr;
    UpdateCheckerThread* manual_update_thread = nullptr;

    // Adds alerts in order as add_alert does one by one, with the work done once for the
    // batch: every alert is counted, and only the newest that the table keeps get rows.
    void add_alerts(std::span<const AlertRecord> alerts);
    // The most rows the table keeps; the oldest row goes when a new one comes.
    std::size_t alert_window() const { return row_limit; }

public slots:
    void add_alert(const vantrel::AlertRecord& data);
    void on_scroll_changed(int value);

    void toggle_webhook_visibility();
    void action_add_port();
    void action_block_ip();
    void action_run_simulated_attack();
    void action_update_webhook();
    // Lifts the block of one address after the operator confirmed it.
    void action_unblock(const QString& address);

    // The alert row's context menu: "Unblock <address>" when the row's source is an IP
    // address, "Replay session" when its event recorded a shell session; nullptr when
    // neither. The caller owns the menu.
    QMenu* row_menu(int row);
    // Opens a replay of the recording `session_log` names; the dialog deletes itself on close.
    console::SessionReplayDialog* open_replay(const QString& session_log);

    void manual_check_updates();
    void prompt_for_update(const QString& remote_hash);

private:
    void build_header(QVBoxLayout* main_layout);
    void build_metrics(QVBoxLayout* main_layout);
    void build_control_deck(QVBoxLayout* main_layout);
    void build_table(QVBoxLayout* main_layout);
    void show_row_menu(const QPoint& pos);
    SourceBlocker make_blocker() const;
    void fit_header_titles();
    void refit_rows_later();
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool fit_row(int row);
    void fit_rows_in_view();
    void fit_last_page();
    void fit_rows_when_idle();
    void schedule_idle_fit(int from_row);
    void queue_alert(const AlertRecord& data);
    void queue_alerts(const std::vector<AlertRecord>& alerts);
    void flush_queued_alerts();
    void restore_update_button();
    void stop_update_thread(UpdateCheckerThread* thread);

    std::function<void()> restart;
    MainWindowOptions options;
    std::mt19937 rng;
    bool refit_pending = false;
    // Measuring a row's wrapped texts is the dearest part of adding it, and a replayed day adds
    // thousands at once. Rows are measured when they come into the view (and the last page,
    // which sets the scroll range, at once); the others a few at a time while the window is
    // idle, newest first. A column width change starts a new layout: every row is measured again.
    std::uint32_t row_layout = 1;
    bool idle_fit_posted = false;
    int idle_fit_row = -1; // rows below it are measured for row_layout
    std::size_t row_limit = DEFAULT_ALERT_WINDOW;
    // Alerts from the watcher (queue_alert runs on the watcher's thread) that the table has
    // not taken yet: a replayed day reaches it in batches instead of one re-layout per alert.
    // At most alert_window() of them wait; when more come, the oldest waiting one is counted
    // at once and gets no row, as the newer ones would push it out of the table anyway.
    std::mutex queue_lock;
    std::deque<AlertRecord> queued_alerts;
    bool flush_posted = false;
    // While the watcher replays the day, the table rests after each batch three times as long
    // as the batch took, so that the replay keeps most of the machine; the rows of the day's
    // end come as soon as the replay is over. Afterwards the table takes new alerts at most
    // every LIVE_REFRESH_MS: a lone alert shows at once, a stream as a few batches a second.
    static constexpr qint64 LIVE_REFRESH_MS = 100;
    QElapsedTimer since_flush;
    qint64 last_flush_ms = 0;
};

} // namespace vantrel

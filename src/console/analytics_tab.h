#pragma once

#include "core/eastern_time.h"
#include "history/index.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QWidget>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantrel {

// Events per hour, one stacked bar per hour with a colour per severity, painted by hand.
class HourChart : public QWidget {
public:
    explicit HourChart(QWidget* parent = nullptr);
    void set_hours(history::EasternSeconds from, history::EasternSeconds to, std::vector<history::HourSeverity> hours);
    const std::vector<history::HourSeverity>& hours() const { return per_hour; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    history::EasternSeconds from = 0, to = 0;
    std::vector<history::HourSeverity> per_hour;
};

// What the search field holds: an address, a port, "user:<name>", or words of the payload.
history::SearchQuery search_query_of(const QString& text);

// The history index in the console: the per-hour chart, the top lists, a search, and any
// source's timeline (double-click). Every query runs on the tab's own thread with its own
// connection; the answers come back to the GUI thread.
class AnalyticsTab : public QWidget {
    Q_OBJECT
public:
    AnalyticsTab(history::Index& index, Clock clock, QWidget* parent = nullptr);
    ~AnalyticsTab() override;

    QComboBox* range = nullptr;
    HourChart* chart = nullptr;
    QLabel* total_label = nullptr;
    QTableWidget* top_sources = nullptr;
    QTableWidget* top_users = nullptr;
    QTableWidget* top_passwords = nullptr;
    QTableWidget* top_ports = nullptr;
    QLineEdit* search_field = nullptr;
    QLabel* search_label = nullptr;
    QTableWidget* results = nullptr;

    // Asks the figures of the chosen range again.
    void refresh();
    // Runs the search field's query.
    void search();
    // Opens the timeline of `ip` in a window of its own.
    void show_source(const QString& ip);
    // Answers taken so far (tests wait on it).
    int answers() const { return answered; }

signals:
    void answered_query();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void run(std::function<std::function<void()>(history::Reader*)> job);
    void show_stats(const history::Stats& stats);
    void show_results(const history::SearchPage& page);

    history::Index& index;
    Clock clock;
    bool shown_once = false;
    int answered = 0;
    unsigned search_generation = 0;
    unsigned stats_generation = 0;
    // The query thread and its work.
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<std::function<void()>(history::Reader*)>> jobs;
    bool stopping = false;
};

// One source's events, oldest first, and the logins it tried.
class SourceTimelineDialog : public QDialog {
public:
    SourceTimelineDialog(const history::SourceTimeline& timeline, QWidget* parent = nullptr);
    QTableWidget* events = nullptr;
    QTableWidget* logins = nullptr;
};

} // namespace vantrel

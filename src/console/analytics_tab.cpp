/*
 * Runs the history analytics tab. The range box and Refresh button ask the index for the range's
 * figures, which fill the hour chart and the four top lists. The search field is turned into a
 * SearchQuery whose matches fill the results table, and a double-click on an address opens that
 * source's timeline dialog. Every query goes through run(), which queues a job for the single
 * worker thread. The job runs against that thread's Reader and returns a closure that is posted
 * back to run on the GUI thread. Generation counters drop stats and search answers that a newer
 * request has made stale.
 */
#include "console/analytics_tab.h"

#include "core/ip_address.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace vantrel {
namespace {

// Indexed by the range box's current index, so the order must match the items added in the
// constructor: 24 hours, 168 hours, 720 hours.
constexpr int RANGE_HOURS[] = {24, 7 * 24, 30 * 24};
// Passed to reader->source as the cap on the events a timeline dialog shows; the dialog title
// still reports the full total.
constexpr std::size_t TIMELINE_LIMIT = 2000;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Matches the severity exactly, so any other spelling falls back to slate grey. Used for the
// severity cells and for the chart's bar segments.
QColor severity_color(const std::string& severity) {
    if (severity == "CRITICAL")
        return QColor("#EF4444");
    if (severity == "HIGH")
        return QColor("#F97316");
    if (severity == "MEDIUM")
        return QColor("#EAB308");
    if (severity == "LOW")
        return QColor("#38BDF8");
    return QColor("#94A3B8");
}

// The table is created without a parent and is owned by the widget whose layout it is added to.
// Cells are read-only and a click selects the whole row.
QTableWidget* make_table(const QStringList& headers, const QString& name) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()));
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headers);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->verticalHeader()->setVisible(false);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setAlternatingRowColors(true);
    return t;
}

// Column 0 holds the key and column 1 the count. setRowCount first trims or grows the table, so
// rows left from a longer earlier list disappear.
void fill_counts(QTableWidget* t, const std::vector<history::Count>& counts) {
    t->setRowCount(static_cast<int>(counts.size()));
    for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
        t->setItem(i, 0, new QTableWidgetItem(qt(counts[i].key)));
        t->setItem(i, 1, new QTableWidgetItem(QString::number(counts[i].count)));
    }
}

// Two logins root/123 and admin/x give "root / 123 | admin / x"; an empty list gives an empty
// cell.
QString logins_text(const std::vector<history::Login>& logins) {
    QStringList out;
    for (const auto& l : logins)
        out << qt(l.user) + " / " + qt(l.password);
    return out.join(" | ");
}

// Rows of found events: time, source, port, severity, threat, payload, logins.
void fill_events(QTableWidget* t, const std::vector<history::FoundEvent>& events) {
    t->setRowCount(static_cast<int>(events.size()));
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
        const history::EventRow& r = events[i].row;
        // The cell order must match EVENT_HEADERS. A negative port means none and leaves the cell
        // empty.
        const QString cells[] = {qt(history::eastern_text(r.time)),
                                 qt(r.src_ip),
                                 r.port < 0 ? QString() : QString::number(r.port),
                                 qt(r.severity),
                                 qt(r.threat_type),
                                 qt(r.payload),
                                 logins_text(r.logins)};
        for (int c = 0; c < static_cast<int>(std::size(cells)); ++c)
            t->setItem(i, c, new QTableWidgetItem(cells[c]));
        // Column 3 is SEVERITY, the only cell that gets coloured.
        t->item(i, 3)->setForeground(severity_color(r.severity));
    }
}

// Shared by the search results and the timeline dialog; the double-click handler on results reads
// the address from column 1 (SOURCE IP).
const QStringList EVENT_HEADERS = {"TIME (EST)", "SOURCE IP", "PORT", "SEVERITY", "THREAT TYPE", "PAYLOAD", "LOGINS"};

} // namespace

HourChart::HourChart(QWidget* parent) : QWidget(parent) {
    setObjectName("HourChart");
    setMinimumHeight(160);
}

// Replaces the data and schedules a repaint; nothing is drawn here.
void HourChart::set_hours(history::EasternSeconds f, history::EasternSeconds t,
                          std::vector<history::HourSeverity> hours) {
    from = f;
    to = t;
    per_hour = std::move(hours);
    update();
}

void HourChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(rect(), QColor("#0F172A"));
    // At least one slot, so the slot width below never divides by zero. A 24-hour range gives 24
    // slots.
    const int hour_count =
        static_cast<int>(std::max<history::EasternSeconds>((to - from) / history::SECONDS_PER_HOUR, 1));
    // Parts are grouped per hour in the order per_hour lists them, which is the bottom-to-top
    // stacking order. highest starts at 1, so an empty chart neither divides by zero nor labels
    // its top with 0.
    std::map<history::EasternSeconds, std::vector<const history::HourSeverity*>> by_hour;
    std::int64_t highest = 1;
    std::map<history::EasternSeconds, std::int64_t> totals;
    for (const auto& h : per_hour) {
        by_hour[h.hour].push_back(&h);
        // totals holds each hour's stacked sum, so highest ends as the tallest bar. For example, 3
        // LOW plus 5 HIGH in one hour gives 8.
        highest = std::max(highest, totals[h.hour] += h.count);
    }
    // The 40-pixel left margin holds the maximum label and the 20-pixel bottom margin holds the
    // two time labels.
    const QRect area = rect().adjusted(40, 8, -8, -20);
    p.setPen(QColor("#334155"));
    p.drawLine(area.bottomLeft(), area.bottomRight());
    p.setPen(QColor("#94A3B8"));
    p.drawText(QRect(0, area.top(), 36, 14), Qt::AlignRight, QString::number(highest));
    // Only the first 16 characters of each time text are shown, at the two ends of the axis.
    p.drawText(QRect(area.left(), area.bottom() + 4, area.width() / 2, 14), Qt::AlignLeft,
               qt(history::eastern_text(from).substr(0, 16)));
    p.drawText(QRect(area.center().x(), area.bottom() + 4, area.width() / 2, 14), Qt::AlignRight,
               qt(history::eastern_text(to).substr(0, 16)));
    const double slot_width = static_cast<double>(area.width()) / hour_count;
    for (const auto& [hour, parts] : by_hour) {
        // The slot is whole hours after `from`: an hour 3 hours in lands in slot 3. Each bar is
        // one pixel narrower than its slot, but never narrower than one pixel.
        const double x = area.left() + static_cast<double>((hour - from) / history::SECONDS_PER_HOUR) * slot_width;
        double y = area.bottom();
        for (const history::HourSeverity* part : parts) {
            // Scaled to the tallest total, so the highest hour's stack reaches the top of the
            // area.
            const double height = static_cast<double>(part->count) * area.height() / static_cast<double>(highest);
            p.fillRect(QRectF(x, y - height, std::max(slot_width - 1, 1.0), height), severity_color(part->severity));
            y -= height;
        }
    }
}

// Precedence is address, then whole number 0 to 65535 as a port, then "user:" with something after
// it, else payload words. "22" gives a port, "70000" gives text, "user: root" gives user "root",
// and a bare "user:" is searched as text. Blank input gives a default query.
history::SearchQuery search_query_of(const QString& raw) {
    history::SearchQuery q;
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return q;
    const std::string plain = text.toStdString();
    bool number = false;
    const int port = text.toInt(&number);
    if (parse_ip(plain))
        q.ip = plain;
    else if (number && port >= 0 && port <= 65535)
        q.port = port;
    else if (text.startsWith("user:", Qt::CaseInsensitive) && text.size() > 5)
        q.user = text.mid(5).trimmed().toStdString();
    else
        q.text = plain;
    return q;
}

// Widgets created here end up owned by this tab through its layouts.
AnalyticsTab::AnalyticsTab(history::Index& idx, Clock c, QWidget* parent)
    : QWidget(parent), index(idx), clock(std::move(c)) {
    setObjectName("AnalyticsTab");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);

    auto* bar = new QHBoxLayout();
    range = new QComboBox();
    range->setObjectName("AnalyticsRange");
    range->addItems({"Last 24 hours", "Last 7 days", "Last 30 days"});
    auto* again = new QPushButton("Refresh");
    total_label = new QLabel();
    total_label->setObjectName("AnalyticsTotal");
    bar->addWidget(range);
    bar->addWidget(again);
    bar->addWidget(total_label, 1);
    layout->addLayout(bar);

    chart = new HourChart();
    layout->addWidget(chart);

    auto* lists = new QGridLayout();
    top_sources = make_table({"TOP SOURCES", "EVENTS", "COUNTRY", "FIRST SEEN", "LAST SEEN"}, "TopSources");
    top_users = make_table({"TOP USERS", "TRIES"}, "TopUsers");
    top_passwords = make_table({"TOP PASSWORDS", "TRIES"}, "TopPasswords");
    top_ports = make_table({"TOP PORTS", "EVENTS"}, "TopPorts");
    lists->addWidget(top_sources, 0, 0);
    lists->addWidget(top_users, 0, 1);
    lists->addWidget(top_passwords, 0, 2);
    lists->addWidget(top_ports, 0, 3);
    lists->setColumnStretch(0, 2);
    layout->addLayout(lists);

    auto* find = new QHBoxLayout();
    search_field = new QLineEdit();
    search_field->setObjectName("AnalyticsSearch");
    search_field->setPlaceholderText("Search: an IP address, a port, user:<name>, or words of the payload");
    auto* go = new QPushButton("Search");
    search_label = new QLabel();
    search_label->setObjectName("AnalyticsSearchTotal");
    find->addWidget(search_field, 1);
    find->addWidget(go);
    find->addWidget(search_label);
    layout->addLayout(find);
    results = make_table(EVENT_HEADERS, "SearchResults");
    layout->addWidget(results, 1);

    connect(range, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(again, &QPushButton::clicked, this, [this] { refresh(); });
    connect(go, &QPushButton::clicked, this, [this] { search(); });
    connect(search_field, &QLineEdit::returnPressed, this, [this] { search(); });
    // The top-sources table holds the address in column 0, the results table in column 1.
    connect(top_sources, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { show_source(top_sources->item(row, 0)->text()); });
    connect(results, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { show_source(results->item(row, 1)->text()); });

    // The worker waits for a job or for stopping. It checks stopping first, so jobs still queued
    // at destruction never run. The Reader lives on this thread and is kept across jobs; when
    // index.reader() yields none, the job gets a null pointer and the next job tries to open it
    // again.
    worker = std::thread([this] {
        std::unique_ptr<history::Reader> reader;
        for (;;) {
            std::function<std::function<void()>(history::Reader*)> job;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return stopping || !jobs.empty(); });
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (!reader)
                reader = index.reader(); // opened again on the next query while it cannot be
            // Runs outside the lock, so the GUI can queue more jobs while a slow query is under
            // way.
            auto done = job(reader.get());
            // Back on the GUI thread; dropped when the tab is gone by then.
            QMetaObject::invokeMethod(
                this,
                [this, done = std::move(done)] {
                    done();
                    // Counted only after the closure has updated the widgets, so anything waiting
                    // on answers() sees the finished result.
                    ++answered;
                    emit answered_query();
                },
                Qt::QueuedConnection);
        }
    });
}

// stopping is set under the lock before notifying, so the worker cannot miss the wake-up. The join
// waits for a job already running to finish.
AnalyticsTab::~AnalyticsTab() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void AnalyticsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first query waits until the tab is first shown; later showings do not query again.
    if (!shown_once) {
        shown_once = true;
        refresh();
    }
}

// Jobs run first in, first out; one notify is enough because there is one worker.
void AnalyticsTab::run(std::function<std::function<void()>(history::Reader*)> job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void AnalyticsTab::refresh() {
    // The clamp keeps the index inside RANGE_HOURS even when the box reports -1 or a larger index.
    const int hours = RANGE_HOURS[std::clamp(range->currentIndex(), 0, 2)];
    const history::EasternSeconds now = history::eastern_seconds_of(clock());
    // Two quick range changes take generations 4 and 5; when the answer for 4 arrives,
    // stats_generation is already 5, so that answer is ignored.
    const unsigned generation = ++stats_generation;
    total_label->setText("Reading the history index...");
    run([this, hours, now, generation](history::Reader* reader) -> std::function<void()> {
        if (!reader)
            return [this] { total_label->setText("The history index cannot be read now."); };
        // The query runs on the worker thread; widgets are touched only in the returned closure,
        // which runs on the GUI thread.
        auto stats = reader->stats(now, hours);
        return [this, generation, stats = std::move(stats)] {
            if (generation != stats_generation)
                return; // a newer range was asked meanwhile
            if (!stats)
                total_label->setText("The history index cannot be read: " + qt(stats.error));
            else
                show_stats(*stats.value);
        };
    });
}

void AnalyticsTab::show_stats(const history::Stats& s) {
    total_label->setText(QString("%1 events from %2 to %3 (EST)")
                             .arg(s.total)
                             .arg(qt(history::eastern_text(s.from)), qt(history::eastern_text(s.to))));
    chart->set_hours(s.from, s.to, s.per_hour);
    top_sources->setRowCount(static_cast<int>(s.top_sources.size()));
    for (int i = 0; i < static_cast<int>(s.top_sources.size()); ++i) {
        const history::SourceSummary& src = s.top_sources[i];
        const QString cells[] = {qt(src.src_ip), QString::number(src.count), qt(src.country),
                                 qt(history::eastern_text(src.first_seen)), qt(history::eastern_text(src.last_seen))};
        for (int c = 0; c < 5; ++c)
            top_sources->setItem(i, c, new QTableWidgetItem(cells[c]));
    }
    fill_counts(top_users, s.top_users);
    fill_counts(top_passwords, s.top_passwords);
    fill_counts(top_ports, s.top_ports);
}

void AnalyticsTab::search() {
    const history::SearchQuery q = search_query_of(search_field->text());
    // The same generation scheme as refresh keeps only the latest search's answer.
    const unsigned generation = ++search_generation;
    search_label->setText("Searching...");
    run([this, q, generation](history::Reader* reader) -> std::function<void()> {
        if (!reader)
            return [this] { search_label->setText("The history index cannot be read now."); };
        auto page = reader->search(q);
        return [this, generation, page = std::move(page)] {
            if (generation != search_generation)
                return;
            if (!page)
                search_label->setText("Search failed: " + qt(page.error));
            else
                show_results(*page.value);
        };
    });
}

void AnalyticsTab::show_results(const history::SearchPage& page) {
    // With more set, a total of 500 and 200 events, this reads "more than 500 found, newest 200
    // shown".
    search_label->setText(QString("%1%2 found, newest %3 shown")
                              .arg(page.more ? "more than " : "")
                              .arg(page.total)
                              .arg(page.events.size()));
    fill_events(results, page.events);
}

void AnalyticsTab::show_source(const QString& ip) {
    const std::string address = ip.trimmed().toStdString();
    // Cells that are not an address (an empty source cell, say) open nothing. Failures are silent,
    // and there is no generation check, so each double-click opens its own dialog.
    if (!parse_ip(address))
        return;
    run([this, address](history::Reader* reader) -> std::function<void()> {
        if (!reader)
            return [] {};
        auto timeline = reader->source(address, TIMELINE_LIMIT);
        return [this, timeline = std::move(timeline)] {
            if (!timeline)
                return;
            auto* dialog = new SourceTimelineDialog(*timeline.value, this);
            // Parented to the tab and deleted when closed.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
        };
    });
}

SourceTimelineDialog::SourceTimelineDialog(const history::SourceTimeline& t, QWidget* parent) : QDialog(parent) {
    setObjectName("SourceTimeline");
    setWindowTitle(qt("Timeline of " + t.src_ip));
    resize(1000, 600);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(
        QString("%1: %2 events, the first %3 shown, oldest first").arg(qt(t.src_ip)).arg(t.total).arg(t.events.size()));
    title->setObjectName("SourceTimelineTitle");
    layout->addWidget(title);
    events = make_table(EVENT_HEADERS, "SourceEvents");
    fill_events(events, t.events);
    // The events table takes three parts of the height and the logins list one part.
    layout->addWidget(events, 3);
    logins = make_table({"LOGIN (USER / PASSWORD)", "TRIES"}, "SourceLogins");
    fill_counts(logins, t.logins);
    layout->addWidget(logins, 1);
}

} // namespace vantrel

// The analytics tab over a filled history index: the top lists and the chart as the index
// counts them, a search in each of its forms, and a source's timeline on double-click.
#include "console_fixture.h"

#include "console/analytics_tab.h"
#include "core/app_files.h"
#include "history/month_logs.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace vantrel::test {
namespace {

using history::EasternSeconds;

// Runs the event loop until `done` holds or ten seconds pass.
bool wait_until(const std::function<bool()>& done) {
    // The deadline is checked before each pass, so a condition that already holds returns at once
    // without running the loop; each pass lets queued events run for at most 20 ms.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 10'000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Texts of one column, top row first, so they compare in order with a list built from the reader's
// answer.
QStringList column_of(const QTableWidget* t, int column) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << t->item(r, column)->text();
    return out;
}

// Formats each count as "key=count" in the given order, so comparing with rows_of a two-column
// table checks both the figures and the ranking.
QStringList keys_of(const std::vector<history::Count>& counts) {
    QStringList out;
    for (const auto& c : counts)
        out << QString::fromStdString(c.key) + "=" + QString::number(c.count);
    return out;
}

// Joins the first two columns as "key=count", the same form keys_of builds from the reader's
// counts.
QStringList rows_of(const QTableWidget* t) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << t->item(r, 0)->text() + "=" + t->item(r, 1)->text();
    return out;
}

// Each test gets its own index over freshly written logs and a reader on it; the tab's output is
// compared with what this reader answers for the same query, not with fixed figures.
class AnalyticsTabTest : public ConsoleTest {
protected:
    // Truncating now to the start of its day and stepping back two days gives the first of three
    // whole days ending on the fixed day: for a fixed time on day D, first is the start of day
    // D-2.
    void SetUp() override {
        // Three days of logs up to the fixed day, the index over them.
        const EasternSeconds first =
            now / history::SECONDS_PER_DAY * history::SECONDS_PER_DAY - 2 * history::SECONDS_PER_DAY;
        write_month(LOG_DIR(), history::civil_from_eastern_seconds(first), 3, 3000);
        history::IndexOptions o;
        o.database = APP_DIR() / "history.sqlite";
        o.log_dir = LOG_DIR();
        o.classify = alert_rules();
        index = std::make_unique<history::Index>(std::move(o));
        index->start();
        // Waiting for idle makes the index finish the written logs before the reader is taken, so
        // both the tab and the reader see the same final figures.
        index->wait_idle();
        reader = index->reader();
        ASSERT_TRUE(reader);
    }

    // Passing the index as the history option is what gives the window its view tabs and analytics
    // tab; without it those members stay null, as the first test checks.
    std::unique_ptr<MainWindow> window_with_index() {
        MainWindowOptions options = quiet_options();
        options.history = index.get();
        return make_window(std::move(options));
    }

    const EasternSeconds now = history::eastern_seconds_of(fixed_now());
    std::unique_ptr<history::Index> index;
    std::unique_ptr<history::Reader> reader;
};

TEST_F(AnalyticsTabTest, NoIndexKeepsTheLiveTableAlone) {
    auto window = make_window();
    EXPECT_EQ(window->view_tabs, nullptr);
    EXPECT_EQ(window->analytics, nullptr);
    EXPECT_EQ(window->findChild<AnalyticsTab*>(), nullptr);
}

// Choices 0 and 2 of the range box are checked as 24 hours and 30 days.
TEST_F(AnalyticsTabTest, ListsAndChartShowTheIndexFiguresOfTheChosenRange) {
    auto window = window_with_index();
    ASSERT_NE(window->view_tabs, nullptr);
    ASSERT_EQ(window->view_tabs->count(), 2);
    EXPECT_EQ(window->view_tabs->widget(0), window->table);
    AnalyticsTab* tab = window->analytics;
    EXPECT_EQ(tab->answers(), 0) << "nothing is read before the tab is opened";
    // Opening the tab is what starts its first read, so the wait below counts on at least one
    // answer arriving after it.
    window->view_tabs->setCurrentWidget(tab);
    ASSERT_TRUE(wait_until([&] { return tab->answers() >= 1; }));
    for (const int choice : {0, 2}) {
        const int hours = choice == 0 ? 24 : 30 * 24;
        // Setting the index it already has would start no read, and the wait for a new answer
        // would then time out, so the change and the wait are made only when the choice differs.
        if (choice != tab->range->currentIndex()) {
            const int before = tab->answers();
            tab->range->setCurrentIndex(choice);
            ASSERT_TRUE(wait_until([&] { return tab->answers() > before; }));
        }
        SCOPED_TRACE(hours);
        const history::Stats want = *reader->stats(now, hours).value;
        // A range with no top users would make every list comparison trivially pass, so a
        // non-empty answer is required first.
        ASSERT_FALSE(want.top_users.empty());
        EXPECT_EQ(rows_of(tab->top_users), keys_of(want.top_users));
        EXPECT_EQ(rows_of(tab->top_passwords), keys_of(want.top_passwords));
        EXPECT_EQ(rows_of(tab->top_ports), keys_of(want.top_ports));
        QStringList sources;
        for (const auto& s : want.top_sources)
            sources << QString::fromStdString(s.src_ip) + "=" + QString::number(s.count);
        EXPECT_EQ(rows_of(tab->top_sources), sources);
        // Only the number of hourly bars is compared; their heights are left to the reader's
        // figures.
        EXPECT_EQ(tab->chart->hours().size(), want.per_hour.size());
        EXPECT_TRUE(tab->total_label->text().startsWith(QString::number(want.total) + " events"))
            << tab->total_label->text().toStdString();
    }
    // The chart paints without the index at hand.
    tab->chart->resize(600, 160);
    EXPECT_FALSE(tab->chart->grab().isNull());
}

TEST_F(AnalyticsTabTest, SearchFieldFindsByAddressPortUserOrWordsAndOpensTimelines) {
    auto window = window_with_index();
    AnalyticsTab* tab = window->analytics;
    // The busiest source over 30 days is sure to have events, so it serves both as an address
    // search and as the timeline to open.
    const std::string busiest = reader->stats(now, 30 * 24).value->top_sources.at(0).src_ip;
    struct Case {
        const char* text;
        history::SearchQuery query;
    };
    const Case cases[] = {
        {"user:oracle", {.user = "oracle"}},
        {"  3389 ", {.port = 3389}},
        {"xmrig wget", {.text = "xmrig wget"}},
        {"", {}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The address is only known at run time, so its case is added here; c_str stays valid because
    // busiest outlives the loop.
    all.push_back({busiest.c_str(), {.ip = busiest}});
    for (const Case& c : all) {
        SCOPED_TRACE(c.text);
        const int before = tab->answers();
        tab->search_field->setText(QString::fromUtf8(c.text));
        tab->search();
        ASSERT_TRUE(wait_until([&] { return tab->answers() > before; }));
        const history::SearchPage want = *reader->search(c.query).value;
        // Each search form must find something, otherwise the label and column checks would
        // compare empty lists.
        ASSERT_GT(want.total, 0);
        EXPECT_TRUE(tab->search_label->text().startsWith(QString::number(want.total) + " found"))
            << tab->search_label->text().toStdString();
        QStringList want_sources, want_times;
        for (const auto& f : want.events) {
            want_sources << QString::fromStdString(f.row.src_ip);
            want_times << QString::fromStdString(history::eastern_text(f.row.time));
        }
        EXPECT_EQ(column_of(tab->results, 1), want_sources);
        EXPECT_EQ(column_of(tab->results, 0), want_times);
    }

    // A double-click on a found event opens its source's timeline, oldest first.
    const int before = tab->answers();
    // After the loop the results hold the address search, so row 0 belongs to the busiest source;
    // the column clicked does not change which source is opened.
    emit tab->results->cellDoubleClicked(0, 4);
    ASSERT_TRUE(wait_until([&] { return tab->answers() > before; }));
    auto* dialog = tab->findChild<SourceTimelineDialog*>();
    ASSERT_NE(dialog, nullptr);
    // The timeline is read with the same limit of 2000 events the dialog is expected to show, and
    // its first row must be the oldest event.
    const history::SourceTimeline want = *reader->source(busiest, 2000).value;
    ASSERT_EQ(dialog->events->rowCount(), static_cast<int>(want.events.size()));
    EXPECT_EQ(dialog->events->item(0, 0)->text().toStdString(), history::eastern_text(want.events.front().row.time));
    EXPECT_EQ(rows_of(dialog->logins), keys_of(want.logins));
}

TEST_F(AnalyticsTabTest, ADoubleClickOnALiveAlertOpensItsSourceTimeline) {
    auto window = window_with_index();
    const std::string busiest = reader->stats(now, 30 * 24).value->top_sources.at(0).src_ip;
    window->add_alert(sample_alert(busiest));
    ASSERT_EQ(window->table->rowCount(), 1);
    const int before = window->analytics->answers();
    // A double-click on a row of the live table goes through the analytics tab, so the tab's
    // answer count and its child dialog are what change.
    emit window->table->cellDoubleClicked(0, 0);
    ASSERT_TRUE(wait_until([&] { return window->analytics->answers() > before; }));
    auto* dialog = window->analytics->findChild<SourceTimelineDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Timeline of " + busiest);
    // The dialog holds at most 2000 rows, so the expected count is the source's total capped at
    // that limit.
    EXPECT_EQ(dialog->events->rowCount(),
              static_cast<int>(std::min<std::int64_t>(reader->source(busiest, 2000).value->total, 2000)));
}

} // namespace
} // namespace vantrel::test

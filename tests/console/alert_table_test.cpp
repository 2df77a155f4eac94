// The alert table: one row per alert, colours by rule, the three counters, auto-scroll and tooltips.
#include "console_fixture.h"

#include "console/alert_cell.h"
#include "core/event_log.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTextDocument>

#include <chrono>
#include <fstream>

namespace vantrel::test {
namespace {

// These four colours stand for the rule outcomes the rows below expect: green for LOW severity,
// red for HIGH or CRITICAL severity and for an auto-blocked source, amber when no severity word
// matches, and slate when the firewall marker is absent.
const QColor GREEN("#10B981");
const QColor RED("#EF4444");
const QColor AMBER("#F59E0B");
const QColor SLATE("#64748B");

// Reads the foreground brush colour of one cell. The item is dereferenced without a check, so
// callers pass a row and column that exist, usually the last row they just added.
QColor cell_color(const QTableWidget* table, int row, int column)
{
    return table->item(row, column)->foreground().color();
}

// What a tooltip shows once Qt has decided how to render it.
QString rendered_tooltip(const QString& tooltip)
{
    // Qt::mightBeRichText decides whether a tooltip is treated as HTML. Plain text comes back
    // unchanged; anything that looks like markup is parsed as a tooltip would be and flattened
    // back to text. A test that compares this result with the raw field therefore proves that
    // markup in the field was escaped, not interpreted.
    if (!Qt::mightBeRichText(tooltip))
        return tooltip;
    QTextDocument doc;
    doc.setHtml(tooltip);
    return doc.toPlainText();
}

using AlertTableTest = ConsoleTest;

// All rows go into one window, and each checks only the row it just added. The cases show that
// matching is case-sensitive. LOW is looked for before HIGH anywhere in the text, so "HIGH then
// LOW" is green. An empty or unknown severity falls back to amber, and the cell text stays exactly
// the severity given.
TEST_F(AlertTableTest, SeverityColourFollowsTheFirstMatchingWord)
{
    struct Row {
        const char* name;
        const char* severity;
        QColor expected;
    };
    const Row rows[] = {
        {"internal test", "LOW (Internal Test)", GREEN},
        {"low", "LOW", GREEN},
        {"high", "HIGH", RED},
        {"critical", "CRITICAL", RED},
        {"medium", "MEDIUM", AMBER},
        {"empty", "", AMBER},
        {"other text", "SEVERE", AMBER},
        {"lower case is not a match", "high", AMBER},
        {"low wins over high", "LOW/HIGH", GREEN},
        {"high before low in text still green", "HIGH then LOW", GREEN},
    };
    auto window = make_window();
    for (const Row& row : rows) {
        AlertRecord alert = sample_alert();
        alert.severity = row.severity;
        window->add_alert(alert);
        const int last = window->table->rowCount() - 1;
        EXPECT_EQ(cell_color(window->table, last, 1), row.expected) << row.name;
        EXPECT_EQ(window->table->item(last, 1)->text().toStdString(), row.severity) << row.name;
    }
}

// Column 6 holds the firewall status. Only the exact bracketed marker counts, but it may sit
// anywhere in longer text. Each blocked alert raises the blocked counter by exactly one.
TEST_F(AlertTableTest, FirewallColourAndBlockedCountNeedTheBracketedMarker)
{
    struct Row {
        const char* name;
        const char* fw_status;
        QColor expected;
        int blocked_delta;
    };
    const Row rows[] = {
        {"auto-blocked", "[AUTO-BLOCKED]", RED, 1},
        {"not blocked", "[NOT BLOCKED]", SLATE, 0},
        {"without brackets", "AUTO-BLOCKED", SLATE, 0},
        {"empty", "", SLATE, 0},
        {"marker inside longer text", "status [AUTO-BLOCKED] ok", RED, 1},
    };
    auto window = make_window();
    for (const Row& row : rows) {
        // The snapshot is taken again for every row because the counters live in state shared by
        // the whole process, which earlier rows and earlier tests have already moved.
        const auto before = shared_state().feed_snapshot();
        AlertRecord alert = sample_alert();
        alert.fw_status = row.fw_status;
        window->add_alert(alert);
        const int last = window->table->rowCount() - 1;
        EXPECT_EQ(cell_color(window->table, last, 6), row.expected) << row.name;
        EXPECT_EQ(window->kpi_blocked->value_label->text().toULongLong(), before.blocked_ips + row.blocked_delta)
            << row.name;
    }
}

// The source address given here yields a red severity and a red firewall status, as the column
// table expects. Every column is checked for text, rendered tooltip, colour and boldness.
TEST_F(AlertTableTest, CellsCarryColumnColoursWeightsAndTexts)
{
    auto window = make_window();
    const AlertRecord alert = sample_alert("198.51.100.61");
    window->add_alert(alert);
    struct Column {
        int index;
        const std::string* text;
        QColor color;
        bool bold;
    };
    // The expected texts are pointers into the alert that was actually added, so each cell is
    // compared with its own field. The alert is const and outlives the loop.
    const Column columns[] = {
        {0, &alert.timestamp, QColor("#94A3B8"), false},    {1, &alert.severity, RED, true},
        {2, &alert.threat_type, QColor("#38BDF8"), true},   {3, &alert.src_ip, QColor("#F8FAFC"), true},
        {4, &alert.target_port, QColor("#A78BFA"), false},  {5, &alert.location_text, QColor("#CBD5E1"), false},
        {6, &alert.fw_status, RED, true},                   {7, &alert.recommendation, QColor("#94A3B8"), false},
        {8, &alert.payload, QColor("#E2E8F0"), false},
    };
    const QFont table_font = window->table->font();
    for (const Column& c : columns) {
        const QTableWidgetItem* item = window->table->item(0, c.index);
        ASSERT_NE(item, nullptr) << c.index;
        EXPECT_EQ(item->text().toStdString(), *c.text) << c.index;
        EXPECT_EQ(rendered_tooltip(item->toolTip()).toStdString(), *c.text) << c.index;
        EXPECT_EQ(item->foreground().color(), c.color) << c.index;
        EXPECT_EQ(item->font().bold(), c.bold) << c.index;
        // Bold cells set the weight only; family and size come from the table.
        const QFont resolved = item->font().resolve(table_font);
        EXPECT_EQ(resolved.family(), table_font.family()) << c.index;
        EXPECT_EQ(resolved.pointSizeF(), table_font.pointSizeF()) << c.index;
    }
}

// The payloads mix tags, entities, quotes and a newline. The cell and its rendered tooltip must
// both equal the raw bytes, so no tag takes effect and "&amp;" stays five literal characters.
TEST_F(AlertTableTest, MarkupInAPayloadIsShownVerbatimInCellAndTooltip)
{
    const std::string payloads[] = {
        "<b>bold</b><img src=x onerror=alert(1)>",
        "<html><a href='http://203.0.113.9/'>click</a></html> & \"quotes\" &amp;",
        "<qt><table><tr><td>cell</td></tr></table>",
        "GET / HTTP/1.1\nHost: <script>x</script>",
    };
    auto window = make_window();
    for (const std::string& payload : payloads) {
        AlertRecord alert = sample_alert();
        alert.payload = payload;
        window->add_alert(alert);
        const QTableWidgetItem* cell = window->table->item(window->table->rowCount() - 1, 8);
        EXPECT_EQ(cell->text().toStdString(), payload);
        EXPECT_EQ(rendered_tooltip(cell->toolTip()).toStdString(), payload);
    }
}

TEST_F(AlertTableTest, FormatCharactersFromAPeerAreNotShown) {
    // A right-to-left override turns "gpj.exe" into "exe.jpg" on screen; isolates and marks
    // reorder too. The cell and its tooltip show the characters without them.
    auto window = make_window();
    AlertRecord alert = sample_alert();
    // The expected texts below are these strings with the escaped byte sequences removed. Every
    // other character, the newline included, is unchanged.
    alert.payload = "invoice\xE2\x80\xAEgpj.exe \xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F";
    // The literal is split right after the escape so that the following "A" is not read as one
    // more hex digit of it.
    alert.location_text = "City: \xD8\x9C"
                          "A\nISP: B\xE2\x80\xAA";
    window->add_alert(alert);
    const int row = window->table->rowCount() - 1;
    EXPECT_EQ(window->table->item(row, 8)->text().toStdString(), "invoicegpj.exe x");
    EXPECT_EQ(rendered_tooltip(window->table->item(row, 8)->toolTip()).toStdString(), "invoicegpj.exe x");
    EXPECT_EQ(window->table->item(row, 5)->text().toStdString(), "City: A\nISP: B");
}

// A default AlertRecord has every text field empty. Each of the nine cells is then empty and has
// no tooltip. The colour rules still apply their fallbacks: amber for severity and slate for
// firewall status.
TEST_F(AlertTableTest, EmptyFieldGivesEmptyCellAndNoTooltip)
{
    auto window = make_window();
    window->add_alert(AlertRecord{});
    for (int column = 0; column < 9; ++column) {
        EXPECT_TRUE(window->table->item(0, column)->text().isEmpty()) << column;
        EXPECT_TRUE(window->table->item(0, column)->toolTip().isEmpty()) << column;
    }
    EXPECT_EQ(cell_color(window->table, 0, 1), AMBER);
    EXPECT_EQ(cell_color(window->table, 0, 6), SLATE);
}

// make_cell is called directly, so its items never enter a table; the unique_ptrs own them.
// Without a colour, ForegroundRole stays unset and the view's palette decides. A clone keeps both
// text and colour.
TEST_F(AlertTableTest, MakeCellAppliesOnlyWhatItIsGiven)
{
    auto window = make_window();
    std::unique_ptr<QTableWidgetItem> plain(window->make_cell(QStringLiteral("a <b>text</b>")));
    EXPECT_EQ(plain->text(), QStringLiteral("a <b>text</b>"));
    EXPECT_EQ(rendered_tooltip(plain->toolTip()), QStringLiteral("a <b>text</b>"));
    EXPECT_FALSE(plain->data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(plain->font().bold());

    std::unique_ptr<QTableWidgetItem> bold(window->make_cell(QStringLiteral("x"), QColor("#123456"), true));
    EXPECT_EQ(bold->foreground().color(), QColor("#123456"));
    EXPECT_TRUE(bold->font().bold());
    std::unique_ptr<QTableWidgetItem> copy(bold->clone());
    EXPECT_EQ(copy->text(), QStringLiteral("x"));
    EXPECT_EQ(copy->foreground().color(), QColor("#123456"));
}

// The steps are cumulative and compared with one snapshot taken before the first alert. A repeated
// source raises the total but not the unique count. An empty source is not counted as a source at
// all.
TEST_F(AlertTableTest, CountersCountAlertsAndDistinctNonEmptySources)
{
    auto window = make_window();
    const auto before = shared_state().feed_snapshot();

    struct Step {
        const char* name;
        const char* src_ip;
        const char* fw_status;
        std::uint64_t total, blocked;
        std::size_t unique;
    };
    // Deltas from the state before the test: the state is shared by the whole process.
    const Step steps[] = {
        {"first source", "198.51.100.201", "[AUTO-BLOCKED]", 1, 1, 1},
        {"same source again, blocked again", "198.51.100.201", "[AUTO-BLOCKED]", 2, 2, 1},
        {"empty source", "", "[NOT BLOCKED]", 3, 2, 1},
        {"second source", "198.51.100.202", "[NOT BLOCKED]", 4, 2, 2},
    };
    for (const Step& step : steps) {
        AlertRecord alert = sample_alert(step.src_ip);
        alert.fw_status = step.fw_status;
        window->add_alert(alert);
        EXPECT_EQ(window->kpi_total->value_label->text().toULongLong(), before.total_threats + step.total) << step.name;
        EXPECT_EQ(window->kpi_blocked->value_label->text().toULongLong(), before.blocked_ips + step.blocked)
            << step.name;
        EXPECT_EQ(window->kpi_unique->value_label->text().toULongLong(), before.unique_ips + step.unique) << step.name;
    }
    EXPECT_EQ(window->kpi_ports->value_label->text(), QStringLiteral("23"));
    EXPECT_EQ(window->table->rowCount(), 4);
}

// 120 alerts make the table scroll. The maximum must exceed 40 so that every distance in the rows
// below can be reached.
TEST_F(AlertTableTest, AutoScrollFollowsWithinTwentyUnitsOfTheBottom)
{
    auto window = make_window();
    for (int i = 0; i < 120; ++i)
        window->add_alert(sample_alert());
    QApplication::processEvents();
    QScrollBar* bar = window->table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 40);
    ASSERT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(window->auto_scroll_enabled);

    struct Row {
        const char* name;
        int distance;
        bool follows;
    };
    // The threshold is inclusive: a distance of 20 follows and 21 does not. The rows run in order,
    // and each starts from where the previous one left the bar.
    const Row rows[] = {{"21 units up stays put", 21, false},
                        {"exactly 20 units up follows", 20, true},
                        {"far up stays put", 40, false},
                        {"at the bottom follows", 0, true}};
    for (const Row& row : rows) {
        bar->setValue(bar->maximum() - row.distance);
        // The flag is read right after setValue with no event processing, so the scroll handler
        // must update it as the value changes.
        EXPECT_EQ(window->auto_scroll_enabled, row.follows) << row.name;
        const int value_before = bar->value();
        window->add_alert(sample_alert());
        QApplication::processEvents();
        if (row.follows)
            EXPECT_EQ(bar->value(), bar->maximum()) << row.name;
        else
            EXPECT_EQ(bar->value(), value_before) << row.name;
    }
}

// The handler is called directly with chosen values instead of moving the bar. The maximum must
// exceed 21 so that maximum - 21 is a real position.
TEST_F(AlertTableTest, OnScrollChangedUsesTheDistanceToTheMaximum)
{
    auto window = make_window();
    for (int i = 0; i < 80; ++i)
        window->add_alert(sample_alert());
    QApplication::processEvents();
    const int maximum = window->table->verticalScrollBar()->maximum();
    ASSERT_GT(maximum, 21);
    window->on_scroll_changed(maximum - 21);
    EXPECT_FALSE(window->auto_scroll_enabled);
    window->on_scroll_changed(maximum - 20);
    EXPECT_TRUE(window->auto_scroll_enabled);
}

// Rows 0 and 2 get a one-line location, and row 1 keeps the sample's two-line location. Row 2 is
// later used to show that a narrower column makes a row grow.
TEST_F(AlertTableTest, RowsFitTheirTextAndAreRefittedWhenAColumnWidthChanges)
{
    auto window = make_window();
    AlertRecord one_line = sample_alert();
    one_line.location_text = "City: Local";
    window->add_alert(one_line);
    window->add_alert(sample_alert()); // two-line location
    AlertRecord long_text = sample_alert();
    long_text.location_text = "City: Local";
    window->add_alert(long_text);
    QApplication::processEvents();

    QTableWidget* table = window->table;
    // The two-line location row is as tall as its text needs. (Whether that exceeds the
    // one-line row depends on the font: with small fonts two lines fit the minimum height.)
    const QAbstractItemView* view = table;
    EXPECT_GE(table->rowHeight(1), view->sizeHintForRow(1)) << "the two-line location row fits";
    EXPECT_GE(table->rowHeight(1), table->rowHeight(0));
    // The strict comparison runs only when the size hints differ, so a font where both rows fit
    // the minimum height does not fail the test.
    if (view->sizeHintForRow(1) > view->sizeHintForRow(0))
        EXPECT_GT(table->rowHeight(1), table->rowHeight(0)) << "the two-line location row grows";

    // Narrowing the recommendation column wraps its text onto more lines: the row must grow,
    // without any new alert arriving.
    const int before = table->rowHeight(2);
    // Column 7 holds the recommendation. At 70 pixels its text has to wrap. The table is checked
    // to have its horizontal scroll bar off alongside this.
    table->horizontalHeader()->resizeSection(7, 70);
    QApplication::processEvents();
    EXPECT_GT(table->rowHeight(2), before);
    EXPECT_EQ(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

// A row's wrapped texts are measured when it comes into view; the others while the window is
// idle, so that a large batch costs little at once and yet every row fits in the end.
TEST_F(AlertTableTest, RowsAreMeasuredBeforeTheyAreSeenAndAllOfThemWhenIdle)
{
    // The window is as large as the batch, so the 1500 new rows push out all 50 earlier ones and
    // nothing else is trimmed.
    constexpr int ROWS = 1500;
    MainWindowOptions options = quiet_options();
    options.alert_window = ROWS;
    auto window = make_window(options);
    QTableWidget* table = window->table;
    const QAbstractItemView* view = table;
    QScrollBar* bar = table->verticalScrollBar();
    AlertRecord tall = sample_alert();
    // The four-line payload makes every row taller than the default section. The ASSERT below
    // checks this, since with no row needing to grow the test would prove nothing.
    tall.payload = "USER root\nPASS toor\nSYST\nQUIT";
    // A table that already scrolls, then a batch that replaces every row in it.
    window->add_alerts(std::vector<AlertRecord>(50, sample_alert()));
    QApplication::processEvents();
    window->add_alerts(std::vector<AlertRecord>(ROWS, tall));
    ASSERT_GT(view->sizeHintForRow(0), table->verticalHeader()->defaultSectionSize()) << "rows need measuring";

    // The first row on screen that is shorter than its text, or -1.
    const auto short_row_in_view = [&] {
        // rowAt gives -1 for a point below the last row, which happens when the rows do not fill
        // the viewport; the scan then runs to the last row. rowAt(0) is clamped to 0 for the same
        // reason.
        int last = table->rowAt(table->viewport()->height() - 1);
        if (last < 0)
            last = table->rowCount() - 1;
        for (int row = std::max(0, table->rowAt(0)); row <= last; ++row) {
            if (table->rowHeight(row) < view->sizeHintForRow(row))
                return row;
        }
        return -1;
    };
    const auto short_rows = [&] {
        int count = 0;
        for (int row = 0; row < table->rowCount(); ++row)
            count += table->rowHeight(row) < view->sizeHintForRow(row);
        return count;
    };
    const auto settle = [&] {
        // Events are pumped in 50 ms slices until no row is short, or 20 seconds pass. The EXPECT
        // that follows then reports a failure instead of the loop hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (short_rows() > 0 && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
    };

    // No turn of the event loop between the steps: each is what the next paint shows.
    ASSERT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(short_row_in_view(), -1) << "at the bottom";
    bar->setValue(0);
    EXPECT_EQ(short_row_in_view(), -1) << "scrolled to the top";
    // A jump to the middle reaches rows that neither end of the table has shown.
    bar->setValue(bar->maximum() / 2);
    EXPECT_EQ(short_row_in_view(), -1) << "scrolled halfway";
    settle();
    EXPECT_EQ(short_rows(), 0) << "once idle";

    // A narrower column wraps the recommendation onto more lines: rows in view at the next
    // turn of the loop, every row once idle.
    const int before = table->rowHeight(ROWS / 2);
    table->horizontalHeader()->resizeSection(7, 70);
    QApplication::processEvents();
    EXPECT_EQ(short_row_in_view(), -1) << "after the column change";
    settle();
    EXPECT_EQ(short_rows(), 0) << "after the column change, once idle";
    // Every row holds the same tall record, so the height one row had before narrowing is a
    // baseline for any row. Row 0 must now be taller.
    EXPECT_GT(table->rowHeight(0), before);
}

// After each growth the header's width must equal its size hint, and that hint widens at 10 and at
// 100 rows. Once the table is full, five more alerts trim the oldest rows, so the count stays 100
// and the width stays at three digits.
TEST_F(AlertTableTest, RowNumbersGetTheRoomOfTheirDigits)
{
    MainWindowOptions options = quiet_options();
    options.alert_window = 100;
    auto window = make_window(options);
    const QHeaderView* numbers = window->table->verticalHeader();
    const auto width_with = [&](int rows) {
        while (window->table->rowCount() < rows)
            window->add_alert(sample_alert());
        QApplication::processEvents();
        EXPECT_EQ(numbers->width(), numbers->sizeHint().width()) << rows << " rows";
        return numbers->sizeHint().width();
    };
    const int one_digit = width_with(9);
    const int two_digits = width_with(10);
    const int three_digits = width_with(100);
    EXPECT_GT(two_digits, one_digit);
    EXPECT_GT(three_digits, two_digits);
    // A full table: the oldest row goes as a new one comes, the numbers stay 1 to 100.
    for (int i = 0; i < 5; ++i)
        window->add_alert(sample_alert());
    QApplication::processEvents();
    EXPECT_EQ(numbers->sizeHint().width(), three_digits);
}

// The table keeps the newest `alert_window` rows; the counters go on counting everything.
class BoundedTableTest : public ConsoleTest {
protected:
    // This is the alert_window used by every bounded test.
    static constexpr int WINDOW = 100;

    std::unique_ptr<MainWindow> make_bounded_window()
    {
        MainWindowOptions options = quiet_options();
        options.alert_window = WINDOW;
        // The counter is static, so each window numbers its sources under a new prefix. The
        // process-wide state has seen none of them, and the unique count rises by one per alert.
        ++generation; // sources never seen before by the process-wide state
        return make_window(options);
    }

    // A distinct source per alert, so a row tells which alert it shows.
    AlertRecord numbered(int i) const
    {
        // For example, generation 3 and i = 7 give the source "gen3-7", which source_in_row reads
        // back from column 3.
        return sample_alert("gen" + std::to_string(generation) + "-" + std::to_string(i));
    }

    static inline int generation = 0;

    static std::string source_in_row(const MainWindow& window, int row)
    {
        return window.table->item(row, 3)->text().toStdString();
    }
};

// For n alerts and window W, the table holds min(n, W) rows, the first showing alert n - rows and
// the last alert n - 1. For n = 307 that is 100 rows, from alert 207 to alert 306. Each sample is
// blocked and has a new source, so all three counters rise by n.
TEST_F(BoundedTableTest, KeepsTheNewestRowsAtTheBoundary)
{
    struct Row {
        const char* name;
        int alerts;
        int rows;
    };
    const Row rows[] = {{"one below the window", WINDOW - 1, WINDOW - 1},
                        {"exactly the window", WINDOW, WINDOW},
                        {"one above the window", WINDOW + 1, WINDOW},
                        {"far above the window", 3 * WINDOW + 7, WINDOW}};
    for (const Row& row : rows) {
        auto window = make_bounded_window();
        const auto before = shared_state().feed_snapshot();
        for (int i = 0; i < row.alerts; ++i)
            window->add_alert(numbered(i));
        QApplication::processEvents();
        ASSERT_EQ(window->table->rowCount(), row.rows) << row.name;
        EXPECT_EQ(source_in_row(*window, 0), numbered(row.alerts - row.rows).src_ip) << row.name;
        EXPECT_EQ(source_in_row(*window, row.rows - 1), numbered(row.alerts - 1).src_ip) << row.name;
        // Trimming takes rows away, never counts.
        EXPECT_EQ(window->kpi_total->value_label->text().toULongLong(), before.total_threats + row.alerts) << row.name;
        EXPECT_EQ(window->kpi_blocked->value_label->text().toULongLong(), before.blocked_ips + row.alerts) << row.name;
        EXPECT_EQ(window->kpi_unique->value_label->text().toULongLong(), before.unique_ips + row.alerts) << row.name;
    }
}

// 30 single alerts, then a batch numbered 30 to 279, make 280 alerts. The table keeps 180 to 279,
// so row r shows alert 180 + r. The counters are compared with a snapshot taken after the first
// 30, so they rise by 250.
TEST_F(BoundedTableTest, ABatchCountsEveryAlertAndShowsTheNewest)
{
    auto window = make_bounded_window();
    for (int i = 0; i < 30; ++i)
        window->add_alert(numbered(i));
    const auto before = shared_state().feed_snapshot();
    std::vector<AlertRecord> batch;
    for (int i = 30; i < 30 + 250; ++i)
        batch.push_back(numbered(i));
    window->add_alerts(batch);
    QApplication::processEvents();
    ASSERT_EQ(window->table->rowCount(), WINDOW);
    for (int row = 0; row < WINDOW; ++row)
        ASSERT_EQ(source_in_row(*window, row), numbered(280 - WINDOW + row).src_ip) << row;
    EXPECT_EQ(window->kpi_total->value_label->text().toULongLong(), before.total_threats + 250);
    EXPECT_EQ(window->kpi_unique->value_label->text().toULongLong(), before.unique_ips + 250);
    // Cells of a trimmed table still carry their looks.
    EXPECT_EQ(cell_color(window->table, WINDOW - 1, 6), RED);
}

// The fixed size gives a known viewport. A maximum above 60 puts maximum - 50 well past the
// 20-unit follow threshold, so auto-scroll is off while the operator reads.
TEST_F(BoundedTableTest, TrimmingLeavesTheRowsTheOperatorReadsInPlace)
{
    auto window = make_bounded_window();
    window->resize(1200, 700);
    int next = 0;
    for (; next < WINDOW; ++next)
        window->add_alert(numbered(next));
    QApplication::processEvents();
    QScrollBar* bar = window->table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 60);

    // The operator scrolls well up from the bottom and reads the row at the top of the view.
    bar->setValue(bar->maximum() - 50);
    QApplication::processEvents();
    ASSERT_FALSE(window->auto_scroll_enabled);
    const std::string read = source_in_row(*window, window->table->rowAt(0));

    struct Step {
        const char* name;
        int alerts;
        bool as_batch;
    };
    const Step steps[] = {{"one alert", 1, false}, {"several alerts one by one", 7, false}, {"a batch", 12, true}};
    // Each step appends rows at the bottom and trims as many from the top. The alert at the top of
    // the view must stay the same, so the view has to move with the removed rows and not jump.
    for (const Step& step : steps) {
        std::vector<AlertRecord> batch;
        for (int i = 0; i < step.alerts; ++i)
            batch.push_back(numbered(next++));
        if (step.as_batch) {
            window->add_alerts(batch);
        } else {
            for (const AlertRecord& alert : batch)
                window->add_alert(alert);
        }
        QApplication::processEvents();
        EXPECT_EQ(window->table->rowCount(), WINDOW) << step.name;
        EXPECT_EQ(source_in_row(*window, window->table->rowAt(0)), read) << step.name << ": the view moved";
        EXPECT_FALSE(window->auto_scroll_enabled) << step.name;
    }

    // Back at the bottom, the table follows new rows again.
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    ASSERT_TRUE(window->auto_scroll_enabled);
    window->add_alert(numbered(next++));
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(source_in_row(*window, WINDOW - 1), numbered(next - 1).src_ip);
}

// 305 signals are queued and none is handled until the loop turns, so the table is still empty.
// 205 alerts are already counted because only a window's worth waits for the table. After two
// turns, row r shows alert 205 + r, and the total has risen by 305.
TEST_F(BoundedTableTest, AlertsFromTheWatcherArriveInOrderWithinTheWindow)
{
    auto window = make_bounded_window();
    const auto before = shared_state().feed_snapshot();
    // The watcher's signal is queued: a burst is taken in batches on the next turns of the loop.
    for (int i = 0; i < 3 * WINDOW + 5; ++i)
        emit window->watcher->new_alerts({numbered(i)});
    EXPECT_EQ(window->table->rowCount(), 0);
    // At most a window of alerts waits for the table; the older ones would be pushed out by
    // the newer anyway, so they are counted at once and get no row.
    EXPECT_EQ(shared_state().feed_snapshot().total_threats, before.total_threats + 2 * WINDOW + 5);
    QApplication::processEvents();
    QApplication::processEvents();
    ASSERT_EQ(window->table->rowCount(), WINDOW);
    for (int row = 0; row < WINDOW; ++row)
        ASSERT_EQ(source_in_row(*window, row), numbered(2 * WINDOW + 5 + row).src_ip) << row;
    EXPECT_EQ(window->kpi_total->value_label->text().toULongLong(), before.total_threats + 3 * WINDOW + 5);

    // Right after a refresh the next alert waits for the table's next turn (at most ten a
    // second under a stream of alerts), then comes without anything more arriving.
    QElapsedTimer since_refresh;
    // If a second turn comes within 50 ms of the refresh, the new alert must not be in the table
    // yet. On a slower run that check is skipped. Either way, the alert must appear within two
    // seconds without another one arriving.
    since_refresh.start();
    emit window->watcher->new_alerts({numbered(9999)});
    QApplication::processEvents();
    if (since_refresh.elapsed() < 50)
        EXPECT_NE(source_in_row(*window, WINDOW - 1), numbered(9999).src_ip) << "refreshed twice within 50 ms";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (source_in_row(*window, WINDOW - 1) != numbered(9999).src_ip && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(source_in_row(*window, WINDOW - 1), numbered(9999).src_ip);
}

TEST_F(BoundedTableTest, ReplayOfTheDayByTheRunningWatcherEndsWithTheNewestRowsAndEveryCount)
{
    // Internal sources: no firewall, no lookup; the watcher thread hands alerts over while the
    // table takes them in batches.
    constexpr int LINES = 25 * WINDOW;
    const auto path = get_current_log_path(fixed_now());
    // The ASSERT stops the test when no log path can be formed, printing the returned error.
    ASSERT_TRUE(path) << path.error;
    {
        // Binary mode writes the "\r\n" endings unchanged on every platform, where text mode on
        // Windows would turn each "\n" into "\r\n".
        std::ofstream out(*path.value, std::ios::binary);
        for (int i = 0; i < LINES; ++i)
            out << R"({"timestamp": ")" << FIXED_TIMESTAMP << R"(", "src_ip": "127.0.0.1", "target_port": 8080, )"
                << R"("payload": "line )" << i << "\"}\r\n";
    }
    const auto before = shared_state().feed_snapshot().total_threats;
    MainWindowOptions options = quiet_options();
    options.alert_window = WINDOW;
    options.start_watcher = true;
    auto window = make_window(options);
    const auto last_row_shown = [&] {
        const int rows = window->table->rowCount();
        return rows > 0 && window->table->item(rows - 1, 8)->text() == QStringLiteral("line %1").arg(LINES - 1);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!last_row_shown() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(last_row_shown());
    EXPECT_FALSE(window->watcher->replaying());
    ASSERT_EQ(window->kpi_total->value_label->text().toULongLong(), before + LINES);
    ASSERT_EQ(window->table->rowCount(), WINDOW);
    for (int row = 0; row < WINDOW; ++row)
        ASSERT_EQ(window->table->item(row, 8)->text(), QStringLiteral("line %1").arg(LINES - WINDOW + row)) << row;
}

TEST_F(BoundedTableTest, TheWindowFollowsTheMonitoringStateAndHasAFloor)
{
    // The state's window is saved and put back afterwards, so later tests made with default
    // options keep the old size.
    const std::size_t kept = shared_state().alert_window();
    shared_state().set_alert_window(2500);
    auto from_state = make_window();
    EXPECT_EQ(from_state->alert_window(), 2500u);
    shared_state().set_alert_window(kept);

    MainWindowOptions options = quiet_options();
    options.alert_window = 5;
    auto tiny = make_window(options);
    // A requested window of 5 is raised to MIN_ALERT_WINDOW.
    EXPECT_EQ(tiny->alert_window(), MIN_ALERT_WINDOW);
}

TEST(PlainTextTooltip, EscapesEverythingAndKeepsLineBreaks)
{
    // An empty text gives an empty tooltip. That is why empty cells carry none.
    EXPECT_TRUE(console::plain_text_tooltip(QString()).isEmpty());
    const QString text = QStringLiteral("City: <i>X</i>\nISP: A & B  \"two spaces\"");
    QTextDocument doc;
    // Parsing the tooltip as HTML must give back the exact text, with its tags, ampersand, quotes,
    // double space and newline, so everything is escaped and line breaks survive.
    doc.setHtml(console::plain_text_tooltip(text));
    EXPECT_EQ(doc.toPlainText(), text);
}

} // namespace
} // namespace vantrel::test

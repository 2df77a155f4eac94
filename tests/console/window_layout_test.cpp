// The window as built: texts, object names, sizes, layouts, the table's columns and the style sheet.
#include "console_fixture.h"

#include "console/console_style.h"
#include "console/radar_spinner.h"
#include "core/app_files.h"
#include "platform/platform.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace vantrel::test {
namespace {

using WindowLayoutTest = ConsoleTest;

// Collects each label's text in list order; the deck check uses it to count the control labels.
QStringList texts_of(const QList<QLabel*>& labels)
{
    QStringList out;
    for (const QLabel* l : labels)
        out << l->text();
    return out;
}

// Shortens the margin checks to one call per layout.
QMargins margins_of(const QLayout* layout)
{
    return layout->contentsMargins();
}

// The header badge frame's layout must hold exactly two widgets, the radar first and the status
// text second, and the window must be titled and maximized.
TEST_F(WindowLayoutTest, HeaderHasTitleAndBadgeWithRadarBeforeText)
{
    auto window = make_window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Honeypot Vantrel - Threat Operations Center"));
    EXPECT_TRUE(window->isMaximized());

    // Widgets are found by object name, the same names the style sheet's selectors use, so
    // renaming one breaks both the lookup and its styling.
    auto* title = window->findChild<QLabel*>(QStringLiteral("HeaderTitle"));
    ASSERT_NE(title, nullptr);
    // Built from UTF-8 so that the shield and its variation selector compare as the same code
    // points.
    EXPECT_EQ(title->text(), QString::fromUtf8("\U0001F6E1\uFE0F HONEYPOT VANTREL // THREAT OPERATIONS CENTER"));

    auto* badge = window->findChild<QFrame*>(QStringLiteral("HeaderBadgeFrame"));
    ASSERT_NE(badge, nullptr);
    // Margins run left, top, right, bottom: 6 px before the radar, 8 px after the text, and 3 px
    // above and below.
    EXPECT_EQ(margins_of(badge->layout()), QMargins(6, 3, 8, 3));
    EXPECT_EQ(badge->layout()->spacing(), 8);
    ASSERT_EQ(badge->layout()->count(), 2);
    EXPECT_EQ(badge->layout()->itemAt(0)->widget(), window->radar_indicator);
    EXPECT_EQ(badge->layout()->itemAt(1)->widget(), window->header_badge_text);
    EXPECT_EQ(window->radar_indicator->size(), QSize(18, 18));
    // Equal minimum and maximum sizes keep the badge layout from stretching the radar away from 18
    // px.
    EXPECT_EQ(window->radar_indicator->minimumSize(), window->radar_indicator->maximumSize());
    EXPECT_EQ(window->header_badge_text->objectName(), QStringLiteral("HeaderBadgeText"));
    // The badge's 23 matches the ports card's starting value checked below.
    EXPECT_EQ(window->header_badge_text->text(), QStringLiteral("ENGINE ACTIVE | 23 PORTS MONITORED"));
}

// The layout holds four items from top to bottom: the header row, the metric card row, the control
// deck frame and the alert table. Other tests reach the card row as item 1, so the order matters.
TEST_F(WindowLayoutTest, CentralLayoutStacksHeaderCardsDeckAndTable)
{
    auto window = make_window();
    auto* layout = qobject_cast<QVBoxLayout*>(window->centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(margins_of(layout), QMargins(16, 16, 16, 16));
    EXPECT_EQ(layout->spacing(), 12);
    ASSERT_EQ(layout->count(), 4);
    // Only the header row's kind is checked here; its badge content has its own test.
    EXPECT_NE(qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout()), nullptr);
    auto* metrics = qobject_cast<QHBoxLayout*>(layout->itemAt(1)->layout());
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->spacing(), 12);
    EXPECT_EQ(layout->itemAt(2)->widget()->objectName(), QStringLiteral("ControlDeck"));
    EXPECT_EQ(layout->itemAt(3)->widget(), window->table);
}

// Cards are checked in layout order against title, value, accent and tooltip; the blocks card's
// tooltip takes its text from the platform's firewall wording, so it follows the platform the test
// runs on.
TEST_F(WindowLayoutTest, MetricCardsInOrderWithTitlesValuesAccentsAndTooltips)
{
    auto window = make_window();
    struct Card {
        MetricCardFrame* card;
        const char* title;
        const char* value;
        const char* accent;
        std::string tooltip;
    };
    const Card cards[] = {
        {window->kpi_total, "TOTAL THREATS LOGGED", "0", "#38BDF8",
         "\U0001F4CA Total Threats Logged:\nCumulative count of all connection attempts, port scans, brute-force "
         "probes, and test hits detected across all active decoy listeners."},
        {window->kpi_blocked, "ACTIVE FIREWALL BLOCKS", "0", "#EF4444",
         "\U0001F6E1\uFE0F Active Firewall Blocks:\n" + std::string(platform::firewall_wording().blocks_card)},
        {window->kpi_unique, "UNIQUE ATTACKING IPS", "0", "#F59E0B",
         "\U0001F310 Unique Attacking IPs:\nDistinct individual source IP addresses identified interacting with the "
         "honeypot infrastructure."},
        {window->kpi_ports, "ACTIVE DECOY PORTS", "23", "#10B981",
         "\U0001F4E1 Active Decoy Ports:\nNumber of TCP/UDP socket listeners bound to 0.0.0.0 actively monitoring "
         "for unauthorized incoming packets."},
    };
    auto* metrics = window->centralWidget()->layout()->itemAt(1)->layout();
    ASSERT_EQ(metrics->count(), 4);
    // Each card's layout holds exactly two labels: the title, then the value label the card keeps
    // a pointer to.
    for (int i = 0; i < 4; ++i) {
        const Card& c = cards[i];
        EXPECT_EQ(metrics->itemAt(i)->widget(), c.card) << c.title;
        EXPECT_EQ(c.card->objectName(), QStringLiteral("MetricCard"));
        EXPECT_EQ(c.card->toolTip(), QString::fromStdString(c.tooltip)) << c.title;
        EXPECT_EQ(margins_of(c.card->layout()), QMargins(12, 10, 12, 10));
        EXPECT_EQ(c.card->layout()->spacing(), 4);
        ASSERT_EQ(c.card->layout()->count(), 2);
        auto* title = qobject_cast<QLabel*>(c.card->layout()->itemAt(0)->widget());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->objectName(), QStringLiteral("MetricTitle"));
        EXPECT_EQ(title->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(c.card->layout()->itemAt(1)->widget(), c.card->value_label);
        EXPECT_EQ(c.card->value_label->objectName(), QStringLiteral("MetricValue"));
        EXPECT_EQ(c.card->value_label->text(), QString::fromUtf8(c.value));
        // The accent is applied as a one-rule sheet on the value label, which is why the sheet
        // test exempts MetricValue widgets.
        EXPECT_EQ(c.card->value_label->styleSheet(), QStringLiteral("color: %1;").arg(QString::fromUtf8(c.accent)));
    }
    // The accent wins over the sheet's #F8FAFC for the label's text.
    EXPECT_EQ(window->kpi_blocked->value_label->palette().color(QPalette::WindowText), QColor("#EF4444"));

    // A card made with no tooltip argument has an empty tooltip; the test deletes the card itself
    // after checking it.
    auto* card = window->create_kpi_card(QStringLiteral("T"), QStringLiteral("1"), QStringLiteral("#010203"));
    EXPECT_TRUE(card->toolTip().isEmpty());
    delete card;
}

// The settings file is written before make_window so the window finds it while being built; its
// CRLF line ends and indent must not stop the URL from being read.
TEST_F(WindowLayoutTest, ControlDeckRowsHoldTheirControlsInOrder)
{
    write_file(app_dir.path() / "honeypot_config.json", "{\r\n    \"webhook_url\": \"https://hooks.example/abc\"\r\n}");
    auto window = make_window();
    auto* deck = window->findChild<QFrame*>(QStringLiteral("ControlDeck"));
    ASSERT_NE(deck, nullptr);
    EXPECT_EQ(margins_of(deck->layout()), QMargins(10, 8, 10, 8));
    EXPECT_EQ(deck->layout()->spacing(), 8);
    // There are two row layouts: listener, blacklist, simulator and updates controls on top, and
    // webhook controls below, with spacing 8 and 10 between their items.
    ASSERT_EQ(deck->layout()->count(), 2);
    QLayout* row1 = deck->layout()->itemAt(0)->layout();
    QLayout* row2 = deck->layout()->itemAt(1)->layout();
    EXPECT_EQ(row1->spacing(), 8);
    EXPECT_EQ(row2->spacing(), 10);

    // Each entry: a widget's class-and-text (or object name), "spacing N", or "stretch".
    const auto describe = [](QLayout* row) {
        // Turns a row into entries such as "+ Add Port[BtnPort]": the label text, button text or
        // placeholder, then the object name in brackets, left empty when none is set.
        QStringList out;
        for (int i = 0; i < row->count(); ++i) {
            QLayoutItem* item = row->itemAt(i);
            if (QWidget* w = item->widget()) {
                QString text;
                if (auto* l = qobject_cast<QLabel*>(w))
                    text = l->text();
                else if (auto* b = qobject_cast<QPushButton*>(w))
                    text = QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&")); // as shown
                else if (auto* e = qobject_cast<QLineEdit*>(w))
                    text = e->placeholderText();
                else if (qobject_cast<QComboBox*>(w))
                    text = QStringLiteral("combo");
                // A widget of another class still yields an entry, with nothing before its
                // brackets.
                out << QStringLiteral("%1[%2]").arg(text, w->objectName());
            } else if (QSpacerItem* s = item->spacerItem()) {
                // Only a stretch has expanding directions; a fixed spacer reports its width, which
                // is 14 between control groups.
                out << (s->expandingDirections() ? QStringLiteral("stretch")
                                                 : QStringLiteral("spacing %1").arg(s->sizeHint().width()));
            }
        }
        return out;
    };
    // Each group is a label, an input and a button, parted by 14 px spacers. The updates button
    // shares the BtnPort name and so the BtnPort rules, and the final stretch keeps the row packed
    // to the left.
    const QStringList expected_row1{
        QString::fromUtf8("\U0001F4E1 Listener:[ControlLabel]"),
        QStringLiteral("Port (e.g. 2323)[]"),
        QStringLiteral("+ Add Port[BtnPort]"),
        QStringLiteral("spacing 14"),
        QString::fromUtf8("\U0001F6E1\uFE0F Threat Blacklist:[ControlLabel]"),
        QStringLiteral("IP (e.g. 45.33.32.156)[]"),
        QString::fromUtf8("\U0001F6AB Block IP[BtnBlock]"),
        QStringLiteral("spacing 14"),
        QString::fromUtf8("\u26A1 Threat Simulator:[ControlLabel]"),
        QStringLiteral("combo[]"),
        QString::fromUtf8("\u25B6 Run Test Hit[BtnTest]"),
        QString::fromUtf8("\U0001F504 Check for Updates[BtnPort]"),
        QStringLiteral("stretch"),
    };
    EXPECT_EQ(describe(row1), expected_row1);
    // Row two ends with no stretch; its last button's text must hold && so that it shows one
    // ampersand, which describe turns back into &.
    const QStringList expected_row2{
        QString::fromUtf8("\U0001F517 Webhook Telemetry:[ControlLabel]"),
        QStringLiteral("Discord / Slack Webhook URL[]"),
        QString::fromUtf8("\U0001F441\uFE0F Show[BtnToggleWebhook]"),
        QString::fromUtf8("\U0001F4BE Update Webhook & Restart[BtnWebhook]"),
    };
    EXPECT_EQ(describe(row2), expected_row2);

    // Equal minimum and maximum widths pin the port field to 120 px, the IP field to 170 px and
    // the simulator combo to 240 px.
    EXPECT_EQ(window->input_port->minimumWidth(), 120);
    EXPECT_EQ(window->input_port->maximumWidth(), 120);
    EXPECT_EQ(window->input_ip->minimumWidth(), 170);
    EXPECT_EQ(window->input_ip->maximumWidth(), 170);
    EXPECT_EQ(window->combo_severity->minimumWidth(), 240);
    EXPECT_EQ(window->combo_severity->maximumWidth(), 240);
    // The five simulator choices are listed in order; the simulator tests select them by index 0
    // to 4, and index 0 must be selected at start.
    QStringList items;
    for (int i = 0; i < window->combo_severity->count(); ++i)
        items << window->combo_severity->itemText(i);
    EXPECT_EQ(items, (QStringList{"LOW (Internal Test)", "MEDIUM (Web / Recon)", "HIGH (SSH / Telnet Brute-Force)",
                                  "CRITICAL (SMB / Zero-Day Exploit)", "MULTI-PORT SCAN (6 Random Ports)"}));
    EXPECT_EQ(window->combo_severity->currentIndex(), 0);

    // The URL comes from the settings file written above and is masked with Password echo mode.
    EXPECT_EQ(window->input_webhook->text(), QStringLiteral("https://hooks.example/abc"));
    EXPECT_EQ(window->input_webhook->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window->btn_update->text(), QString::fromUtf8("\U0001F504 Check for Updates"));
    // No button text may hide a character as a keyboard mnemonic.
    for (const QPushButton* b : window->findChildren<QPushButton*>())
        EXPECT_EQ(QString(b->text()).remove(QStringLiteral("&&")).count(QLatin1Char('&')), 0) << b->text().toStdString();
    // There are four control labels in the deck: three in row one and one in row two.
    EXPECT_EQ(texts_of(deck->findChildren<QLabel*>(QStringLiteral("ControlLabel"))).size(), 4);
}

// Without a settings file the window still builds, and the webhook field stays empty.
TEST_F(WindowLayoutTest, MissingSettingsLeaveTheWebhookFieldEmpty)
{
    auto window = make_window();
    EXPECT_TRUE(window->input_webhook->text().isEmpty());
}

// Each title must be readable whole in the header font the style sheet sets (bold 11 px,
// 0.5 px letter spacing, 8 px padding each side, a 1 px right border): a column grows past
// its written width only when its title needs it.
TEST_F(WindowLayoutTest, HeaderTitlesFitTheirColumns)
{
    // Rebuilds the header section font from the sheet's rule by hand (weight 800 as ExtraBold, 11
    // px, 0.5 px spacing) to measure each title.
    auto window = make_window();
    QTableWidget* table = window->table;
    QFont font = table->horizontalHeader()->font();
    font.setWeight(QFont::ExtraBold);
    font.setPixelSize(11);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    const QFontMetrics metrics(font);
    // These are the written widths of the first eight columns; the ninth stretches and has none.
    const int written[] = {175, 140, 170, 120, 55, 180, 130, 200};
    for (int i = 0; i < 8; ++i) {
        const QString title = table->horizontalHeaderItem(i)->text();
        // The needed width is the text advance plus 8 px of padding on each side plus the 1 px
        // right border: a title 100 px wide needs 117.
        const int needed = metrics.horizontalAdvance(title) + 2 * 8 + 1;
        EXPECT_GE(table->columnWidth(i), needed) << title.toStdString();
        // The width must be exactly the larger of the written width and the header's size hint, so
        // a column grows only when its title needs more room.
        EXPECT_EQ(table->columnWidth(i), std::max(written[i], table->horizontalHeader()->sectionSizeHint(i)))
            << title.toStdString();
    }
}

// There are eight interactive columns with at least their written widths and a stretching PAYLOAD
// column; the table starts empty and read-only, with the vertical header visible.
TEST_F(WindowLayoutTest, TableHasNineColumnsWithHeadersWidthsAndModes)
{
    auto window = make_window();
    QTableWidget* table = window->table;
    struct Column {
        const char* header;
        int width; // 0: stretches
    };
    const Column columns[] = {
        {"TIMESTAMP (EST)", 175},    {"SEVERITY", 140},           {"THREAT TYPE", 170},
        {"SOURCE IP", 120},          {"PORT", 55},                {"LOCATION & NETWORK", 180},
        {"FIREWALL MITIGATION", 130}, {"ACTION & RECOMMENDATION", 200}, {"PAYLOAD", 0},
    };
    ASSERT_EQ(table->columnCount(), 9);
    QHeaderView* header = table->horizontalHeader();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(table->horizontalHeaderItem(i)->text(), QString::fromUtf8(columns[i].header)) << i;
        if (columns[i].width) {
            EXPECT_EQ(header->sectionResizeMode(i), QHeaderView::Interactive) << i;
            // The check is at least, not exactly, because the fit test lets a column grow past its
            // written width for a long title.
            EXPECT_GE(table->columnWidth(i), columns[i].width) << i;
        } else {
            EXPECT_EQ(header->sectionResizeMode(i), QHeaderView::Stretch) << i;
        }
    }
    EXPECT_TRUE(table->alternatingRowColors());
    EXPECT_TRUE(table->wordWrap());
    // With the horizontal scroll bar off and word wrap on, long cell text wraps within its column
    // rather than scrolling sideways.
    EXPECT_EQ(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(table->verticalHeader()->isVisible());
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->rowCount(), 0);
}

// The sheet's rules as (selector, declarations), in order.
std::vector<std::pair<QString, QStringList>> parse_rules(const QString& sheet)
{
    // Splits on '}' so each piece is one rule, takes the text before '{' as the selector, and
    // splits the rest on ';' into trimmed declarations, each given back its ';'.
    std::vector<std::pair<QString, QStringList>> rules;
    const QStringList blocks = sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts);
    for (const QString& block : blocks) {
        const qsizetype brace = block.indexOf(QLatin1Char('{'));
        // A piece without '{' may only be trailing whitespace after the last rule; anything else
        // fails the test and is skipped.
        if (brace < 0) {
            EXPECT_TRUE(block.trimmed().isEmpty()) << block.toStdString();
            continue;
        }
        QStringList declarations;
        for (const QString& d : block.mid(brace + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // Empty pieces, such as the space after a rule's last ';', are dropped so they never
            // count as declarations.
            if (!d.trimmed().isEmpty())
                declarations << d.trimmed() + QLatin1Char(';');
        }
        // For example, "QLabel#X { color: red; font-size: 11px; }" becomes ("QLabel#X", ["color:
        // red;", "font-size: 11px;"]).
        rules.emplace_back(block.left(brace).trimmed(), declarations);
    }
    return rules;
}

TEST_F(WindowLayoutTest, StyleSheetHoldsTheThirtyOneRulesInOrder)
{
    // The declarations of one rule are joined with '|', the same join the comparison below applies
    // to the parsed rules.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"QMainWindow", "background-color: #0B0F19;"},
        {"QFrame#MetricCard", "background-color: #111827;|border: 1px solid #1F2937;|border-radius: 8px;|padding: 10px;"},
        {"QFrame#MetricCard:hover", "border: 1px solid #38BDF8;"},
        {"QLabel#MetricTitle", "color: #64748B;|font-size: 11px;|font-weight: 700;|letter-spacing: 1px;"},
        {"QLabel#MetricValue",
         "color: #F8FAFC;|font-size: 22px;|font-weight: 800;|font-family: Consolas, 'Segoe UI';"},
        {"QFrame#ControlDeck",
         "background-color: #111827;|border: 1px solid #1F2937;|border-radius: 8px;|padding: 10px;"},
        {"QLabel#ControlLabel", "color: #94A3B8;|font-weight: bold;|font-size: 11px;|letter-spacing: 0.5px;"},
        {"QLineEdit, QComboBox",
         "background-color: #0F172A;|color: #F8FAFC;|border: 1px solid #334155;|border-radius: 4px;|"
         "padding: 5px 8px;|font-family: Consolas;|font-size: 12px;"},
        {"QLineEdit:focus, QComboBox:focus", "border: 1px solid #38BDF8;"},
        {"QComboBox QAbstractItemView",
         "background-color: #0F172A;|color: #F8FAFC;|selection-background-color: #1E293B;|border: 1px solid #38BDF8;"},
        {"QPushButton#BtnPort",
         "background-color: #0369A1;|color: #FFFFFF;|border: none;|border-radius: 4px;|padding: 6px 12px;|"
         "font-weight: bold;|font-size: 12px;"},
        {"QPushButton#BtnPort:hover", "background-color: #0284C7;"},
        {"QPushButton#BtnBlock",
         "background-color: #991B1B;|color: #FFFFFF;|border: none;|border-radius: 4px;|padding: 6px 12px;|"
         "font-weight: bold;|font-size: 12px;"},
        {"QPushButton#BtnBlock:hover", "background-color: #B91C1C;"},
        {"QPushButton#BtnTest",
         "background-color: #D97706;|color: #FFFFFF;|border: none;|border-radius: 4px;|padding: 6px 14px;|"
         "font-weight: bold;|font-size: 12px;"},
        {"QPushButton#BtnTest:hover", "background-color: #F59E0B;"},
        {"QPushButton#BtnWebhook",
         "background-color: #4F46E5;|color: #FFFFFF;|border: none;|border-radius: 4px;|padding: 6px 14px;|"
         "font-weight: bold;|font-size: 12px;"},
        {"QPushButton#BtnWebhook:hover", "background-color: #6366F1;"},
        {"QPushButton#BtnToggleWebhook",
         "background-color: #1E293B;|color: #38BDF8;|border: 1px solid #334155;|border-radius: 4px;|"
         "padding: 5px 12px;|font-weight: bold;|font-size: 12px;"},
        {"QPushButton#BtnToggleWebhook:hover", "background-color: #334155;|border: 1px solid #38BDF8;"},
        {"QLabel#HeaderTitle", "color: #38BDF8;|font-size: 15px;|font-weight: 900;|letter-spacing: 1.5px;"},
        {"QFrame#HeaderBadgeFrame",
         "background-color: #064E3B;|border: 1px solid #059669;|border-radius: 4px;|padding: 2px 8px;"},
        {"QLabel#HeaderBadgeText", "color: #34D399;|font-size: 11px;|font-weight: bold;|letter-spacing: 0.5px;"},
        {"QTableWidget",
         "background-color: #0F172A;|color: #E2E8F0;|gridline-color: #1E293B;|"
         "font-family: 'Consolas', 'Cascadia Code', monospace;|font-size: 12px;|border: 1px solid #1E293B;|"
         "border-radius: 8px;|selection-background-color: #1E293B;|alternate-background-color: #090E17;"},
        {"QHeaderView::section",
         "background-color: #111827;|color: #38BDF8;|font-weight: 800;|font-size: 11px;|letter-spacing: 0.5px;|"
         "border: none;|border-bottom: 2px solid #1E293B;|border-right: 1px solid #1E293B;|padding: 8px;"},
        {"QTableCornerButton::section", "background-color: #111827;|border: none;"},
        {"QScrollBar:vertical", "background: #0B0F19;|width: 10px;|margin: 0px;|border-radius: 5px;"},
        {"QScrollBar::handle:vertical", "background: #334155;|min-height: 25px;|border-radius: 5px;"},
        {"QScrollBar::handle:vertical:hover", "background: #38BDF8;"},
        {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", "height: 0px;"},
        {"QToolTip",
         "background-color: #0F172A;|color: #38BDF8;|border: 1px solid #38BDF8;|padding: 8px 12px;|"
         "font-family: 'Segoe UI', Consolas;|font-size: 12px;|border-radius: 6px;"},
    };
    // Pins the table's own length, so a dropped or doubled entry cannot shift every later
    // comparison unnoticed.
    ASSERT_EQ(expected.size(), 31u);

    auto window = make_window();
    // The window must use exactly the shared sheet function's output, so the parsed checks cover
    // that function too.
    EXPECT_EQ(window->styleSheet(), console::console_style_sheet());
    const auto rules = parse_rules(window->styleSheet());
    ASSERT_EQ(rules.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Messages count rules from 1, matching the order of the table.
        EXPECT_EQ(rules[i].first.toStdString(), expected[i].first) << "rule " << i + 1;
        EXPECT_EQ(rules[i].second.join(QLatin1Char('|')).toStdString(), expected[i].second) << "rule " << i + 1;
    }
    // No other widget carries a sheet of its own except the four card values.
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        // Only the MetricValue labels may have a sheet of their own, the accent colour rule; any
        // other widget's sheet would escape the rule checks above.
        if (w->objectName() != QStringLiteral("MetricValue"))
            EXPECT_TRUE(w->styleSheet().isEmpty()) << w->metaObject()->className();
    }
}

// With no icon file present, the window icon must stay null.
TEST_F(WindowLayoutTest, IconIsSetOnlyWhenTheFileExists)
{
    auto without = make_window();
    EXPECT_TRUE(without->windowIcon().isNull());
}

} // namespace
} // namespace vantrel::test

#include "console/main_window.h"
#include "console/session_replay_dialog.h"

#include "console/alert_cell.h"
#include "console/analytics_tab.h"
#include "console/console_style.h"
#include "console/radar_spinner.h"
#include "core/app_files.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "platform/platform.h"

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace vantrel {

namespace {

const QString DEFAULT_PORT_COUNT = QString::number(DEFAULT_PORTS.size());

struct ColumnLook {
    const char* header;
    int width; // 0: the column stretches to the remaining width
    const char* color; // nullptr: decided by the cell's text
    bool bold;
};

constexpr std::array<ColumnLook, 9> COLUMNS{{
    {"TIMESTAMP (EST)", 175, "#94A3B8", false},
    {"SEVERITY", 140, nullptr, true},
    {"THREAT TYPE", 170, "#38BDF8", true},
    {"SOURCE IP", 120, "#F8FAFC", true},
    {"PORT", 55, "#A78BFA", false},
    {"LOCATION & NETWORK", 180, "#CBD5E1", false},
    {"FIREWALL MITIGATION", 130, nullptr, true},
    {"ACTION & RECOMMENDATION", 200, "#94A3B8", false},
    {"PAYLOAD", 0, "#E2E8F0", false},
}};

constexpr int SOURCE_COLUMN = 3;

QString utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

// The table's headers. Qt measures a header's labels again for its size whenever a row comes
// or goes (the row numbers: up to 200 of them), and with each alert a row comes and the oldest
// goes: that was most of what an add cost once the table was full. What the size depends on
// changes far more rarely: the column titles with their texts, the row numbers' width with the
// number of digits of the last row number, both with the font and style.
class SteadyHeader : public QHeaderView {
public:
    using QHeaderView::QHeaderView;

    QSize sizeHint() const override
    {
        const qsizetype key = orientation() == Qt::Vertical ? QString::number(count()).size() : count();
        if (!measured.isValid() || key != measured_for) {
            measured = QHeaderView::sizeHint();
            measured_for = key;
        }
        return measured;
    }

    void forget_size() { measured = QSize(); }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            measured = QSize();
        return QHeaderView::event(event);
    }

private:
    mutable QSize measured;
    mutable qsizetype measured_for = -1;
};

} // namespace

MainWindow::MainWindow(std::function<void()> restart_fn, MainWindowOptions opts)
    : restart(std::move(restart_fn)), options(std::move(opts))
{
    if (options.random_seed) {
        rng.seed(*options.random_seed);
    } else {
        std::random_device device;
        rng.seed(device());
    }

    setWindowTitle(QStringLiteral("Honeypot Vantrel - Threat Operations Center"));
    resize(1600, 920);

    const QString icon_path = QString::fromStdString(path_utf8(get_resource_path("icon.ico")));
    if (QFile::exists(icon_path))
        setWindowIcon(QIcon(icon_path));

    auto_scroll_enabled = true;
    row_limit = std::max(options.alert_window.value_or(shared_state().alert_window()), MIN_ALERT_WINDOW);

    // Set before any child exists, so every widget below is polished with it from the start.
    setStyleSheet(console::console_style_sheet());

    auto* central = new QWidget();
    auto* main_layout = new QVBoxLayout(central);
    main_layout->setContentsMargins(16, 16, 16, 16);
    main_layout->setSpacing(12);

    build_header(main_layout);
    build_metrics(main_layout);
    build_control_deck(main_layout);
    build_table(main_layout);

    setCentralWidget(central);
    fit_header_titles();
    showMaximized();

    listener_manager = std::make_unique<HoneypotListenerManager>();
    if (options.start_decoys) {
        listener_manager->start_default_ports();
        // The UDP decoys count beside the TCP ports from the start, as the dashboard's feed
        // counts them.
        if (const auto udp = listener_manager->default_udp_ports(); !udp.empty()) {
            const QString count = QString::number(DEFAULT_PORTS.size() + udp.size());
            kpi_ports->value_label->setText(count);
            header_badge_text->setText(QStringLiteral("ENGINE ACTIVE | ") + count + QStringLiteral(" PORTS MONITORED"));
        }
    }

    register_alert_meta_type();
    watcher = new EnrichedLogWatcherThread(this, options.clock);
    watcher->set_history(history::process_index());
    // Straight into the bounded queue on the watcher's thread, not through the event queue,
    // which would hold every alert the table has not taken yet.
    connect(watcher, &EnrichedLogWatcherThread::new_alerts, this, &MainWindow::queue_alerts, Qt::DirectConnection);
    connect(watcher, &EnrichedLogWatcherThread::replay_finished, this, &MainWindow::flush_queued_alerts,
            Qt::QueuedConnection);
    if (options.start_watcher)
        watcher->start();

    update_thread = new UpdateCheckerThread(false, this);
    connect(update_thread, &UpdateCheckerThread::update_available, this, &MainWindow::prompt_for_update);
    if (options.start_update_check)
        update_thread->start();
}

MainWindow::~MainWindow()
{
    // Qt aborts when a running QThread is destroyed, so the background work ends before the
    // widgets go: the watcher stops at its next interruption check, an update check within the
    // time limits of its requests, and the listeners stop accepting and join.
    disconnect(watcher, nullptr, this, nullptr);
    delete watcher;
    watcher = nullptr;
    stop_update_thread(update_thread);
    stop_update_thread(manual_update_thread);
    listener_manager.reset();
}

void MainWindow::stop_update_thread(UpdateCheckerThread* thread)
{
    if (!thread)
        return;
    disconnect(thread, nullptr, this, nullptr);
    thread->wait();
}

void MainWindow::build_header(QVBoxLayout* main_layout)
{
    auto* header_layout = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("🛡️ HONEYPOT VANTREL // THREAT OPERATIONS CENTER"));
    title->setObjectName(QStringLiteral("HeaderTitle"));
    header_layout->addWidget(title);
    header_layout->addStretch();

    auto* badge = new QFrame();
    badge->setObjectName(QStringLiteral("HeaderBadgeFrame"));
    auto* badge_layout = new QHBoxLayout(badge);
    badge_layout->setContentsMargins(6, 3, 8, 3);
    badge_layout->setSpacing(8);
    radar_indicator = new RadarSpinnerWidget();
    badge_layout->addWidget(radar_indicator);
    header_badge_text = new QLabel(QStringLiteral("ENGINE ACTIVE | ") + DEFAULT_PORT_COUNT +
                                   QStringLiteral(" PORTS MONITORED"));
    header_badge_text->setObjectName(QStringLiteral("HeaderBadgeText"));
    badge_layout->addWidget(header_badge_text);
    header_layout->addWidget(badge);

    main_layout->addLayout(header_layout);
}

void MainWindow::build_metrics(QVBoxLayout* main_layout)
{
    auto* metrics_layout = new QHBoxLayout();
    metrics_layout->setSpacing(12);
    kpi_total = create_kpi_card(
        QStringLiteral("TOTAL THREATS LOGGED"), QStringLiteral("0"), QStringLiteral("#38BDF8"),
        QStringLiteral("📊 Total Threats Logged:\nCumulative count of all connection attempts, port scans, "
                       "brute-force probes, and test hits detected across all active decoy listeners."));
    kpi_blocked = create_kpi_card(
        QStringLiteral("ACTIVE FIREWALL BLOCKS"), QStringLiteral("0"), QStringLiteral("#EF4444"),
        QStringLiteral("🛡️ Active Firewall Blocks:\n") +
            QString::fromUtf8(platform::firewall_wording().blocks_card.data(),
                              static_cast<qsizetype>(platform::firewall_wording().blocks_card.size())));
    kpi_unique = create_kpi_card(
        QStringLiteral("UNIQUE ATTACKING IPS"), QStringLiteral("0"), QStringLiteral("#F59E0B"),
        QStringLiteral("🌐 Unique Attacking IPs:\nDistinct individual source IP addresses identified interacting "
                       "with the honeypot infrastructure."));
    kpi_ports = create_kpi_card(
        QStringLiteral("ACTIVE DECOY PORTS"), DEFAULT_PORT_COUNT, QStringLiteral("#10B981"),
        QStringLiteral("📡 Active Decoy Ports:\nNumber of TCP/UDP socket listeners bound to 0.0.0.0 actively "
                       "monitoring for unauthorized incoming packets."));
    for (auto* card : {kpi_total, kpi_blocked, kpi_unique, kpi_ports})
        metrics_layout->addWidget(card);
    main_layout->addLayout(metrics_layout);
}

void MainWindow::build_control_deck(QVBoxLayout* main_layout)
{
    auto* deck = new QFrame();
    deck->setObjectName(QStringLiteral("ControlDeck"));
    auto* deck_layout = new QVBoxLayout(deck);
    deck_layout->setContentsMargins(10, 8, 10, 8);
    deck_layout->setSpacing(8);

    const auto label = [](const QString& text) {
        auto* l = new QLabel(text);
        l->setObjectName(QStringLiteral("ControlLabel"));
        return l;
    };
    const auto button = [](const QString& text, const char* object_name) {
        auto* b = new QPushButton(text);
        b->setObjectName(QString::fromLatin1(object_name));
        return b;
    };

    auto* row1 = new QHBoxLayout();
    row1->setSpacing(8);
    row1->addWidget(label(QStringLiteral("📡 Listener:")));
    input_port = new QLineEdit();
    input_port->setPlaceholderText(QStringLiteral("Port (e.g. 2323)"));
    input_port->setFixedWidth(120);
    row1->addWidget(input_port);
    auto* btn_add_port = button(QStringLiteral("+ Add Port"), "BtnPort");
    row1->addWidget(btn_add_port);
    row1->addSpacing(14);
    row1->addWidget(label(QStringLiteral("🛡️ Threat Blacklist:")));
    input_ip = new QLineEdit();
    input_ip->setPlaceholderText(QStringLiteral("IP (e.g. 45.33.32.156)"));
    input_ip->setFixedWidth(170);
    row1->addWidget(input_ip);
    auto* btn_block = button(QStringLiteral("🚫 Block IP"), "BtnBlock");
    row1->addWidget(btn_block);
    row1->addSpacing(14);
    row1->addWidget(label(QStringLiteral("⚡ Threat Simulator:")));
    combo_severity = new QComboBox();
    combo_severity->setFixedWidth(240);
    combo_severity->addItems({QStringLiteral("LOW (Internal Test)"), QStringLiteral("MEDIUM (Web / Recon)"),
                              QStringLiteral("HIGH (SSH / Telnet Brute-Force)"),
                              QStringLiteral("CRITICAL (SMB / Zero-Day Exploit)"),
                              QStringLiteral("MULTI-PORT SCAN (6 Random Ports)")});
    row1->addWidget(combo_severity);
    auto* btn_test = button(QStringLiteral("▶ Run Test Hit"), "BtnTest");
    row1->addWidget(btn_test);
    btn_update = button(QStringLiteral("🔄 Check for Updates"), "BtnPort");
    row1->addWidget(btn_update);
    row1->addStretch();

    auto* row2 = new QHBoxLayout();
    row2->setSpacing(10);
    row2->addWidget(label(QStringLiteral("🔗 Webhook Telemetry:")));
    input_webhook = new QLineEdit();
    input_webhook->setText(utf8(setting_text(load_config(), "webhook_url").value_or(std::string{})));
    input_webhook->setPlaceholderText(QStringLiteral("Discord / Slack Webhook URL"));
    input_webhook->setEchoMode(QLineEdit::Password);
    row2->addWidget(input_webhook);
    btn_toggle_webhook = button(QStringLiteral("👁️ Show"), "BtnToggleWebhook");
    row2->addWidget(btn_toggle_webhook);
    // "&&": a single ampersand in a button text marks a keyboard mnemonic and would not be shown.
    auto* btn_webhook = button(QStringLiteral("💾 Update Webhook && Restart"), "BtnWebhook");
    row2->addWidget(btn_webhook);

    deck_layout->addLayout(row1);
    deck_layout->addLayout(row2);
    main_layout->addWidget(deck);

    connect(btn_add_port, &QPushButton::clicked, this, &MainWindow::action_add_port);
    connect(btn_block, &QPushButton::clicked, this, &MainWindow::action_block_ip);
    connect(btn_test, &QPushButton::clicked, this, &MainWindow::action_run_simulated_attack);
    connect(btn_update, &QPushButton::clicked, this, &MainWindow::manual_check_updates);
    connect(btn_toggle_webhook, &QPushButton::clicked, this, &MainWindow::toggle_webhook_visibility);
    connect(btn_webhook, &QPushButton::clicked, this, &MainWindow::action_update_webhook);
}

void MainWindow::build_table(QVBoxLayout* main_layout)
{
    table = new QTableWidget(0, static_cast<int>(COLUMNS.size()));
    // Made as the table makes its own.
    for (const Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
        auto* header = new SteadyHeader(orientation, table);
        header->setSectionsClickable(true);
        header->setHighlightSections(true);
        if (orientation == Qt::Horizontal)
            table->setHorizontalHeader(header);
        else
            table->setVerticalHeader(header);
        connect(table->model(), &QAbstractItemModel::headerDataChanged, header, &SteadyHeader::forget_size);
    }
    QStringList headers;
    for (const auto& column : COLUMNS)
        headers << QString::fromUtf8(column.header);
    table->setHorizontalHeaderLabels(headers);
    table->setAlternatingRowColors(true);
    table->setWordWrap(true);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->verticalHeader()->setVisible(true);
    // Rows are fitted to their contents by add_alert and refit_rows_later. The header's own
    // ResizeToContents mode would re-measure every row on every insert, which a day's log of
    // alerts turns into seconds per add.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    QHeaderView* header = table->horizontalHeader();
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column) {
        if (COLUMNS[column].width > 0) {
            header->setSectionResizeMode(column, QHeaderView::Interactive);
            header->resizeSection(column, COLUMNS[column].width);
        } else {
            header->setSectionResizeMode(column, QHeaderView::Stretch);
        }
    }
    connect(header, &QHeaderView::sectionResized, this, &MainWindow::refit_rows_later);
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, &MainWindow::on_scroll_changed);
    // Rows scrolled or resized into the view are measured before they are painted.
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, &MainWindow::fit_rows_in_view);
    table->viewport()->installEventFilter(this);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this, &MainWindow::show_row_menu);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    history::Index* index = options.history.value_or(history::process_index());
    if (!index) {
        main_layout->addWidget(table);
        return;
    }
    view_tabs = new QTabWidget();
    view_tabs->setObjectName(QStringLiteral("ViewTabs"));
    analytics = new AnalyticsTab(*index, options.clock);
    view_tabs->addTab(table, QStringLiteral("LIVE ALERTS"));
    view_tabs->addTab(analytics, QStringLiteral("ANALYTICS"));
    // Any alert's source opens its whole history.
    connect(table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (const QTableWidgetItem* source = table->item(row, SOURCE_COLUMN))
            analytics->show_source(source->text());
    });
    main_layout->addWidget(view_tabs);
}

void MainWindow::fit_header_titles()
{
    // The written widths fit the titles in the fonts they were chosen with; wider fonts
    // (Linux's, for one) clip "FIREWALL MITIGATION" and "ACTION & RECOMMENDATION". A title
    // that needs more room gets it; the written width stays the least. The header measures
    // with the window's style sheet (bold 11 px, 8 px padding), so this runs once the table
    // is inside the window.
    QHeaderView* header = table->horizontalHeader();
    header->ensurePolished();
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column) {
        if (COLUMNS[column].width > 0)
            header->resizeSection(column, std::max(COLUMNS[column].width, header->sectionSizeHint(column)));
    }
}

void MainWindow::refit_rows_later()
{
    // A column's new width changes how every wrapped text breaks. Dragging a column edge or
    // resizing the window sends many of these in a row; one re-measure on the next turn of the
    // event loop serves them all.
    if (refit_pending)
        return;
    refit_pending = true;
    QTimer::singleShot(0, this, [this] {
        refit_pending = false;
        ++row_layout;
        fit_last_page();
        fit_rows_in_view();
        schedule_idle_fit(table->rowCount() - 1);
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A taller view shows rows that may not have been measured yet.
    if (table && watched == table->viewport() && event->type() == QEvent::Resize)
        fit_rows_in_view();
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::fit_row(int row)
{
    auto* cell = dynamic_cast<console::AlertCell*>(table->item(row, 0));
    if (!cell || cell->row_block()->fitted_layout() == row_layout)
        return false;
    table->resizeRowToContents(row);
    cell->row_block()->set_fitted_layout(row_layout);
    return true;
}

void MainWindow::fit_rows_in_view()
{
    const int height = table->viewport()->height();
    const int rows = table->rowCount();
    int row = table->rowAt(0);
    if (row < 0)
        return;
    // Top to bottom, with each row's height as measured, so a row that grows pushes the
    // ones below it out of the view instead of leaving them unmeasured on screen.
    for (int y = table->rowViewportPosition(row); row < rows && y < height; ++row) {
        fit_row(row);
        y += table->rowHeight(row);
    }
}

void MainWindow::fit_last_page()
{
    // The rows that fill the view at the bottom: what a following table shows, and, when the
    // view scrolls by rows, what sets the scroll range.
    const int height = table->viewport()->height();
    for (int row = table->rowCount() - 1, y = 0; row >= 0 && y < height; --row) {
        fit_row(row);
        y += table->rowHeight(row);
    }
}

void MainWindow::schedule_idle_fit(int from_row)
{
    idle_fit_row = std::max(idle_fit_row, from_row);
    if (idle_fit_posted || idle_fit_row < 0)
        return;
    idle_fit_posted = true;
    QTimer::singleShot(0, this, &MainWindow::fit_rows_when_idle);
}

void MainWindow::fit_rows_when_idle()
{
    // Slices short enough that the operator never waits on them.
    constexpr qint64 SLICE_MS = 8;
    constexpr int REPLAY_PAUSE_MS = 200;
    idle_fit_posted = false;
    if (watcher && watcher->replaying()) {
        // Most rows of a replay leave the table again before anyone could look at them.
        idle_fit_posted = true;
        QTimer::singleShot(REPLAY_PAUSE_MS, this, &MainWindow::fit_rows_when_idle);
        return;
    }
    QScrollBar* bar = table->verticalScrollBar();
    const bool per_pixel = table->verticalScrollMode() == QAbstractItemView::ScrollPerPixel;
    QElapsedTimer took;
    took.start();
    int row = std::min(idle_fit_row, table->rowCount() - 1);
    for (; row >= 0 && took.elapsed() < SLICE_MS; --row) {
        const int before = table->rowHeight(row);
        const bool above_view = table->rowViewportPosition(row) + before <= 0;
        if (fit_row(row) && per_pixel && above_view) {
            // A view that scrolls by pixels would move what the operator reads by what the
            // row above it changed.
            bar->setValue(bar->value() + table->rowHeight(row) - before);
        }
    }
    idle_fit_row = row;
    if (row >= 0) {
        idle_fit_posted = true;
        QTimer::singleShot(0, this, &MainWindow::fit_rows_when_idle);
    }
}

MetricCardFrame* MainWindow::create_kpi_card(const QString& title, const QString& default_val,
                                             const QString& accent_color, const QString& tooltip_text)
{
    auto* card = new MetricCardFrame();
    card->setObjectName(QStringLiteral("MetricCard"));
    if (!tooltip_text.isEmpty())
        card->setToolTip(tooltip_text);

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    auto* title_label = new QLabel(title);
    title_label->setObjectName(QStringLiteral("MetricTitle"));
    auto* value_label = new QLabel(default_val);
    value_label->setObjectName(QStringLiteral("MetricValue"));
    value_label->setStyleSheet(QStringLiteral("color: ") + accent_color + QStringLiteral(";"));
    layout->addWidget(title_label);
    layout->addWidget(value_label);

    card->value_label = value_label;
    return card;
}

QTableWidgetItem* MainWindow::make_cell(const QString& text, std::optional<QColor> color, bool is_bold)
{
    const QByteArray bytes = text.toUtf8();
    const console::CellSpec cell_look{std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                 color, is_bold};
    return new console::AlertCell(console::CellBlock::create({&cell_look, 1}), 0);
}

void MainWindow::add_alert(const AlertRecord& data)
{
    add_alerts({&data, 1});
}

void MainWindow::queue_alert(const AlertRecord& data)
{
    queue_alerts({data});
}

void MainWindow::queue_alerts(const std::vector<AlertRecord>& alerts)
{
    {
        std::lock_guard lock(queue_lock);
        for (const AlertRecord& data : alerts) {
            if (queued_alerts.size() >= row_limit) {
                const AlertRecord& oldest = queued_alerts.front();
                shared_state().count_alert(oldest.src_ip, console::is_auto_blocked(oldest.fw_status));
                queued_alerts.pop_front();
            }
            queued_alerts.push_back(data);
        }
        if (flush_posted || queued_alerts.empty())
            return;
        flush_posted = true;
    }
    // Posted behind every event already waiting, so a burst (the replay of the day's log
    // above all) is taken in one go; a lone alert is shown on the next turn of the loop.
    QMetaObject::invokeMethod(this, &MainWindow::flush_queued_alerts, Qt::QueuedConnection);
}

void MainWindow::flush_queued_alerts()
{
    const bool replaying = watcher && watcher->replaying();
    const qint64 pause = replaying ? 3 * last_flush_ms : LIVE_REFRESH_MS;
    if (since_flush.isValid() && since_flush.elapsed() < pause) {
        // flush_posted stays set: what comes meanwhile joins this batch without a post of its own.
        QTimer::singleShot(static_cast<int>(pause - since_flush.elapsed()), this, &MainWindow::flush_queued_alerts);
        return;
    }
    QElapsedTimer took;
    took.start();
    std::vector<AlertRecord> batch;
    {
        std::lock_guard lock(queue_lock);
        flush_posted = false;
        batch.reserve(queued_alerts.size());
        std::move(queued_alerts.begin(), queued_alerts.end(), std::back_inserter(batch));
        queued_alerts.clear();
    }
    if (batch.empty())
        return; // a second call for a batch already taken: no refresh to pace
    add_alerts(batch);
    last_flush_ms = took.elapsed();
    since_flush.start();
}

void MainWindow::add_alerts(std::span<const AlertRecord> alerts)
{
    if (alerts.empty())
        return;
    QScrollBar* bar = table->verticalScrollBar();
    // The operator's choice before any row moves: removing and inserting rows changes the
    // scroll range, and the slot that follows it must not change our mind halfway.
    const bool follow = auto_scroll_enabled;
    const int value_before = bar->value();

    // Only the newest rows that the table keeps are built; the others are counted alone.
    const std::size_t shown = std::min(alerts.size(), row_limit);
    const int rows_before = table->rowCount();
    const auto overflow =
        static_cast<int>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(rows_before + shown) -
                                                         static_cast<std::ptrdiff_t>(row_limit)));
    int removed_extent = 0;
    if (overflow > 0) {
        // What the removed rows took of the scroll range: one unit per row when the view
        // scrolls by rows, their height when it scrolls by pixels.
        if (table->verticalScrollMode() == QAbstractItemView::ScrollPerItem) {
            removed_extent = overflow;
        } else {
            for (int row = 0; row < overflow; ++row)
                removed_extent += table->rowHeight(row);
        }
        table->model()->removeRows(0, overflow);
        if (idle_fit_row >= 0)
            idle_fit_row = std::max(-1, idle_fit_row - overflow);
    }

    const int first_new = table->rowCount();
    table->setRowCount(first_new + static_cast<int>(shown));
    int row = first_new;
    for (const AlertRecord& data : alerts.subspan(alerts.size() - shown)) {
        const QString severity = utf8(data.severity);
        const QString fw_status = utf8(data.fw_status);
        const std::array<const std::string*, 9> fields{&data.timestamp, &data.severity,    &data.threat_type,
                                                       &data.src_ip,    &data.target_port, &data.location_text,
                                                       &data.fw_status, &data.recommendation, &data.payload};
        // The nine cells share one block holding the row's texts and looks (see CellBlock).
        std::array<console::CellSpec, 9> cell_looks;
        for (std::size_t column = 0; column < COLUMNS.size(); ++column) {
            cell_looks[column].text = *fields[column];
            cell_looks[column].bold = COLUMNS[column].bold;
            if (COLUMNS[column].color)
                cell_looks[column].color = QColor(QString::fromLatin1(COLUMNS[column].color));
        }
        cell_looks[1].color = console::severity_color(severity);
        cell_looks[6].color = console::firewall_color(fw_status);
        console::CellBlock* block = console::CellBlock::create(cell_looks);
        for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column)
            table->setItem(row, column, new console::AlertCell(block, column));
        if (!data.session_log.empty())
            table->item(row, 0)->setData(SESSION_LOG_ROLE, utf8(data.session_log));
        ++row;
    }

    AlertCounts counts;
    for (const AlertRecord& data : alerts)
        counts = shared_state().count_alert(data.src_ip, console::is_auto_blocked(data.fw_status));
    kpi_total->value_label->setText(QString::number(counts.total_threats));
    kpi_blocked->value_label->setText(QString::number(counts.blocked_ips));
    kpi_unique->value_label->setText(QString::number(counts.unique_ips));

    fit_last_page();
    if (follow) {
        table->scrollToBottom();
    } else {
        // The rows the operator reads stay where they are on screen while the oldest go.
        if (removed_extent > 0)
            bar->setValue(std::max(0, value_before - removed_extent));
        auto_scroll_enabled = false;
    }
    fit_rows_in_view();
    // New rows out of the view (a large batch, or the operator reading further up) are
    // measured later, while the window is idle.
    for (int added = first_new; added < table->rowCount(); ++added) {
        const auto* cell = dynamic_cast<const console::AlertCell*>(table->item(added, 0));
        if (cell && cell->row_block()->fitted_layout() != row_layout) {
            schedule_idle_fit(table->rowCount() - 1);
            break;
        }
    }
}

QMenu* MainWindow::row_menu(int row)
{
    const QTableWidgetItem* source = row >= 0 && row < table->rowCount() ? table->item(row, 3) : nullptr;
    if (!source)
        return nullptr;
    const auto address = block_address_of(source->text().toStdString());
    const QTableWidgetItem* first = table->item(row, 0);
    const QString session_log = first ? first->data(SESSION_LOG_ROLE).toString() : QString();
    if (!address && session_log.isEmpty())
        return nullptr;
    auto* menu = new QMenu(this);
    if (address) {
        const QString text = QString::fromStdString(*address);
        QAction* unblock = menu->addAction(QStringLiteral("Unblock ") + text);
        connect(unblock, &QAction::triggered, this, [this, text] { action_unblock(text); });
    }
    if (!session_log.isEmpty()) {
        QAction* replay = menu->addAction(QStringLiteral("Replay session"));
        connect(replay, &QAction::triggered, this, [this, session_log] { open_replay(session_log); });
    }
    return menu;
}

console::SessionReplayDialog* MainWindow::open_replay(const QString& session_log)
{
    auto* dialog = new console::SessionReplayDialog(session_log, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}

void MainWindow::show_row_menu(const QPoint& pos)
{
    const QModelIndex index = table->indexAt(pos);
    if (!index.isValid())
        return;
    QMenu* menu = row_menu(index.row());
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(table->viewport()->mapToGlobal(pos));
}

void MainWindow::on_scroll_changed(int value)
{
    auto_scroll_enabled = table->verticalScrollBar()->maximum() - value <= 20;
}

void MainWindow::manual_check_updates()
{
    btn_update->setText(QStringLiteral("Checking..."));
    btn_update->setEnabled(false);

    if (manual_update_thread) {
        // The previous check has sent its signal (the button was disabled until then).
        stop_update_thread(manual_update_thread);
        manual_update_thread->deleteLater();
    }
    manual_update_thread = new UpdateCheckerThread(true, this);
    connect(manual_update_thread, &UpdateCheckerThread::update_available, this, [this](const QString& hash) {
        restore_update_button();
        prompt_for_update(hash);
    });
    connect(manual_update_thread, &UpdateCheckerThread::no_update, this, [this] {
        restore_update_button();
        QMessageBox::information(this, QStringLiteral("Up to Date"),
                                 QStringLiteral("You are already running the latest version of Honeypot Vantrel!"));
    });
    manual_update_thread->start();
}

void MainWindow::restore_update_button()
{
    btn_update->setText(QStringLiteral("Check for Updates"));
    btn_update->setEnabled(true);
}

void MainWindow::prompt_for_update(const QString& remote_hash)
{
    vantrel::prompt_for_update(this, remote_hash, restart);
}

} // namespace vantrel

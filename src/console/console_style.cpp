/*
 * Holds the console's whole Qt style sheet as one UTF-16 raw literal and hands it out as a single
 * QString built on first use. Its object-name selectors, such as #MetricCard or #BtnBlock, take
 * effect only on widgets given that name with setObjectName; widgets with other names keep the
 * plain type rules, such as those for QTableWidget or QLineEdit.
 */
#include "console/console_style.h"

namespace vantrel::console {

namespace {

// Stored as char16_t so QString::fromUtf16 takes it directly. The raw string begins with the line
// end that follows its opening delimiter.
constexpr char16_t STYLE_SHEET[] = uR"css(
QMainWindow {
    background-color: #0B0F19;
}
QFrame#MetricCard {
    background-color: #111827;
    border: 1px solid #1F2937;
    border-radius: 8px;
    padding: 10px;
}
QFrame#MetricCard:hover {
    border: 1px solid #38BDF8;
}
QLabel#MetricTitle {
    color: #64748B;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 1px;
}
QLabel#MetricValue {
    color: #F8FAFC;
    font-size: 22px;
    font-weight: 800;
    font-family: Consolas, 'Segoe UI';
}
QFrame#ControlDeck {
    background-color: #111827;
    border: 1px solid #1F2937;
    border-radius: 8px;
    padding: 10px;
}
QLabel#ControlLabel {
    color: #94A3B8;
    font-weight: bold;
    font-size: 11px;
    letter-spacing: 0.5px;
}
QLineEdit, QComboBox {
    background-color: #0F172A;
    color: #F8FAFC;
    border: 1px solid #334155;
    border-radius: 4px;
    padding: 5px 8px;
    font-family: Consolas;
    font-size: 12px;
}
QLineEdit:focus, QComboBox:focus {
    border: 1px solid #38BDF8;
}
QComboBox QAbstractItemView {
    background-color: #0F172A;
    color: #F8FAFC;
    selection-background-color: #1E293B;
    border: 1px solid #38BDF8;
}
QPushButton#BtnPort {
    background-color: #0369A1;
    color: #FFFFFF;
    border: none;
    border-radius: 4px;
    padding: 6px 12px;
    font-weight: bold;
    font-size: 12px;
}
QPushButton#BtnPort:hover {
    background-color: #0284C7;
}
QPushButton#BtnBlock {
    background-color: #991B1B;
    color: #FFFFFF;
    border: none;
    border-radius: 4px;
    padding: 6px 12px;
    font-weight: bold;
    font-size: 12px;
}
QPushButton#BtnBlock:hover {
    background-color: #B91C1C;
}
QPushButton#BtnTest {
    background-color: #D97706;
    color: #FFFFFF;
    border: none;
    border-radius: 4px;
    padding: 6px 14px;
    font-weight: bold;
    font-size: 12px;
}
QPushButton#BtnTest:hover {
    background-color: #F59E0B;
}
QPushButton#BtnWebhook {
    background-color: #4F46E5;
    color: #FFFFFF;
    border: none;
    border-radius: 4px;
    padding: 6px 14px;
    font-weight: bold;
    font-size: 12px;
}
QPushButton#BtnWebhook:hover {
    background-color: #6366F1;
}
QPushButton#BtnToggleWebhook {
    background-color: #1E293B;
    color: #38BDF8;
    border: 1px solid #334155;
    border-radius: 4px;
    padding: 5px 12px;
    font-weight: bold;
    font-size: 12px;
}
QPushButton#BtnToggleWebhook:hover {
    background-color: #334155;
    border: 1px solid #38BDF8;
}
QLabel#HeaderTitle {
    color: #38BDF8;
    font-size: 15px;
    font-weight: 900;
    letter-spacing: 1.5px;
}
QFrame#HeaderBadgeFrame {
    background-color: #064E3B;
    border: 1px solid #059669;
    border-radius: 4px;
    padding: 2px 8px;
}
QLabel#HeaderBadgeText {
    color: #34D399;
    font-size: 11px;
    font-weight: bold;
    letter-spacing: 0.5px;
}
QTableWidget {
    background-color: #0F172A;
    color: #E2E8F0;
    gridline-color: #1E293B;
    font-family: 'Consolas', 'Cascadia Code', monospace;
    font-size: 12px;
    border: 1px solid #1E293B;
    border-radius: 8px;
    selection-background-color: #1E293B;
    alternate-background-color: #090E17;
}
QHeaderView::section {
    background-color: #111827;
    color: #38BDF8;
    font-weight: 800;
    font-size: 11px;
    letter-spacing: 0.5px;
    border: none;
    border-bottom: 2px solid #1E293B;
    border-right: 1px solid #1E293B;
    padding: 8px;
}
QTableCornerButton::section {
    background-color: #111827;
    border: none;
}
QScrollBar:vertical {
    background: #0B0F19;
    width: 10px;
    margin: 0px;
    border-radius: 5px;
}
QScrollBar::handle:vertical {
    background: #334155;
    min-height: 25px;
    border-radius: 5px;
}
QScrollBar::handle:vertical:hover {
    background: #38BDF8;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QToolTip {
    background-color: #0F172A;
    color: #38BDF8;
    border: 1px solid #38BDF8;
    padding: 8px 12px;
    font-family: 'Segoe UI', Consolas;
    font-size: 12px;
    border-radius: 6px;
}
)css";

} // namespace

// The function-local static is built once, with thread-safe initialisation, and the returned
// reference stays valid for the rest of the program. Without a length, fromUtf16 reads up to the
// literal's terminating null.
const QString& console_style_sheet()
{
    static const QString sheet = QString::fromUtf16(STYLE_SHEET + 1); // skip the literal's first line end
    return sheet;
}

} // namespace vantrel::console

#include "console/alert_cell.h"

#include <QBrush>
#include <QFont>

#include "core/text_util.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace vantrel::console {

namespace {

const QColor LOW_COLOR(0x10, 0xB9, 0x81);      // #10B981
const QColor SEVERE_COLOR(0xEF, 0x44, 0x44);   // #EF4444
const QColor MEDIUM_COLOR(0xF5, 0x9E, 0x0B);   // #F59E0B
const QColor UNBLOCKED_COLOR(0x64, 0x74, 0x8B); // #64748B

} // namespace

QColor severity_color(QStringView severity)
{
    if (severity.contains(u"LOW"))
        return LOW_COLOR;
    if (severity.contains(u"HIGH") || severity.contains(u"CRITICAL"))
        return SEVERE_COLOR;
    return MEDIUM_COLOR;
}

QColor firewall_color(QStringView fw_status)
{
    if (fw_status.contains(u"[AUTO-BLOCKED]"))
        return SEVERE_COLOR;
    // A block that did not take effect needs the operator's eye.
    if (fw_status.contains(u"[BLOCK FAILED]"))
        return MEDIUM_COLOR;
    return UNBLOCKED_COLOR;
}

bool is_auto_blocked(std::string_view fw_status)
{
    return fw_status.find("[AUTO-BLOCKED]") != std::string_view::npos;
}

QString plain_text_tooltip(const QString& text)
{
    if (text.isEmpty())
        return {};
    // Qt renders any tooltip that looks like markup as rich text; escaping inside an explicit
    // rich-text paragraph makes every tooltip show the characters that arrived, line breaks kept.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

CellBlock* CellBlock::create(std::span<const CellSpec> cells)
{
    const std::size_t count = std::min<std::size_t>(cells.size(), MAX_CELLS);
    // Format characters from a peer (a right-to-left override, say) would reorder what the
    // operator reads: the cell keeps the text without them. Nearly every text has none.
    std::array<std::string, MAX_CELLS> cleaned;
    std::array<std::string_view, MAX_CELLS> texts;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        texts[i] = cells[i].text;
        if (needs_display_cleaning(texts[i])) {
            cleaned[i] = display_text(texts[i]);
            texts[i] = cleaned[i];
        }
        total += texts[i].size();
    }

    void* memory = ::operator new(sizeof(CellBlock) + total);
    auto* block = new (memory) CellBlock();
    char* out = reinterpret_cast<char*>(block + 1);
    std::uint32_t end = 0;
    for (std::size_t i = 0; i < MAX_CELLS; ++i) {
        if (i < count) {
            const CellSpec& cell = cells[i];
            std::memcpy(out + end, texts[i].data(), texts[i].size());
            end += static_cast<std::uint32_t>(texts[i].size());
            if (cell.color) {
                block->color_mask |= 1u << i;
                block->colors[i] = cell.color->rgba();
            }
            if (cell.bold)
                block->bold_mask |= 1u << i;
        }
        block->ends[i] = end;
    }
    return block;
}

void CellBlock::deref()
{
    if (--refs == 0) {
        this->~CellBlock();
        ::operator delete(this);
    }
}

QString CellBlock::text(int index) const
{
    const std::uint32_t begin = index == 0 ? 0 : ends[index - 1];
    return QString::fromUtf8(chars() + begin, static_cast<qsizetype>(ends[index] - begin));
}

AlertCell::AlertCell(CellBlock* block, int index)
    : index(static_cast<std::uint8_t>(index)), block(block)
{
    block->ref();
}

AlertCell::AlertCell(const AlertCell& other)
    : QTableWidgetItem(other), index(other.index), block(other.block)
{
    block->ref();
}

AlertCell::~AlertCell()
{
    block->deref();
}

QVariant AlertCell::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return block->text(index);
    case Qt::ToolTipRole:
        return plain_text_tooltip(block->text(index));
    case Qt::ForegroundRole:
        if (block->has_color(index))
            return QBrush(block->color(index));
        return QTableWidgetItem::data(role);
    case Qt::FontRole:
        if (block->bold(index)) {
            // Only the weight is set, so the table's family and size still apply to the cell.
            QFont font;
            font.setBold(true);
            return font;
        }
        return QTableWidgetItem::data(role);
    default:
        return QTableWidgetItem::data(role);
    }
}

QTableWidgetItem* AlertCell::clone() const
{
    return new AlertCell(*this);
}

} // namespace vantrel::console

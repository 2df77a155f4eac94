#pragma once

#include <QColor>
#include <QString>
#include <QStringView>
#include <QTableWidgetItem>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::console {

// Text colour of a severity: "LOW" wins over "HIGH"/"CRITICAL" (case-sensitive, in this order).
QColor severity_color(QStringView severity);
// Red only for the exact bracketed marker the watcher writes.
QColor firewall_color(QStringView fw_status);
bool is_auto_blocked(std::string_view fw_status);

// A tooltip text that Qt shows as exactly `text`: escaped inside a pre-wrap paragraph, so markup
// arriving in a payload is never interpreted. Empty text gives an empty tooltip (none shown).
QString plain_text_tooltip(const QString& text);

// One cell's look, before it is stored. The stored text is display_text of `text`.
struct CellSpec {
    std::string_view text; // UTF-8
    std::optional<QColor> color;
    bool bold = false;
};

// The texts, colours and weights of one table row, stored once and shared by its cells: the table
// holds every alert of the day, so a row must stay small (one allocation for all nine texts; the
// tooltip, brush and font are derived when Qt asks for them).
class CellBlock {
public:
    static constexpr int MAX_CELLS = 9;
    static CellBlock* create(std::span<const CellSpec> cells);

    void ref() { ++refs; }
    void deref();

    QString text(int index) const;
    bool has_color(int index) const { return (color_mask >> index) & 1u; }
    QColor color(int index) const { return QColor::fromRgb(colors[index]); }
    bool bold(int index) const { return (bold_mask >> index) & 1u; }

    // The row's height is measured lazily (see MainWindow's row fitting): the column layout it
    // was last measured for, 0 when never.
    std::uint32_t fitted_layout() const { return fitted_for; }
    void set_fitted_layout(std::uint32_t layout) { fitted_for = layout; }

private:
    CellBlock() = default;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }

    std::uint32_t refs = 0;
    std::uint16_t color_mask = 0;
    std::uint16_t bold_mask = 0;
    QRgb colors[MAX_CELLS] = {};
    std::uint32_t ends[MAX_CELLS] = {};
    std::uint32_t fitted_for = 0;
    // The texts follow the header in the same allocation.
};

// A table item whose text, tooltip, foreground and font come from its row's CellBlock.
class AlertCell : public QTableWidgetItem {
public:
    AlertCell(CellBlock* block, int index);
    AlertCell(const AlertCell& other);
    ~AlertCell() override;
    AlertCell& operator=(const AlertCell&) = delete;

    QVariant data(int role) const override;
    QTableWidgetItem* clone() const override;
    CellBlock* row_block() const { return block; }

private:
    // Placed in the base's tail padding by the Itanium ABI, so the cell costs no more than a plain item.
    std::uint8_t index;
    CellBlock* block;
};

} // namespace vantrel::console

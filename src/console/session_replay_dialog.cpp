/*
 * Plays back a recorded shell session in a dialog. recording_output pulls the (seconds, text)
 * output events out of an asciicast. The dialog's timer calls step every TICK_MS, and step hands
 * the events that are due to TerminalText, which keeps the lines a terminal would show. Each
 * change replaces the view's whole text and scrolls to the bottom. show_all gives step unlimited
 * time, so one call plays everything. When the recording cannot be read, the dialog shows a
 * notice, and the timer is never started.
 */
#include "console/session_replay_dialog.h"

#include "core/session_files.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <limits>

namespace vantrel::console {

namespace {

constexpr int TICK_MS = 50;
// Caps the wait before any one event, in seconds, so a recording that sat idle for a minute
// replays that stretch in one second.
constexpr double LONGEST_PAUSE = 1.0;

} // namespace

void TerminalText::add(std::string_view output) {
    // A letter cut between two events is decoded once its last byte has come.
    std::string bytes = std::move(partial);
    partial.clear();
    bytes.append(output);
    // Looks back at most three bytes for the last lead byte. If that letter needs more bytes than
    // have arrived, those bytes wait in partial. Example: output ending 0xE2 0x82; at back=1 the
    // byte is a continuation, at back=2 the byte 0xE2 gives length 3 > 2, so both bytes are held.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xc0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (length > back) {
            partial = bytes.substr(bytes.size() - back);
            bytes.resize(bytes.size() - back);
        }
        break;
    }
    const QString in = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (const QChar ch : in) {
        const char16_t c = ch.unicode();
        // The escape state survives between calls, so a sequence split across two events is still
        // dropped. ESC '[' starts CSI, which ends at a final byte 0x40..0x7e; ESC ']' starts OSC,
        // which ends at BEL or ESC '\'; ESC with any other character swallows just that one
        // character.
        switch (escape) {
        case Escape::start:
            escape = c == u'[' ? Escape::csi : c == u']' ? Escape::osc : Escape::none;
            continue;
        case Escape::csi:
            if (c >= 0x40 && c <= 0x7e)
                escape = Escape::none;
            continue;
        case Escape::osc:
            if (c == 0x07)
                escape = Escape::none;
            else if (c == 0x1b)
                escape = Escape::osc_escape;
            continue;
        case Escape::osc_escape:
            escape = Escape::none; // ESC \ ends it
            continue;
        case Escape::none:
            break;
        }
        QString& line = lines.back();
        if (c == 0x1b) {
            escape = Escape::start;
        } else if (c == u'\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == u'\r') {
            column = 0;
        } else if (c == u'\b') {
            column = std::max(0, column - 1);
        } else if (c == u'\t') {
            // Moves to the next multiple of eight, overwriting or padding with spaces: column 3
            // goes to 8, and column 8 goes to 16.
            const int to = (column / 8 + 1) * 8;
            while (column < to) {
                if (column < line.size())
                    line[column] = u' ';
                else
                    line.append(u' ');
                ++column;
            }
        } else if (c >= 0x20 && c != 0x7f) {
            // A printable character overwrites whatever is under the cursor, so "abc\rX" shows
            // "Xbc".
            if (column < line.size())
                line[column] = ch;
            else {
                while (line.size() < column)
                    line.append(u' ');
                line.append(ch);
            }
            ++column;
        }
    }
}

QString TerminalText::text() const {
    QString out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += u'\n';
        out += lines[i];
    }
    return out;
}

std::vector<std::pair<double, std::string>> recording_output(std::string_view cast) {
    std::vector<std::pair<double, std::string>> out;
    std::size_t at = cast.find('\n'); // after the header
    // Each pass takes the text between one newline and the next. A final newline yields an empty
    // line, which fails to parse and is skipped.
    while (at != std::string_view::npos && at < cast.size()) {
        const std::size_t end = cast.find('\n', at + 1);
        const std::string_view line = cast.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        at = end;
        // Parsing without exceptions turns a malformed line into a discarded value, which fails
        // the checks below instead of aborting the replay.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        // Keeps only [time, "o", text] output events; input events and any other shapes are passed
        // over.
        if (event.is_array() && event.size() == 3 && event[0].is_number() && event[1] == "o" && event[2].is_string())
            out.emplace_back(event[0].get<double>(), event[2].get<std::string>());
    }
    return out;
}

SessionReplayDialog::SessionReplayDialog(const QString& log, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Session replay - ") + log);
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(log);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(name);
    view = new QPlainTextEdit();
    view->setObjectName(QStringLiteral("ReplayView"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(view);
    auto* buttons = new QHBoxLayout();
    skip = new QPushButton(QStringLiteral("Show all"));
    auto* close = new QPushButton(QStringLiteral("Close"));
    buttons->addStretch();
    buttons->addWidget(skip);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(skip, &QPushButton::clicked, this, [this] { show_all(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    timer = new QTimer(this);
    timer->setInterval(TICK_MS);
    connect(timer, &QTimer::timeout, this, [this] { step(); });
    const auto cast = read_recording(log.toStdString());
    // An unreadable recording leaves events empty, the timer stopped and "Show all" disabled.
    if (!cast) {
        view->setPlainText(QStringLiteral("The recording ") + log +
                           QStringLiteral(" cannot be read (removed by "
                                          "retention, or not the program's)."));
        skip->setEnabled(false);
        return;
    }
    events = recording_output(*cast);
    timer->start();
}

QString SessionReplayDialog::shown() const {
    return view->toPlainText();
}

void SessionReplayDialog::show_all() {
    // Infinite playing time is larger than every capped gap, so the following step plays all
    // remaining events at once.
    played = std::numeric_limits<double>::infinity();
    step();
}

void SessionReplayDialog::step() {
    // Each tick adds 50 ms of playing time; time not spent on an event carries over to the next
    // tick.
    played += TICK_MS / 1000.0;
    // Time runs on the recording's clock, a pause longer than a second counting as one.
    bool changed = false;
    while (next < events.size()) {
        const double previous = next == 0 ? 0 : events[next - 1].first;
        // The gap is counted from the previous event's time (0 for the first event) and clamped to
        // 0..LONGEST_PAUSE, so out-of-order times cost nothing. Example: events at 0.2 s and 5.0
        // s; the first shows on the fourth tick, and the second 1.0 s after that.
        const double gap = std::min(LONGEST_PAUSE, std::max(0.0, events[next].first - previous));
        if (gap > played)
            break;
        played -= gap;
        terminal.add(events[next].second);
        ++next;
        changed = true;
    }
    if (changed) {
        // Rewriting the view only when something was added avoids needless full re-layouts on
        // ticks with no due event.
        view->setPlainText(terminal.text());
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    }
    // Also covers a recording with no output events: the first tick stops the timer and disables
    // "Show all".
    if (next >= events.size()) {
        timer->stop();
        skip->setEnabled(false);
    }
}

} // namespace vantrel::console

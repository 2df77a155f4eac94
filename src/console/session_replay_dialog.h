#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QPlainTextEdit;
class QTimer;
class QPushButton;

// Replays a shell session's recording (asciicast v2) as the peer saw it: its output text in
// a monospace view, at the recorded pace with long pauses cut short.
namespace vantrel::console {

// What a terminal shows of `output`: CR LF and LF end lines, a lone CR goes back to the
// line's start, backspace steps left (so "\b \b" erases), escape sequences are dropped.
class TerminalText {
public:
    void add(std::string_view output);
    QString text() const;

private:
    std::vector<QString> lines{QString()};
    int column = 0;
    std::string partial; // the first bytes of a UTF-8 letter the next output completes
    enum class Escape { none, start, csi, osc, osc_escape } escape = Escape::none;
};

// The output events of a recording: seconds from the start and text. Lines that are not
// output events are passed over.
std::vector<std::pair<double, std::string>> recording_output(std::string_view cast);

class SessionReplayDialog : public QDialog {
public:
    // `log`: the event's session_log; the recording is read from the application directory.
    explicit SessionReplayDialog(const QString& log, QWidget* parent = nullptr);

    // The text shown so far (tests).
    QString shown() const;
    // Shows the whole session at once.
    void show_all();

private:
    void step();

    QPlainTextEdit* view;
    QTimer* timer;
    QPushButton* skip;
    std::vector<std::pair<double, std::string>> events;
    std::size_t next = 0;
    double played = 0; // seconds of playing time not yet spent on an event
    TerminalText terminal;
};

} // namespace vantrel::console

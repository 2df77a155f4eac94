#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <vector>

namespace vantrel::test {

// What a modal message box showed before it was answered.
struct SeenBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QWidget* parent = nullptr;
    bool modal = false;
    QMessageBox::StandardButtons buttons;
};

// Answers every modal QMessageBox that opens while it lives: records it, then clicks `answer`
// (or the box's escape button when the box has no such button). Polls from the nested event
// loop that QMessageBox::exec runs.
class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok);
    ~MessageBoxAnswerer();

    void set_answer(QMessageBox::StandardButton a) { answer = a; }
    const std::vector<SeenBox>& boxes() const { return seen; }

private:
    void poll();

    QMessageBox::StandardButton answer;
    std::vector<SeenBox> seen;
    QPointer<QMessageBox> last;
    QTimer timer;
};

} // namespace vantrel::test

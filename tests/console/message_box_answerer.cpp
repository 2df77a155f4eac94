/*
 * Polls for the active modal message box every 10 ms while the answerer lives; a visible box not
 * answered last is recorded, then answered with the chosen button, else its escape button, else
 * rejected.
 */
#include "message_box_answerer.h"

#include <QAbstractButton>
#include <QApplication>

namespace vantrel::test {

MessageBoxAnswerer::MessageBoxAnswerer(QMessageBox::StandardButton answer) : answer(answer)
{
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
    timer.start();
}

MessageBoxAnswerer::~MessageBoxAnswerer()
{
    timer.stop();
}

void MessageBoxAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Matching last keeps a box that is still closing from being recorded and clicked twice.
    if (!box || box == last || !box->isVisible())
        return;
    last = box;
    seen.push_back(SeenBox{box->icon(), box->windowTitle(), box->text(), box->parentWidget(),
                           box->windowModality() != Qt::NonModal, box->standardButtons()});
    QAbstractButton* button = box->button(answer);
    if (!button)
        button = box->escapeButton();
    if (button)
        button->click();
    else
        box->reject();
}

} // namespace vantrel::test

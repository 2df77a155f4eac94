#pragma once

#include <QString>
#include <QThread>

#include <functional>

class QWidget;

namespace vantrel {

// One update check on its own thread. It sends at most one signal: update_available
// when the announced hash differs from the installed one; no_update, only when
// `manual`, for every other outcome (failures included).
class UpdateCheckerThread : public QThread {
    Q_OBJECT
public:
    explicit UpdateCheckerThread(bool manual = false, QObject* parent = nullptr);
    bool manual;

signals:
    void update_available(const QString& remote_hash);
    void no_update();

protected:
    void run() override;
};

// Both run on the GUI thread and parent their message boxes to `parent` (may be null).
// `restart` is the program's restart_application; it is called after a successful
// installation once the success box is closed.
void prompt_for_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart);
// Returns after a failure, once its warning is closed (or when `restart` returns).
void perform_automated_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart);

} // namespace vantrel

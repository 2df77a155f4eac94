#pragma once

#include <QString>
#include <QThread>

#include <functional>

namespace vantrel {

// One update check on its own thread; emits exactly one of the two signals.
class UpdateCheckerThread : public QThread {
    Q_OBJECT
public:
    explicit UpdateCheckerThread(bool manual = false, QObject* parent = nullptr);
    bool manual;

signals:
    void update_available(const QString& remote_hash);
    void no_update(bool manual);

protected:
    void run() override;
};

// Installation on the GUI thread. `restart` is the program's restart_application.
void prompt_for_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart);
void perform_automated_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart);

} // namespace vantrel

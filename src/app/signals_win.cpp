#include "app/signals.h"

#include <QCoreApplication>

#include <cstdlib>

namespace vantrel::app {

void install_quit_on_signals(QCoreApplication&) {}

void ignore_broken_pipes() {}

void remember_platform(const std::string& name) { _putenv_s("QT_QPA_PLATFORM", name.c_str()); }

} // namespace vantrel::app

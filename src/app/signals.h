#pragma once

#include <string>

class QCoreApplication;

namespace vantrel::app {

// SIGINT and SIGTERM end the event loop cleanly (POSIX); on Windows a close request
// (WM_CLOSE to the program, as taskkill sends it; log-off; Ctrl+C in a console) does.
void install_quit_on_signals(QCoreApplication& application);

// Writes to a socket whose peer has gone fail with an error instead of a signal (POSIX).
void ignore_broken_pipes();

// Keeps the Qt platform plugin given on the command line for relaunched copies.
void remember_platform(const std::string& name);

} // namespace vantrel::app

#include "app/signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

#include <cstdlib>

namespace vantrel::app {

namespace {

constexpr wchar_t LISTENER_CLASS[] = L"HoneypotVantrelQuitListener";

// Windows asks a windowed program to end by posting WM_CLOSE to its top-level windows
// (taskkill without /F does exactly that) and by WM_ENDSESSION at log-off. A console
// never shows under the offscreen platform, so a hidden top-level window of our own
// takes those requests and ends the event loop the way closing the console does.
LRESULT CALLBACK listener_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CLOSE:
        QCoreApplication::quit();
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wparam) {
            QCoreApplication::quit();
        }
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

// Ctrl+C or a closed console, when the program was started from one.
BOOL WINAPI console_handler(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

void install_quit_on_signals(QCoreApplication&) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &listener_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = LISTENER_CLASS;
    ::RegisterClassW(&window_class);
    // Never shown; created on the GUI thread, so Qt's event loop delivers its messages.
    ::CreateWindowExW(WS_EX_TOOLWINDOW, LISTENER_CLASS, L"Honeypot Vantrel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                      instance, nullptr);
    ::SetConsoleCtrlHandler(&console_handler, TRUE);
}

void ignore_broken_pipes() {}

void remember_platform(const std::string& name) { _putenv_s("QT_QPA_PLATFORM", name.c_str()); }

} // namespace vantrel::app

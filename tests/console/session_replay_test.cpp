// A shell session's recording replayed in the console: what the terminal showed (line ends,
// backspaces, escape sequences), and the alert row's menu that opens it.
#include "console/session_replay_dialog.h"
#include "console_fixture.h"
#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <filesystem>

namespace vantrel {
namespace {

// Each case feeds its chunks to a fresh TerminalText in order; the split cases check that half an
// escape sequence or half a UTF-8 character carries over to the next add call.
TEST(TerminalText, WhatTheScreenShowed) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        const char* shown;
    } cases[] = {
        {"line ends", {"a\r\nb\nc"}, "a\nb\nc"},
        {"typing erased", {"root@web01:~# lx", "\b \b", "s\r\n"}, "root@web01:~# ls\n"},
        {"CR rewrites the line", {"50%\r75%\r100%"}, "100%"},
        {"colours and titles dropped", {"\x1b[01;34mbin\x1b[0m \x1b]0;root@web01: ~\x07ok"}, "bin ok"},
        {"an escape split between chunks", {"a\x1b[3", "1mb"}, "ab"},
        {"UTF-8 split between chunks is one letter", {"caf\xc3", "\xa9!"}, "caf\xc3\xa9!"},
        {"tabs to the next stop", {"a\tb"}, "a       b"},
        {"backspace at the start stays", {"\b\bx"}, "x"},
    };
    for (const auto& c : cases) {
        console::TerminalText t;
        for (const auto& chunk : c.chunks)
            t.add(chunk);
        EXPECT_EQ(t.text().toStdString(), c.shown) << c.name;
    }
}

// Only output events survive: the header line, the input event and the line that is not JSON are
// dropped, and each kept event keeps its time and raw text, in order.
TEST(TerminalText, OutputEventsOfARecording) {
    const auto events =
        console::recording_output("{\"version\": 2}\n[0.5, \"o\", \"a\"]\n[0.7, \"i\", \"x\"]\nnot json\n"
                                  "[1.25, \"o\", \"b\\r\\n\"]\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(0.5, std::string("a")));
    EXPECT_EQ(events[1], std::make_pair(1.25, std::string("b\r\n")));
}

class SessionReplayTest : public test::ConsoleTest {};

// The recording lives under the app directory's sessions folder and the alert names it by relative
// path; the alert without a session_log gets no row menu at all.
TEST_F(SessionReplayTest, TheAlertRowOpensItsSession) {
    const std::string name = "20240305-100211_203.0.113.7_22_0.cast";
    std::filesystem::create_directories(APP_DIR() / "sessions");
    test::write_file(APP_DIR() / "sessions" / name,
                     "{\"version\": 2, \"width\": 80, \"height\": 24}\n[0.1, \"o\", \"root@web01:~# \"]\n"
                     "[30, \"o\", \"uname -m\\r\\nx86_64\\r\\n\"]\n");
    auto window = make_window();
    AlertRecord with = test::sample_alert("203.0.113.7");
    with.session_log = "sessions/" + name;
    window->add_alert(with);
    AlertRecord without = test::sample_alert("scanner.example");
    window->add_alert(without);
    EXPECT_EQ(window->row_menu(1), nullptr);

    // The test takes ownership of the menu that row_menu returns.
    std::unique_ptr<QMenu> menu(window->row_menu(0));
    ASSERT_NE(menu, nullptr);
    QAction* replay = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == QStringLiteral("Replay session"))
            replay = a;
    }
    ASSERT_NE(replay, nullptr);

    // open_replay gives back the dialog it opened for that path.
    console::SessionReplayDialog* dialog = window->open_replay(QString::fromStdString(with.session_log));
    // Played at its pace the long pause is cut short; "Show all" ends it at once.
    dialog->show_all();
    // In the shown text, CR LF becomes a line end and the prompt and the typed command sit
    // together on one line.
    EXPECT_EQ(dialog->shown().toStdString(), "root@web01:~# uname -m\nx86_64\n");
    dialog->close();

    // A path that names no readable recording still builds the dialog, which shows a
    // cannot-be-read message in place of a replay.
    console::SessionReplayDialog unknown(QStringLiteral("sessions/../honeypot_config.json"));
    EXPECT_NE(unknown.shown().indexOf(QStringLiteral("cannot be read")), -1);
}

} // namespace
} // namespace vantrel

// The control deck's actions through the window: validation, message boxes, log lines and settings.
#include "console_fixture.h"
#include "message_box_answerer.h"

#include "console/deck_inputs.h"
#include "core/app_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vantrel::test {
namespace {

using ControlDeckTest = ConsoleTest;

// Text of the warning for input that is not a plain decimal number.
const QString INVALID_PORT = QStringLiteral("Please enter a valid port number (1-65535).");
// Text of the warning for all-digit input whose value falls outside 1-65535.
const QString OUT_OF_RANGE = QStringLiteral("Port number must be between 1 and 65535.");
const QString INVALID_IP = QStringLiteral("Please enter a valid IPv4 address.");

// Requires exactly one modal box parented to the window; an ASSERT failure here returns only from
// this helper, so the calling test goes on with its next row.
void expect_box(const MessageBoxAnswerer& answerer, QWidget* window, QMessageBox::Icon icon, const QString& title,
                const QString& text, const char* name)
{
    ASSERT_EQ(answerer.boxes().size(), 1u) << name;
    const SeenBox& box = answerer.boxes().front();
    EXPECT_EQ(box.icon, icon) << name;
    EXPECT_EQ(box.title, title) << name;
    EXPECT_EQ(box.text, text) << name;
    EXPECT_EQ(box.parent, window) << name;
    EXPECT_TRUE(box.modal) << name;
}

TEST_F(ControlDeckTest, PortFieldAcceptsDecimalPortsAndRefusesTheRest)
{
    struct Row {
        const char* name;
        const char* input;
        int port; // 0: refused
        const QString* message;
    };
    // Input that is not all ASCII digits after trimming gets the first message and all-digit input
    // out of range the second, so even twelve digits count as out of range, while sixteen digits
    // with leading zeros are accepted at 65535.
    const Row rows[] = {
        {"spaces around", " 2323 ", 2323, nullptr},
        {"leading zeros", "0080", 80, nullptr},
        {"lowest", "1", 1, nullptr},
        {"highest", "65535", 65535, nullptr},
        {"tab and no-break space trimmed", "\t8081\u00A0", 8081, nullptr},
        {"empty", "", 0, &INVALID_PORT},
        {"blank", "   ", 0, &INVALID_PORT},
        {"negative", "-1", 0, &INVALID_PORT},
        {"plus sign", "+80", 0, &INVALID_PORT},
        {"trailing letter", "80a", 0, &INVALID_PORT},
        {"inner space", "80 80", 0, &INVALID_PORT},
        {"arabic-indic digits", "\u0668\u0660", 0, &INVALID_PORT},
        {"zero", "0", 0, &OUT_OF_RANGE},
        {"zeros", "0000", 0, &OUT_OF_RANGE},
        {"one past", "65536", 0, &OUT_OF_RANGE},
        {"twelve digits", "123456789012", 0, &OUT_OF_RANGE},
        {"many leading zeros", "0000000000065535", 65535, nullptr},
    };
    std::vector<int> opened;
    MainWindowOptions options = quiet_options();
    // The stub records each port and adds it to shared state, so the port count shown grows with
    // every accepted row.
    options.add_port = [&opened](int port) {
        opened.push_back(port);
        shared_state().add_active_port(port);
        return AddPortResult{true, "ok"};
    };
    auto window = make_window(std::move(options));
    for (const Row& row : rows) {
        // Cleared for each row, so an accepted row must open exactly its own port once.
        opened.clear();
        window->input_port->setText(QString::fromUtf8(row.input));
        MessageBoxAnswerer answerer;
        window->action_add_port();
        if (row.port) {
            EXPECT_EQ(opened, std::vector<int>{row.port}) << row.name;
            expect_box(answerer, window.get(), QMessageBox::Information, QStringLiteral("Listener Activated"),
                       QStringLiteral("Decoy port %1 is now live and listening across all network adapters.")
                           .arg(row.port),
                       row.name);
            EXPECT_TRUE(window->input_port->text().isEmpty()) << row.name;
            // The expected count is read back from shared state because it rises with each
            // accepted row.
            const QString count = QString::number(shared_state().active_port_count());
            EXPECT_EQ(window->kpi_ports->value_label->text(), count) << row.name;
            EXPECT_EQ(window->header_badge_text->text(),
                      QStringLiteral("ENGINE ACTIVE | %1 PORTS MONITORED").arg(count))
                << row.name;
        } else {
            EXPECT_TRUE(opened.empty()) << row.name;
            expect_box(answerer, window.get(), QMessageBox::Warning, QStringLiteral("Invalid Port"), *row.message,
                       row.name);
            // A refused entry stays in the field for the operator to correct.
            EXPECT_EQ(window->input_port->text(), QString::fromUtf8(row.input)) << row.name;
        }
    }
}

TEST_F(ControlDeckTest, FailedAddShowsTheListenerMessageAndChangesNothing)
{
    MainWindowOptions options = quiet_options();
    // A failed add returns its message, which the window must show verbatim under "Port Error".
    options.add_port = [](int port) {
        return AddPortResult{false, "Port " + std::to_string(port) + " is already active."};
    };
    auto window = make_window(std::move(options));
    window->input_port->setText(QStringLiteral("22"));
    MessageBoxAnswerer answerer;
    window->action_add_port();
    expect_box(answerer, window.get(), QMessageBox::Warning, QStringLiteral("Port Error"),
               QStringLiteral("Port 22 is already active."), "port error");
    EXPECT_EQ(window->input_port->text(), QStringLiteral("22"));
    // The port figures keep the values they had before the failed add.
    EXPECT_EQ(window->kpi_ports->value_label->text(), QStringLiteral("23"));
    EXPECT_EQ(window->header_badge_text->text(), QStringLiteral("ENGINE ACTIVE | 23 PORTS MONITORED"));
}

TEST_F(ControlDeckTest, AddressFieldAcceptsDottedDecimalIPv4Only)
{
    struct Row {
        const char* name;
        const char* input;
        const char* logged; // nullptr: refused
    };
    const Row rows[] = {
        {"plain", "1.2.3.4", "1.2.3.4"},
        {"all zero", "0.0.0.0", "0.0.0.0"},
        {"private", "10.0.0.1", "10.0.0.1"},
        {"broadcast", "255.255.255.255", "255.255.255.255"},
        {"spaces around", "  45.33.32.156 ", "45.33.32.156"},
        {"over 255", "256.1.1.1", nullptr},
        {"leading zero", "01.2.3.4", nullptr},
        {"three parts", "1.2.3", nullptr},
        {"trailing dot", "1.2.3.4.", nullptr},
        {"five parts", "1.2.3.4.5", nullptr},
        {"joined parts", "1.2.34", nullptr},
        {"letters", "a.b.c.d", nullptr},
        {"ipv6", "::1", nullptr},
        {"inner space", "1.2. 3.4", nullptr},
        {"sign", "+1.2.3.4", nullptr},
        {"empty", "", nullptr},
        {"non-ascii digits", "\u0661.2.3.4", nullptr},
        {"line feed inside", "1.2.3.4\n5", nullptr},
    };
    auto window = make_window();
    // Counts the log lines so far; each accepted address must add exactly one line and each
    // refused one none.
    std::size_t lines = 0;
    for (const Row& row : rows) {
        window->input_ip->setText(QString::fromUtf8(row.input));
        MessageBoxAnswerer answerer;
        window->action_block_ip();
        const auto log = read_log_lines();
        if (row.logged) {
            EXPECT_TRUE(answerer.boxes().empty()) << row.name;
            ASSERT_EQ(log.size(), lines + 1) << row.name;
            lines = log.size();
            // Comparing dumps of ordered JSON checks key order as well as values; a manual block
            // is logged with target port 0 and the trimmed address.
            const auto event = nlohmann::ordered_json::parse(log.back());
            EXPECT_EQ(event.dump(), nlohmann::ordered_json({{"timestamp", FIXED_TIMESTAMP},
                                                            {"src_ip", row.logged},
                                                            {"target_port", 0},
                                                            {"threat_type", "SOC Manual Firewall Blacklist"},
                                                            {"payload", "[Manual Administrator Block Action]"}})
                                        .dump())
                << row.name;
            EXPECT_TRUE(window->input_ip->text().isEmpty()) << row.name;
        } else {
            expect_box(answerer, window.get(), QMessageBox::Warning, QStringLiteral("Invalid IP"), INVALID_IP,
                       row.name);
            EXPECT_EQ(log.size(), lines) << row.name;
            EXPECT_EQ(window->input_ip->text(), QString::fromUtf8(row.input)) << row.name;
        }
    }
}

TEST_F(ControlDeckTest, LogWriteFailuresAreReportedAndKeepTheField)
{
    // A file where the log directory belongs: the directory cannot be made, so nothing can be appended.
    write_file(LOG_DIR(), "not a directory");
    auto window = make_window();

    window->input_ip->setText(QStringLiteral("1.2.3.4"));
    {
        MessageBoxAnswerer answerer;
        window->action_block_ip();
        ASSERT_EQ(answerer.boxes().size(), 1u);
        EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(answerer.boxes()[0].title, QStringLiteral("Write Error"));
        EXPECT_TRUE(answerer.boxes()[0].text.startsWith(QStringLiteral("Failed to log manual block: ")));
        EXPECT_GT(answerer.boxes()[0].text.size(), QStringLiteral("Failed to log manual block: ").size());
        EXPECT_EQ(window->input_ip->text(), QStringLiteral("1.2.3.4"));
    }
    struct Row {
        int choice;
        const char* prefix;
    };
    // Choice 4 takes the multi-port scan path and choices 0 and 3 the simulation path, as the
    // expected prefixes show.
    for (const Row row : {Row{0, "Failed to execute simulation: "}, Row{3, "Failed to execute simulation: "},
                          Row{4, "Failed to execute multi-port scan: "}}) {
        window->combo_severity->setCurrentIndex(row.choice);
        MessageBoxAnswerer answerer;
        window->action_run_simulated_attack();
        ASSERT_EQ(answerer.boxes().size(), 1u) << row.choice;
        EXPECT_EQ(answerer.boxes()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(answerer.boxes()[0].title, QStringLiteral("Simulation Error"));
        EXPECT_EQ(answerer.boxes()[0].parent, window.get());
        EXPECT_TRUE(answerer.boxes()[0].text.startsWith(QString::fromUtf8(row.prefix))) << row.choice;
    }
}

// Calling the slot and clicking the button both toggle; the label names what the next click will
// do, and the text stays as typed.
TEST_F(ControlDeckTest, ToggleFlipsMaskAndLabelWithoutTouchingTheText)
{
    auto window = make_window();
    window->input_webhook->setText(QStringLiteral("https://hooks.example/x"));
    const QString show = QString::fromUtf8("\U0001F441\uFE0F Show");
    const QString hide = QString::fromUtf8("\U0001F512 Hide");
    window->toggle_webhook_visibility();
    EXPECT_EQ(window->input_webhook->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(window->btn_toggle_webhook->text(), hide);
    window->btn_toggle_webhook->click();
    EXPECT_EQ(window->input_webhook->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window->btn_toggle_webhook->text(), show);
    EXPECT_EQ(window->input_webhook->text(), QStringLiteral("https://hooks.example/x"));
}

TEST_F(ControlDeckTest, WebhookIsValidatedSavedAndFollowedByTheRestartQuestion)
{
    struct Row {
        const char* name;
        const char* input;
        const char* stored; // nullptr: refused
        QMessageBox::StandardButton answer;
        int restarts;
    };
    // The answer is the button the answerer presses; only Yes after a successful save should ask
    // for a restart, and refused rows are answered with Ok.
    const Row rows[] = {
        {"https, yes", "https://discord.com/api/webhooks/1/abc", "https://discord.com/api/webhooks/1/abc",
         QMessageBox::Yes, 1},
        {"http, no", "http://hooks.local/x", "http://hooks.local/x", QMessageBox::No, 0},
        {"trimmed", "  https://hooks.example/t \t", "https://hooks.example/t", QMessageBox::No, 0},
        {"empty clears", "", "", QMessageBox::No, 0},
        {"blank clears", "   ", "", QMessageBox::Yes, 1},
        {"capital scheme", "HTTPS://hooks.example/x", nullptr, QMessageBox::Ok, 0},
        {"no scheme", "hooks.example/x", nullptr, QMessageBox::Ok, 0},
        {"other scheme", "ftp://hooks.example/x", nullptr, QMessageBox::Ok, 0},
    };
    for (const Row& row : rows) {
        // Each row starts from a settings file with a key of the operator's own after webhook_url.
        write_file(CONFIG_FILE(), "{\r\n    \"webhook_url\": \"https://old.example/\",\r\n    \"web_user\": \"ops\"\r\n}");
        auto window = make_window();
        // Reset after make_window, so only calls made by the webhook action are counted.
        restarts = 0;
        window->input_webhook->setText(QString::fromUtf8(row.input));
        MessageBoxAnswerer answerer(row.answer);
        window->action_update_webhook();
        const auto settings = nlohmann::ordered_json::parse(read_file(CONFIG_FILE()));
        if (row.stored) {
            expect_box(answerer, window.get(), QMessageBox::Question, QStringLiteral("Restart Required"),
                       QStringLiteral("Webhook configuration saved successfully.\n\nRestart Honeypot Vantrel now to "
                                      "apply telemetry changes?"),
                       row.name);
            EXPECT_EQ(answerer.boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No) << row.name;
            EXPECT_EQ(settings.dump(), nlohmann::ordered_json({{"webhook_url", row.stored}, {"web_user", "ops"}}).dump())
                << row.name;
        } else {
            expect_box(answerer, window.get(), QMessageBox::Warning, QStringLiteral("Invalid Webhook"),
                       QStringLiteral("Webhook URL must start with http:// or https://"), row.name);
            EXPECT_EQ(settings["webhook_url"], "https://old.example/") << row.name;
        }
        EXPECT_EQ(restarts, row.restarts) << row.name;
        // The field keeps what was typed even when a trimmed value is stored.
        EXPECT_EQ(window->input_webhook->text(), QString::fromUtf8(row.input)) << row.name;
    }
}

TEST_F(ControlDeckTest, FailedSaveShowsSaveErrorAndAsksNothing)
{
    // A directory where the settings file belongs cannot be replaced by a file.
    std::filesystem::create_directory(CONFIG_FILE());
    auto window = make_window();
    window->input_webhook->setText(QStringLiteral("https://hooks.example/x"));
    MessageBoxAnswerer answerer(QMessageBox::Yes);
    window->action_update_webhook();
    expect_box(answerer, window.get(), QMessageBox::Critical, QStringLiteral("Save Error"),
               QStringLiteral("Failed to write configuration file."), "save error");
    EXPECT_EQ(restarts, 0);
}

TEST(DeckInputs, WebhookPrefixIsCaseSensitive)
{
    EXPECT_TRUE(console::is_acceptable_webhook(""));
    EXPECT_TRUE(console::is_acceptable_webhook("http://x"));
    EXPECT_TRUE(console::is_acceptable_webhook("https://x"));
    EXPECT_FALSE(console::is_acceptable_webhook("Http://x"));
    EXPECT_FALSE(console::is_acceptable_webhook("https:/x"));
}

} // namespace
} // namespace vantrel::test

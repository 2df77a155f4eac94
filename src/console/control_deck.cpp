// The control deck's actions: add a decoy port, blacklist an address, simulate attacks, set the webhook.
#include "console/main_window.h"

#include "console/deck_inputs.h"
#include "console/simulator.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/text_util.h"

#include <QMessageBox>

namespace vantrel {

namespace {

// Converts the field's text to UTF-8 and trims Unicode white space; the deck's validators expect
// text already trimmed this way.
std::string trimmed_utf8(const QLineEdit* field)
{
    return trim_unicode(field->text().toStdString());
}

} // namespace

// The echo mode flips between Password and Normal, and the button text always names the opposite
// state, the one a click would switch to.
void MainWindow::toggle_webhook_visibility()
{
    if (input_webhook->echoMode() == QLineEdit::Password) {
        input_webhook->setEchoMode(QLineEdit::Normal);
        btn_toggle_webhook->setText(QStringLiteral("🔒 Hide"));
    } else {
        input_webhook->setEchoMode(QLineEdit::Password);
        btn_toggle_webhook->setText(QStringLiteral("👁️ Show"));
    }
}

void MainWindow::action_add_port()
{
    // A rejected value is a PortRejected carrying the warning text to show; anything else holds
    // the port, already checked to lie in 1..65535.
    const console::PortFieldResult parsed = console::parse_port_field(trimmed_utf8(input_port));
    if (const auto* rejected = std::get_if<console::PortRejected>(&parsed)) {
        QMessageBox::warning(this, QStringLiteral("Invalid Port"), QString::fromStdString(rejected->message));
        return;
    }
    const int port = std::get<int>(parsed);

    // A port adder given in the options is used in place of the listener manager, so the window
    // can run without real sockets.
    const AddPortResult result = options.add_port ? options.add_port(port) : listener_manager->add_port(port);
    if (!result.ok) {
        QMessageBox::warning(this, QStringLiteral("Port Error"), QString::fromStdString(result.message));
        return;
    }

    // The count is read back from the shared state after the add, so the KPI card and the header
    // badge show the same number; the field is cleared only on success.
    const QString count = QString::number(shared_state().active_port_count());
    kpi_ports->value_label->setText(count);
    header_badge_text->setText(QStringLiteral("ENGINE ACTIVE | ") + count + QStringLiteral(" PORTS MONITORED"));
    input_port->clear();
    QMessageBox::information(this, QStringLiteral("Listener Activated"),
                             QStringLiteral("Decoy port %1 is now live and listening across all network adapters.")
                                 .arg(port));
}

void MainWindow::action_block_ip()
{
    const std::string address = trimmed_utf8(input_ip);
    // The address was trimmed above, which the validation pattern relies on, since "$" could
    // otherwise match before a trailing line feed.
    if (!console::is_valid_block_address(address)) {
        QMessageBox::warning(this, QStringLiteral("Invalid IP"), QStringLiteral("Please enter a valid IPv4 address."));
        return;
    }

    // The operator's own never-block list wins over a hand-made block too.
    SourceBlocker blocker = make_blocker();
    // Only the never-block list's own errors: a bad value of another key is no concern of
    // this action (it has its stderr line).
    const std::vector<std::string> refused = blocker.settings().errors_of("never_block");
    // Refused never-block settings are reported but do not end the action; the decision below
    // still runs with whatever the blocker accepted.
    if (!refused.empty()) {
        QStringList lines;
        for (const auto& error : refused)
            lines << QString::fromStdString(error);
        QMessageBox::warning(this, QStringLiteral("Never-Block List"),
                             QStringLiteral("These settings are refused:\n") + lines.join(QLatin1Char('\n')));
    }
    // Only the never_block verdict stops the action here; any other verdict goes on to record the
    // block.
    if (blocker.decide(address).verdict == BlockVerdict::never_block) {
        QMessageBox::warning(this, QStringLiteral("Never-Block List"),
                             QString::fromStdString(address) +
                                 QStringLiteral(" is on the never-block list and will not be blocked."));
        return;
    }

    // The manual block is recorded as a log event; target_port 0 stands for no port, and the
    // timestamp comes from the options clock so runs with a fixed clock are reproducible.
    EventRecord event;
    event["timestamp"] = est_timestamp(options.clock());
    event["src_ip"] = address;
    event["target_port"] = 0;
    event["threat_type"] = "SOC Manual Firewall Blacklist";
    event["payload"] = "[Manual Administrator Block Action]";

    const Status written = append_events({event}, options.clock);
    if (!written.ok) {
        QMessageBox::critical(this, QStringLiteral("Write Error"),
                              QStringLiteral("Failed to log manual block: ") + QString::fromStdString(written.error));
        return;
    }
    // The field keeps its text when the write fails, so the operator can retry.
    input_ip->clear();
}

SourceBlocker MainWindow::make_blocker() const
{
    // A firewall given in the options takes the place of the system firewall, and each call builds
    // a new blocker around it.
    return SourceBlocker(options.clock, options.firewall ? *options.firewall : SourceBlocker::system_firewall());
}

void MainWindow::action_unblock(const QString& address)
{
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Unblock Address"),
        QStringLiteral("Lift the firewall block of ") + address +
            QStringLiteral("?\n\nA later attack from it is blocked again."),
        QMessageBox::Yes | QMessageBox::No);
    // Anything but Yes, including closing the dialog, leaves the block in place.
    if (answer != QMessageBox::Yes)
        return;
    SourceBlocker blocker = make_blocker();
    const Status lifted = blocker.unblock(address.toStdString());
    // Status is tested directly here, while the other actions test its ok member.
    if (!lifted) {
        QMessageBox::critical(this, QStringLiteral("Unblock Error"),
                              QStringLiteral("Failed to unblock ") + address + QStringLiteral(": ") +
                                  QString::fromStdString(lifted.error));
        return;
    }
    QMessageBox::information(this, QStringLiteral("Address Unblocked"),
                             address + QStringLiteral(" is no longer blocked."));
}

void MainWindow::action_run_simulated_attack()
{
    const std::string choice = combo_severity->currentText().toStdString();
    const std::string timestamp = est_timestamp(options.clock());
    // The combo box text selects the simulated attack; every event of one run shares a single
    // timestamp and draws from the window's random generator, which a seed in the options makes
    // repeatable.
    const std::vector<EventRecord> events = console::simulated_events(choice, timestamp, rng);

    const Status written = append_events(events, options.clock);
    if (!written.ok) {
        // The error wording depends only on whether the multi-port scan was chosen.
        const QString what = console::is_multi_port_scan(choice) ? QStringLiteral("Failed to execute multi-port scan: ")
                                                                  : QStringLiteral("Failed to execute simulation: ");
        QMessageBox::critical(this, QStringLiteral("Simulation Error"), what + QString::fromStdString(written.error));
    }
}

void MainWindow::action_update_webhook()
{
    const std::string url = trimmed_utf8(input_webhook);
    // An empty URL is acceptable, so saving an empty field clears the webhook.
    if (!console::is_acceptable_webhook(url)) {
        QMessageBox::warning(this, QStringLiteral("Invalid Webhook"),
                             QStringLiteral("Webhook URL must start with http:// or https://"));
        return;
    }

    // The whole configuration is loaded and only webhook_url is changed, so the other keys are
    // written back as they were.
    Settings settings = load_config();
    settings["webhook_url"] = url;
    if (!save_config(settings)) {
        QMessageBox::critical(this, QStringLiteral("Save Error"), QStringLiteral("Failed to write configuration file."));
        return;
    }

    const auto answer = QMessageBox::question(
        this, QStringLiteral("Restart Required"),
        QStringLiteral("Webhook configuration saved successfully.\n\nRestart Honeypot Vantrel now to apply telemetry "
                       "changes?"),
        QMessageBox::Yes | QMessageBox::No);
    // Without a restart callback, or on No, the new URL is saved but not applied until the next
    // start.
    if (answer == QMessageBox::Yes && restart)
        restart();
}

} // namespace vantrel

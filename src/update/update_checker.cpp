/*
 * Runs the background update check and the interactive download and install.
 * UpdateCheckerThread::run fetches the version page and pulls out the announced hash. It compares
 * that hash with version.lock through decide_update, then emits update_available, records the hash
 * on a first check, or emits no_update for a manual check. prompt_for_update asks the user and, on
 * Yes, hands over to perform_automated_update. That function downloads the whole archive, compares
 * its SHA-256 with the announced hash, installs it and calls the restart callback.
 */
#include "update/update_checker.h"

#include "core/app_files.h"
#include "net/http_client.h"
#include "platform/threads.h"
#include "update/installer.h"
#include "update/version_check.h"

#include <QMessageBox>
#include <QWidget>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Connecting and reading each get the full `limit`, redirects are followed, and the body is capped
// at `max_body`.
net::HttpResponse fetch(const std::string& url, std::chrono::milliseconds limit, std::size_t max_body) {
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", update::USER_AGENT}};
    request.connect_timeout = limit;
    request.read_timeout = limit;
    request.follow_redirects = true;
    request.max_body = max_body;
    return net::http_request(request);
}

// A fetch that ended in a complete 2xx answer; otherwise a one-line reason.
Result<std::string> fetch_body(const std::string& url, std::chrono::milliseconds limit, std::size_t max_body) {
    // Transport failures and statuses outside 200 to 299 both become failures, so an error page at
    // the end of a redirect chain is never taken for content.
    auto response = fetch(url, limit, max_body);
    if (!response.ok)
        return Result<std::string>::failure(response.error.empty() ? "download failed" : response.error);
    if (response.status < 200 || response.status > 299)
        return Result<std::string>::failure("the server answered HTTP " + std::to_string(response.status));
    return Result<std::string>::success(std::move(response.body));
}

// The warning holds one line of description.
QString one_line(const std::string& text) {
    // simplified() turns every whitespace run, line ends included, into one space and trims both
    // ends.
    QString line = QString::fromUtf8(text).simplified();
    return line.isEmpty() ? QStringLiteral("unknown error") : line;
}

} // namespace

UpdateCheckerThread::UpdateCheckerThread(bool manual_check, QObject* parent) : QThread(parent), manual(manual_check) {}

// Every failure before the decision ends in nothing_new, so an automatic check stays silent and
// only a manual one answers.
void UpdateCheckerThread::run() {
    platform::begin_background_thread("update-check");
    using Kind = update::CheckDecision::Kind;
    auto nothing_new = [this] {
        if (manual)
            emit no_update();
    };

    // The page gets a 5 s timeout and a 16 MiB cap.
    auto page = fetch_body(update::source_url(update::update_base_url(), update::VERSION_PAGE), 5s, 16u << 20);
    if (!page)
        return nothing_new();
    auto announced = update::parse_version_page(*page.value);
    if (!announced)
        return nothing_new();
    auto installed = update::read_version_lock();
    // An unreadable version.lock gives a nullopt value here, which decide_update turns into
    // nothing.
    auto decision = update::decide_update(announced, installed.value);

    switch (decision.kind) {
    case Kind::offer:
        emit update_available(QString::fromStdString(decision.hash));
        return;
    case Kind::record_hash:
        update::write_version_lock(decision.hash); // a failed write leaves nothing to do either way
        return nothing_new();
    case Kind::nothing:
        return nothing_new();
    }
}

void prompt_for_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart) {
    auto answer = QMessageBox::question(parent, QStringLiteral("Update Available"),
                                        QStringLiteral("A new version of Honeypot Vantrel has been found on GitHub.\n\n"
                                                       "Would you like to download and install the update now?"),
                                        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        perform_automated_update(parent, remote_hash, restart);
}

void perform_automated_update(QWidget* parent, const QString& remote_hash, const std::function<void()>& restart) {
    auto failed = [parent](const std::string& why) {
        QMessageBox::warning(parent, QStringLiteral("Update Failed"),
                             QStringLiteral("Could not apply automated update:\n") + one_line(why));
    };
    const std::string hash = remote_hash.toStdString();

    // The archive is held whole in memory: nothing is written before its hash matches.
    auto archive = fetch_body(update::source_url(update::update_base_url(), update::RELEASE_ARCHIVE), 8s, 1u << 30);
    if (!archive)
        return failed("cannot download the update: " + archive.error);
    // parse_version_page accepts only lower-case hex digits, and sha256_hex produces lower case,
    // so a plain string comparison is enough.
    const std::string actual = update::sha256_hex(*archive.value);
    if (actual != hash)
        return failed("the downloaded archive does not match the announced hash (got " + actual + ")");

    // The archive string stays alive until install_archive returns, which open_archive's buffer
    // source depends on.
    if (auto installed = update::install_archive(*archive.value, APP_DIR(), hash); !installed)
        return failed(installed.error);

    QMessageBox::information(parent, QStringLiteral("Update Successful"),
                             QStringLiteral("Honeypot Vantrel has been successfully updated.\n"
                                            "The application will now automatically restart."));
    // An empty callback just returns, with the new files already on disk.
    if (restart)
        restart();
}

} // namespace vantrel

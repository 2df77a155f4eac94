#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantrel::test {

// One entry of a test archive.
struct ZipEntry {
    std::string name;    // stored exactly as given
    std::string content; // ignored for directories
    bool directory = false;
    unsigned unix_mode = 0;  // 0: the library's default attributes
    bool cp437_name = false; // name bytes are code page 437, no UTF-8 flag
};

// Builds a ZIP archive in memory, entries in the given order, stored (not compressed)
// so a test can find an entry's bytes and damage them.
std::string make_zip(const std::vector<ZipEntry>& entries);

// Every file and directory below `dir`, relative path ("/"-separated) to content
// ("<dir>" for directories). Two equal snapshots mean nothing changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);
// Writes files below `dir` (relative path to content; "<dir>" makes a directory).
void put_files(const std::filesystem::path& dir, const std::map<std::string, std::string>& files);

// Answers the modal message boxes the code under test opens, one per answer given,
// and records what each box showed.
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QWidget* parent;
        bool modal;
        QMessageBox::StandardButtons buttons;
    };

    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers = {});
    void answer_next(QMessageBox::StandardButton button) { answers.push_back(button); }
    const std::vector<Seen>& seen() const { return boxes; }

private:
    void poll();

    std::deque<QMessageBox::StandardButton> answers;
    std::vector<Seen> boxes;
    QTimer timer;
};

} // namespace vantrel::test

namespace vantrel::test {

struct TestCertificates;

// The suite's CA and server certificate, made once in a scratch directory; the CA is
// trusted for the whole run through SSL_CERT_FILE.
const TestCertificates& trusted_certificates();

// A settings file in APP_DIR whose `update_base_url` points at `url`.
void point_updates_at(const std::string& url);

} // namespace vantrel::test

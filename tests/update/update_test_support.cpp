/*
 * Helpers shared by the update tests. make_zip builds an archive in memory by way of a temporary
 * file. snapshot and put_files read and write a directory as a map of relative path to content,
 * with "<dir>" marking a directory, so a tree written by put_files reads back equal. BoxAnswerer
 * clicks message boxes on a timer, and the remaining helpers set up test certificates and the
 * update URL in the settings.
 */
#include "update_test_support.h"

#include "core/settings.h"
#include "net/loopback_http_server.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <QAbstractButton>
#include <QApplication>

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <cstdlib>
#include <random>

namespace vantrel::test {
namespace fs = std::filesystem;

std::string make_zip(const std::vector<ZipEntry>& entries) {
    // The engine is seeded once, and the random file name keeps parallel test processes from
    // colliding in the temp directory.
    static std::mt19937_64 random{std::random_device{}()};
    const fs::path file = fs::temp_directory_path() / ("vantrel-zip-" + std::to_string(random()) + ".zip");

    int error = 0;
    zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        // cp437_name lets a test flag a name as CP437 instead of UTF-8.
        zip_flags_t name_flags = e.cp437_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
        zip_int64_t index;
        if (e.directory) {
            index = zip_dir_add(archive, e.name.c_str(), name_flags);
        } else {
            // The buffer source copies nothing: keep the content alive until zip_close.
            zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
            // ZIP_FL_OVERWRITE replaces an earlier entry of the same name instead of failing.
            // Entries are then stored uncompressed.
            index = zip_file_add(archive, e.name.c_str(), source, name_flags | ZIP_FL_OVERWRITE);
            if (index >= 0)
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0)
            throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
        // The upper 16 bits of the external attributes hold the Unix mode, with the regular-file
        // type bits added. For example, mode 0755 becomes 0100755 shifted left by 16.
        if (e.unix_mode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             (0100000u | e.unix_mode) << 16);
    }
    // The archive is written here, which is why every content buffer must still be alive at this
    // point.
    if (zip_close(archive) != 0)
        throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));

    std::string bytes;
    {
        // Closed before the removal: Windows refuses to remove an open file.
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(file);
    return bytes;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Keys are relative paths with forward slashes, and directories are listed too, so an empty
    // directory shows up in the map.
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        std::string rel = item.path().lexically_relative(dir).generic_string();
        if (item.is_directory()) {
            out[rel] = "<dir>";
        } else {
            std::ifstream in(item.path(), std::ios::binary);
            out[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

void put_files(const fs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::path p = dir / name;
        if (content == "<dir>") {
            fs::create_directories(p);
            continue;
        }
        // Parents are created so that nested names such as "a/b/c" can be written.
        fs::create_directories(p.parent_path());
        write_file(p, content);
    }
}

// Answers are used in the order given. The timer checks every 20 ms for an open box.
BoxAnswerer::BoxAnswerer(std::vector<QMessageBox::StandardButton> initial) : answers(initial.begin(), initial.end()) {
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    timer.start();
}

// Only a visible modal QMessageBox is handled, at most one per tick. It is recorded, then answered
// with the next queued button, or with Ok once the queue is empty. If the box lacks that button,
// it is rejected instead.
void BoxAnswerer::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    boxes.push_back(
        {box->icon(), box->windowTitle(), box->text(), box->parentWidget(), box->isModal(), box->standardButtons()});
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    if (auto* button = box->button(answer))
        button->click();
    else
        box->reject();
}

const TestCertificates& trusted_certificates() {
    // The certificates are made once per process. SSL_CERT_FILE points TLS code at the test CA, so
    // later connections to the test servers are accepted.
    static const TestCertificates certs = [] {
        const fs::path dir = os::make_private_dir(fs::temp_directory_path(), "vantrel-ca-");
        auto made = make_test_certificates(dir);
        os::set_env("SSL_CERT_FILE", made.ca_file.string());
        return made;
    }();
    return certs;
}

void point_updates_at(const std::string& url) {
    // Starts from the defaults, so any other saved setting goes back to its default value.
    Settings settings = default_config();
    settings["update_base_url"] = url;
    if (!save_config(settings))
        throw std::runtime_error("cannot write the settings file");
}

} // namespace vantrel::test

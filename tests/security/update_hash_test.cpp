// An update archive whose hash is not the announced one writes nothing: not its files, not
// a staging directory, not version.lock, and nothing beside the application directory,
// even when the archive itself is well-formed and aims outside.
#include "update/update_checker.h"
#include "update/version_check.h"

#include "core/app_files.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"
#include "update/update_test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <filesystem>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;

TEST(UpdateHash, WrongHashWritesNothing) {
    trusted_certificates();
    // The application directory inside a scratch directory of its own, so that anything
    // landing beside it shows.
    TempAppDir outer;
    const fs::path app = outer.path() / "app";
    fs::create_directory(app);
    set_app_dir(app);
    write_file(app / "HoneypotVantrel", "old exe");
    write_file(app / "version.lock", "old");

    const std::string archive = make_zip({{"HoneypotVantrel", "new exe", false, 0755},
                                          {"resources/icon.ico", "icon"},
                                          {"../beside.txt", "beside"},
                                          {"version.lock", "forged"}});
    LoopbackHttpServer server(
        [&](const RecordedRequest& r) {
            if (r.target == "/HoneypotVantrel_Deployment.zip") return ScriptedReply{200, {}, {}, archive};
            return ScriptedReply{404};
        },
        &trusted_certificates());
    point_updates_at(server.base_url());

    const auto before = snapshot(outer.path());
    struct Row {
        const char* name;
        std::string announced;
    };
    const std::string right = update::sha256_hex(archive);
    const Row rows[] = {
        {"hash of other bytes", update::sha256_hex(archive + "x")},
        {"one digit off", right.substr(0, 63) + (right[63] == '0' ? "1" : "0")},
        {"prefix of the hash", right.substr(0, 32)},
        {"empty", ""},
    };
    QWidget window;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BoxAnswerer boxes({QMessageBox::Ok});
        int restarts = 0;
        perform_automated_update(&window, QString::fromStdString(row.announced), [&] { ++restarts; });
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].title, "Update Failed");
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(snapshot(outer.path()), before);
    }
    EXPECT_EQ(read_file(app / "HoneypotVantrel"), "old exe");
    EXPECT_FALSE(fs::exists(outer.path() / "beside.txt"));
}

} // namespace
} // namespace vantrel::test

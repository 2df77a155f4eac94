// Installation: staging, path rules, CRC checks, rollback, files in use, the message
// boxes, and a release made by scripts/make-release installed end to end.
#include "update/installer.h"
#include "update/update_checker.h"
#include "update/version_check.h"
#include "update/zip_path.h"

#include "core/app_files.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"
#include "update_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWidget>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using update::install_archive;
using update::sha256_hex;
using Files = std::map<std::string, std::string>;

const char* const FAILED_PREFIX = "Could not apply automated update:\n";
const char* const SUCCESS_TEXT =
    "Honeypot Vantrel has been successfully updated.\nThe application will now automatically restart.";
const char* const QUESTION_TEXT = "A new version of Honeypot Vantrel has been found on GitHub.\n\n"
                                  "Would you like to download and install the update now?";

// The stored data of the first entry whose content is `content`, with one byte flipped:
// the archive stays readable, the entry's CRC-32 no longer matches.
std::string damage_entry(std::string archive, const std::string& content) {
    auto at = archive.find(content);
    if (at == std::string::npos)
        throw std::runtime_error("content not found in archive");
    archive[at + content.size() / 2] ^= 0x20;
    return archive;
}

// A file that is "in use" as on Windows: it may be renamed, but nothing may be put in
// its place while it is there, and it cannot be deleted. The lock follows the file.
struct InUseFile {
    fs::path locked;
    update::FileOps ops() {
        auto real = update::default_file_ops();
        return {
            [this, real](const fs::path& from, const fs::path& to) {
                if (to == locked && fs::exists(to))
                    return std::make_error_code(std::errc::permission_denied);
                auto ec = real.rename(from, to);
                if (!ec && from == locked)
                    locked = to;
                return ec;
            },
            [this, real](const fs::path& file) {
                if (file == locked)
                    return std::make_error_code(std::errc::permission_denied);
                return real.remove(file);
            },
            real.available_space,
        };
    }
};

// ---- install_archive -------------------------------------------------------------

TEST(Install, EveryEntryLandsInsideTheApplicationDirectory) {
    TempAppDir sandbox;
    const fs::path app = sandbox.path() / "app";
    fs::create_directory(app);
    const auto archive = make_zip({
        {"../escape.txt", "1"},
        {"../../../tmp/escape2.txt", "2"},
        {"C:/Windows/drive.txt", "3"},
        {"D:relative.txt", "4"},
        {"\\\\server\\share\\unc.txt", "5"},
        {"//server/share/dir/unc2.txt", "6"},
        {"/absolute.txt", "7"},
        {"re<se>r|v\"e?d*:.txt", "8"},
        {"trailing... . ", "9"},
        {"sub. /./deep/../x.txt", "10"},
        {"caf\x82.txt", "11", false, 0, true}, // code page 437: e with acute accent
        {"../", "", true},
        {"emptydir/", "", true},
    });
    auto result = install_archive(archive, app, "abc");
    ASSERT_TRUE(result.ok) << result.error;

    const Files expected{
        {"app", "<dir>"},
        {"app/escape.txt", "1"},
        {"app/tmp", "<dir>"},
        {"app/tmp/escape2.txt", "2"},
        {"app/Windows", "<dir>"},
        {"app/Windows/drive.txt", "3"},
        {"app/relative.txt", "4"},
        {"app/unc.txt", "5"},
        {"app/dir", "<dir>"},
        {"app/dir/unc2.txt", "6"},
        {"app/absolute.txt", "7"},
        {"app/re_se_r_v_e_d__.txt", "8"},
        {"app/trailing", "9"},
        {"app/sub", "<dir>"},
        {"app/sub/deep", "<dir>"},
        {"app/sub/deep/x.txt", "10"},
        {"app/caf\xc3\xa9.txt", "11"},
        {"app/emptydir", "<dir>"},
        {"app/version.lock", "abc"},
    };
    EXPECT_EQ(snapshot(sandbox.path()), expected);
}

TEST(Install, ReplacesFilesKeepsOthersAndFollowsArchiveOrder) {
    TempAppDir app;
    put_files(app.path(), {{"HoneypotVantrel", "old exe"},
                           {"honeypot_config.json", "{}"},
                           {"Log HoneyPot/log.txt", "events"},
                           {"version.lock", "old"}});
    const auto archive = make_zip({
        {"HoneypotVantrel", "new exe", false, 0755},
        {"a.txt", "first"},
        {"./a.txt", "second"}, // same path: the later entry wins
    });
    auto result = install_archive(archive, app.path(), "new");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(snapshot(app.path()), (Files{{"HoneypotVantrel", "new exe"},
                                           {"honeypot_config.json", "{}"},
                                           {"Log HoneyPot", "<dir>"},
                                           {"Log HoneyPot/log.txt", "events"},
                                           {"a.txt", "second"},
                                           {"version.lock", "new"}}));
#ifndef _WIN32 // Windows keeps no execute bits: the name (.exe) makes a program there
    auto perms = fs::status(app.path() / "HoneypotVantrel").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
#endif
}

TEST(Install, FailureLeavesTheApplicationDirectoryUnchanged) {
    struct Row {
        const char* name;
        const char* error_has;
        Files before;
        std::function<std::string()> archive;
        std::function<fs::path(const fs::path& app)> fail_rename_to; // empty: real operations only
        std::function<fs::path(const fs::path& app)> fail_rename_from;
    };
    const Files before{{"HoneypotVantrel", "old exe"}, {"a.txt", "old a"}, {"b.txt", "old b"}, {"version.lock", "old"}};
    const std::vector<ZipEntry> good{
        {"HoneypotVantrel", "new exe"}, {"a.txt", "new a"}, {"b.txt", "new b"}, {"newdir/c.txt", "new c"}};
    const Row rows[] = {
        {"damaged entry", "CRC error", before,
         [&] {
             return damage_entry(make_zip({{"a.txt", "new a"}, {"b.txt", "a damaged body of b"}, {"c.txt", "c"}}),
                                 "a damaged body of b");
         }},
        {"not a ZIP archive", "not a valid ZIP archive", before,
         [] { return std::string("this is not a zip archive at all"); }},
        {"truncated archive", "not a valid ZIP archive", before,
         [&] {
             auto z = make_zip(good);
             return z.substr(0, z.size() / 2);
         }},
        {"file entry without a usable name", "no usable file name", before,
         [] {
             return make_zip({{"a.txt", "new a"}, {"../..", "x"}});
         }},
        {"entry in the updater's own staging place", "reserved", before,
         [] {
             return make_zip({{"a.txt", "new a"}, {".update-staging/x", "x"}});
         }},
        {"file where a directory is",
         "is a directory",
         {{"a.txt", "old a"}, {"data/keep.txt", "keep"}},
         [] {
             return make_zip({{"a.txt", "new a"}, {"data", "now a file"}});
         }},
        {"directory where a file is",
         "is not a directory",
         {{"a.txt", "old a"}, {"data", "a file"}},
         [] {
             return make_zip({{"a.txt", "new a"}, {"data/x.txt", "x"}});
         }},
        {"a file cannot be put in place", "cannot replace \"b.txt\"", before, [&] { return make_zip(good); },
         [](const fs::path& app) { return app / "b.txt"; }},
        {"a file cannot be set aside",
         "cannot replace \"b.txt\"",
         before,
         [&] { return make_zip(good); },
         {},
         [](const fs::path& app) { return app / "b.txt"; }},
        {"new directory's file cannot be put in place", "newdir/c.txt", before, [&] { return make_zip(good); },
         [](const fs::path& app) { return app / "newdir" / "c.txt"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempAppDir app;
        put_files(app.path(), row.before);
        const auto was = snapshot(app.path());

        auto ops = update::default_file_ops();
        if (row.fail_rename_to || row.fail_rename_from) {
            const fs::path bad_to = row.fail_rename_to ? row.fail_rename_to(app.path()) : fs::path();
            const fs::path bad_from = row.fail_rename_from ? row.fail_rename_from(app.path()) : fs::path();
            auto real = ops.rename;
            ops.rename = [=](const fs::path& from, const fs::path& to) {
                // Only the first move fails; putting things back works as it would on Windows.
                const bool placing = from.string().find(update::STAGING_DIR_NAME) != std::string::npos;
                if ((!bad_to.empty() && to == bad_to && placing) || (!bad_from.empty() && from == bad_from))
                    return std::make_error_code(std::errc::permission_denied);
                return real(from, to);
            };
        }
        auto result = install_archive(row.archive(), app.path(), "new", ops);
        EXPECT_FALSE(result.ok);
        // Paths are shown in the system's own form (backslashes on Windows).
        std::string error = result.error;
        std::replace(error.begin(), error.end(), '\\', '/');
        EXPECT_NE(error.find(row.error_has), std::string::npos) << result.error;
        EXPECT_EQ(snapshot(app.path()), was);
    }
}

TEST(Install, FileInUseIsSetAsideAndRemovedAtNextStart) {
    TempAppDir app;
    put_files(app.path(), {{"HoneypotVantrel", "old exe"}, {"HoneypotVantrel.old", "operator's own file"}});
    InUseFile in_use{app.path() / "HoneypotVantrel"};

    auto result = install_archive(make_zip({{"HoneypotVantrel", "new exe"}, {"icon.ico", "icon"}}), app.path(), "h",
                                  in_use.ops());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(read_file(app.path() / "HoneypotVantrel"), "new exe");
    EXPECT_EQ(read_file(app.path() / "HoneypotVantrel.old"), "operator's own file");
    EXPECT_EQ(read_file(app.path() / "HoneypotVantrel.old1"), "old exe"); // still in use
    EXPECT_EQ(read_file(app.path() / "icon.ico"), "icon");
    EXPECT_FALSE(fs::exists(app.path() / update::STAGING_DIR_NAME));

    // Next start: the old executable is no longer running.
    update::cleanup_old_files(app.path());
    EXPECT_EQ(snapshot(app.path()), (Files{{"HoneypotVantrel", "new exe"},
                                           {"HoneypotVantrel.old", "operator's own file"},
                                           {"icon.ico", "icon"},
                                           {"version.lock", "h"}}));
}

// A release may itself carry a file named like the place an old file is set aside to.
// Entries in both orders, since the move follows the staging directory's order.
TEST(Install, ReleaseFileNamedLikeASetAsideFileIsKept) {
    TempAppDir app;
    put_files(app.path(), {{"a", "old a"}, {"b", "old b"}});
    auto result = install_archive(
        make_zip({{"a", "new a"}, {"a.old", "new a.old"}, {"b.old", "new b.old"}, {"b", "new b"}}), app.path(), "h");
    ASSERT_TRUE(result.ok) << result.error;
    update::cleanup_old_files(app.path());
    EXPECT_EQ(snapshot(app.path()), (Files{{"a", "new a"},
                                           {"a.old", "new a.old"},
                                           {"b", "new b"},
                                           {"b.old", "new b.old"},
                                           {"version.lock", "h"}}));
}

TEST(Install, CleanupRemovesAnInterruptedStagingAndNothingElse) {
    TempAppDir app;
    put_files(app.path(), {{".update-staging/half/written.txt", "x"}, {"keep.old", "k"}});
    write_file(app.path() / update::LEFTOVERS_FILE_NAME, "../outside.txt\ngone.old\n");
    update::cleanup_old_files();
    EXPECT_EQ(snapshot(app.path()), (Files{{"keep.old", "k"}}));
}

// This machine's own state never comes from a release: such an archive is refused whole.
TEST(Install, ArchivesNamingThisMachinesStateAreRefused) {
    const char* const names[] = {"honeypot_config.json", "KEY.pem",       "cert.pem",
                                 "version.lock",         "./version.lock", "blocked_addresses.json",
                                 "ssh_host_ed25519_key", "ssh_host_rsa_key", "forward.cursor",
                                 "Log HoneyPot/",        "log honeypot/honeypot_events_2025-01-01.log"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempAppDir app;
        put_files(app.path(), {{"HoneypotVantrel", "old exe"}, {"version.lock", "old"}});
        const auto before = snapshot(app.path());
        const bool dir = std::string(name).back() == '/';
        const auto result =
            install_archive(make_zip({{"HoneypotVantrel", "new exe", false, 0755}, {name, "planted", dir}}), app.path(), "h");
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find("this machine's own"), std::string::npos) << result.error;
        EXPECT_EQ(snapshot(app.path()), before);
    }
    // The same names further down are ordinary release files.
    TempAppDir app;
    const auto result = install_archive(make_zip({{"resources/cert.pem", "ca"}, {"docs/version.lock", "x"}}), app.path(), "h");
    EXPECT_TRUE(result.ok) << result.error;
}

// What the archive unpacks to is added up and checked against the disk's free space (and
// 4 GiB) before anything is written.
TEST(Install, AnArchiveLargerUnpackedThanTheFreeSpaceWritesNothing) {
    TempAppDir app;
    put_files(app.path(), {{"HoneypotVantrel", "old exe"}, {"version.lock", "old"}});
    const auto before = snapshot(app.path());
    const std::string archive = make_zip({{"a.bin", std::string(1 << 20, 'a')}, {"b.bin", std::string(1 << 20, 'b')}});
    update::FileOps ops = update::default_file_ops();
    std::uintmax_t free_bytes = (2u << 20) - 1;
    ops.available_space = [&](const fs::path&) { return free_bytes; };
    const auto refused = install_archive(archive, app.path(), "h", ops);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("free space"), std::string::npos) << refused.error;
    EXPECT_EQ(snapshot(app.path()), before);

    free_bytes = 2u << 20;
    const auto fits = install_archive(archive, app.path(), "h", ops);
    EXPECT_TRUE(fits.ok) << fits.error;
}

// ---- perform_automated_update and prompt_for_update -------------------------------

class InstallFromServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LoopbackHttpServer>(
            [this](const RecordedRequest& request) {
                auto it = routes.find(request.target);
                return it == routes.end() ? ScriptedReply{404, {}, {}, "not found"} : it->second;
            },
            &trusted_certificates());
        point_updates_at(server->base_url());
        put_files(app.path(), {{"HoneypotVantrel", "old exe"}, {"version.lock", "old"}});
    }
    void serve_archive(const std::string& bytes) {
        routes["/HoneypotVantrel_Deployment.zip"] = ScriptedReply{200, {}, {}, bytes};
    }

    TempAppDir app;
    QWidget window;
    int restarts = 0;
    std::function<void()> restart = [this] { ++restarts; };
    std::map<std::string, ScriptedReply> routes;
    std::unique_ptr<LoopbackHttpServer> server;
};

TEST_F(InstallFromServer, SuccessShowsTheBoxThenRestarts) {
    const auto archive = make_zip({{"HoneypotVantrel", "new exe", false, 0755}, {"resources/icon.ico", "icon"}});
    serve_archive(archive);
    const auto hash = sha256_hex(archive);
    BoxAnswerer boxes({QMessageBox::Ok});
    perform_automated_update(&window, QString::fromStdString(hash), [&] {
        // The files are in place before the restart.
        EXPECT_EQ(read_file(app.path() / "HoneypotVantrel"), "new exe");
        ++restarts;
    });

    ASSERT_EQ(boxes.seen().size(), 1u);
    const auto& box = boxes.seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.title, "Update Successful");
    EXPECT_EQ(box.text, SUCCESS_TEXT);
    EXPECT_EQ(box.parent, &window);
    EXPECT_TRUE(box.modal);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read_file(app.path() / "version.lock"), hash);
    EXPECT_EQ(read_file(app.path() / "resources/icon.ico"), "icon");

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "HoneypotVantrel-Updater");
}

TEST_F(InstallFromServer, FailuresWarnAndChangeNothing) {
    const auto good = make_zip({{"HoneypotVantrel", "new exe"}, {"b.txt", "the body of b"}});
    const auto damaged = damage_entry(good, "the body of b");
    struct Row {
        const char* name;
        std::optional<ScriptedReply> reply; // nullopt: 404
        std::string announced;
    };
    const Row rows[] = {
        {"hash differs", ScriptedReply{200, {}, {}, good}, sha256_hex("something else")},
        {"hash in upper case", ScriptedReply{200, {}, {}, good},
         QString::fromStdString(sha256_hex(good)).toUpper().toStdString()},
        {"archive answers 404", std::nullopt, sha256_hex(good)},
        {"bytes are not a ZIP archive", ScriptedReply{200, {}, {}, "not a zip"}, sha256_hex("not a zip")},
        {"damaged entry", ScriptedReply{200, {}, {}, damaged}, sha256_hex(damaged)},
    };
    const auto was = snapshot(app.path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        routes.clear();
        if (row.reply)
            serve_archive(row.reply->body);
        BoxAnswerer boxes({QMessageBox::Ok});
        perform_automated_update(&window, QString::fromStdString(row.announced), restart);

        ASSERT_EQ(boxes.seen().size(), 1u);
        const auto& box = boxes.seen()[0];
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.title, "Update Failed");
        EXPECT_TRUE(box.text.startsWith(FAILED_PREFIX)) << box.text.toStdString();
        const QString description = box.text.mid(QString(FAILED_PREFIX).size());
        EXPECT_FALSE(description.isEmpty());
        EXPECT_FALSE(description.contains('\n'));
        EXPECT_EQ(box.parent, &window);
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(snapshot(app.path()), was);
    }
}

TEST_F(InstallFromServer, NoServerWarns) {
    server->stop();
    BoxAnswerer boxes({QMessageBox::Ok});
    const auto was = snapshot(app.path());
    perform_automated_update(nullptr, "abc", restart);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Update Failed");
    EXPECT_EQ(boxes.seen()[0].parent, nullptr);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(snapshot(app.path()), was);
}

TEST_F(InstallFromServer, DeclinedQuestionFetchesNothing) {
    for (auto answer : {QMessageBox::No, QMessageBox::Escape}) {
        BoxAnswerer boxes({answer == QMessageBox::Escape ? QMessageBox::Cancel : answer});
        const auto was = snapshot(app.path());
        prompt_for_update(&window, "abc", restart);
        ASSERT_EQ(boxes.seen().size(), 1u);
        const auto& box = boxes.seen()[0];
        EXPECT_EQ(box.icon, QMessageBox::Question);
        EXPECT_EQ(box.title, "Update Available");
        EXPECT_EQ(box.text, QUESTION_TEXT);
        EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(box.parent, &window);
        EXPECT_TRUE(box.modal);
        EXPECT_EQ(server->request_count(), 0u);
        EXPECT_EQ(snapshot(app.path()), was);
    }
    EXPECT_EQ(restarts, 0);
}

// ---- a release made by scripts/make-release ---------------------------------------

TEST_F(InstallFromServer, ReleaseFromMakeReleaseInstallsEndToEnd) {
    if (!MAKE_RELEASE_RUNS_HERE)
        GTEST_SKIP() << "scripts/make-release runs on the build machine, not under Wine";
    TempAppDir work("vantrel-release-"); // scratch only; APP_DIR goes back to `app` below
    set_app_dir(app.path());
    const fs::path install = work.path() / "install";
    const fs::path out = work.path() / "out";
    put_files(install, {{"HoneypotVantrel", "#!/bin/sh\necho release two\n"},
                        {"resources/icon.ico", "ICO"},
                        {"resources/sub dir/notes.txt", "caf\xc3\xa9"},
                        // state of the machine the release was made on: never shipped
                        {"honeypot_config.json", "{\"web_pass\": \"secret\"}"},
                        {"version.lock", "stale"},
                        {"Log HoneyPot/2024-01-01.log", "events"}});
    fs::permissions(install / "HoneypotVantrel", fs::perms(0755));

    const std::string command = std::string("python3 '") + VANTREL_SOURCE_DIR + "/scripts/make-release' --from '" +
                                install.string() + "' --out '" + out.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string archive = read_file(out / "HoneypotVantrel_Deployment.zip");
    const std::string index = read_file(out / "index.html");
    EXPECT_NE(index.find("<strong id=\"shaCode\">" + sha256_hex(archive) + "</strong>"), std::string::npos);

    routes["/index.html"] = ScriptedReply{200, {}, {}, index};
    serve_archive(archive);

    // The window's automatic check, connected as the window connects it.
    UpdateCheckerThread check(false);
    QSignalSpy offered(&check, &UpdateCheckerThread::update_available);
    check.start();
    ASSERT_TRUE(check.wait(30000));
    ASSERT_EQ(offered.count(), 1);
    const QString hash = offered.first().first().toString();
    EXPECT_EQ(hash.toStdString(), sha256_hex(archive));

    const std::string config_before = read_file(app.path() / "honeypot_config.json");
    BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::Ok});
    prompt_for_update(&window, hash, restart);
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[0].title, "Update Available");
    EXPECT_EQ(boxes.seen()[1].title, "Update Successful");
    EXPECT_EQ(restarts, 1);

    EXPECT_EQ(snapshot(app.path()), (Files{{"HoneypotVantrel", "#!/bin/sh\necho release two\n"},
                                           {"honeypot_config.json", config_before},
                                           {"resources", "<dir>"},
                                           {"resources/icon.ico", "ICO"},
                                           {"resources/sub dir", "<dir>"},
                                           {"resources/sub dir/notes.txt", "caf\xc3\xa9"},
                                           {"version.lock", hash.toStdString()}}));
    auto perms = fs::status(app.path() / "HoneypotVantrel").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);

    // The next check finds the installed release current.
    UpdateCheckerThread again(true);
    QSignalSpy none(&again, &UpdateCheckerThread::no_update);
    again.start();
    ASSERT_TRUE(again.wait(30000));
    EXPECT_EQ(none.count(), 1);
}

// The script and the updater read one list of this machine's files: what the script leaves
// out is exactly what the updater would refuse, and a release from such a directory installs.
TEST(MakeRelease, LeavesOutExactlyWhatTheInstallerRefuses) {
    if (!MAKE_RELEASE_RUNS_HERE)
        GTEST_SKIP() << "scripts/make-release runs on the build machine, not under Wine";
    TempAppDir work("vantrel-release-");
    const std::string script = std::string("python3 '") + VANTREL_SOURCE_DIR + "/scripts/make-release'";
    const fs::path listed = work.path() / "listed.txt";
    ASSERT_EQ(std::system((script + " --list-machine-files > '" + listed.string() + "'").c_str()), 0);
    std::vector<std::string> script_list;
    {
        std::istringstream lines(read_file(listed));
        for (std::string line; std::getline(lines, line);)
            script_list.push_back(line);
    }
    EXPECT_EQ(script_list, update::machine_file_patterns());
    EXPECT_GE(script_list.size(), 10u);

    const Files install = {
        {"HoneypotVantrel", "exe"},
        {"honeypot_config.json", "{}"},
        {"honeypot_config.json.bak", "{}"},
        {"Cert.pem", "c"},
        {"key.pem", "k"},
        {"key.pem.tmp123456", "k"},
        {"version.lock", "v"},
        {"blocked_addresses.json", "[]"},
        {"blocked_addresses.json.lock", ""},
        {"forward_cursor.json", "{}"},
        {"forward_cursor.json.tmp", "{}"},
        {"decoy_tls.pem", "d"},
        {"decoy_tls.pem.tmp42", "d"},
        {"ssh_host_ed25519_key", "s"},
        {"ssh_host_rsa_key.pub", "s"},
        {"Log HoneyPot/honeypot_events_2025-01-01.log", "{}"},
        {".update-leftovers", "x"},
        {"README.txt", "read me"},
        {"resources/cert.pem", "a release's own file"},
        {"resources/ssh_host_notes.txt", "deeper down: a release file"},
        {"key.pem.txt", "an ordinary name"},
    };
    put_files(work.path() / "install", install);
    const fs::path out = work.path() / "out";
    ASSERT_EQ(std::system((script + " --from '" + (work.path() / "install").string() + "' --out '" + out.string() +
                           "' > /dev/null")
                              .c_str()),
              0);
    const fs::path target = work.path() / "target";
    fs::create_directory(target);
    const auto installed = install_archive(read_file(out / "HoneypotVantrel_Deployment.zip"), target, "h");
    ASSERT_TRUE(installed.ok) << installed.error;
    const auto shipped = snapshot(target);
    for (const auto& [name, content] : install) {
        SCOPED_TRACE(name);
        if (name == "version.lock")
            continue; // the installer writes its own
        const auto parts = update::sanitize_zip_entry_path(name);
        EXPECT_EQ(shipped.count(name) == 1, !update::is_machine_specific(parts));
    }
    EXPECT_EQ(shipped, (Files{{"HoneypotVantrel", "exe"},
                              {"README.txt", "read me"},
                              {"key.pem.txt", "an ordinary name"},
                              {"resources", "<dir>"},
                              {"resources/cert.pem", "a release's own file"},
                              {"resources/ssh_host_notes.txt", "deeper down: a release file"},
                              {"version.lock", "h"}}));
}

// A release goes to every machine that updates: a private key among its files stops it.
TEST(MakeRelease, RefusesToPackAPrivateKey) {
    if (!MAKE_RELEASE_RUNS_HERE)
        GTEST_SKIP() << "scripts/make-release runs on the build machine, not under Wine";
    const std::string body = "MC4CAQAwBQYDK2VwBCIEIKq0mG0Yw2t1Sg5x3Xl4m0pB2p3r9a6f4Wm5zq1Yk3xN\n";
    static constexpr char binary_key[] = "openssh-key-v1\0\0\0\0\4none";
    static constexpr char header_string[] =
        "\0\0-----BEGIN OPENSSH PRIVATE KEY-----\0-----END OPENSSH PRIVATE KEY-----\0";
    struct Row {
        const char* name;
        const char* file;
        std::string content;
        bool refused;
    };
    const Row rows[] = {
        {"PKCS #8 key in resources", "resources/server.key",
         "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n", true},
        {"PKCS #1 key under another name", "dashboard.pem",
         "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n-----BEGIN RSA PRIVATE KEY-----\r\n" +
             body + "-----END RSA PRIVATE KEY-----\r\n",
         true},
        {"OpenSSH key", "resources/id_ed25519",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
         "-----END OPENSSH PRIVATE KEY-----\n",
         true},
        {"OpenSSH key's binary form", "resources/key.bin", std::string(binary_key, sizeof binary_key - 1), true},
        {"a certificate only", "resources/ca.pem",
         "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n", false},
        // A library in the executable carries the header as a string, with no key after it.
        {"the header as a string in a program", "helper.so", std::string(header_string, sizeof header_string - 1),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempAppDir work("vantrel-release-");
        put_files(work.path() / "install", {{"HoneypotVantrel", "exe"}, {row.file, row.content}});
        const fs::path out = work.path() / "out";
        const fs::path err = work.path() / "err.txt";
        const std::string command = std::string("python3 '") + VANTREL_SOURCE_DIR + "/scripts/make-release' --from '" +
                                    (work.path() / "install").string() + "' --out '" + out.string() +
                                    "' > /dev/null 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status != 0, row.refused) << read_file(err);
        EXPECT_EQ(fs::exists(out / "HoneypotVantrel_Deployment.zip"), !row.refused);
        if (row.refused) {
            EXPECT_NE(read_file(err).find(std::string("refusing to pack a private key: ") + row.file),
                      std::string::npos)
                << read_file(err);
        }
    }
}

} // namespace
} // namespace vantrel::test

// The program's files when another account can write the application directory or the
// umask is loose: a planted symbolic link is never followed (as root that would append to,
// or replace, any file on the system), the log folder and logs are not writable by others
// (a line added there is acted on: blocked at the firewall), and a settings file others can
// read is made owner-only when it is loaded.
#include "alerts/source_blocker.h"
#include "core/app_files.h"
#include "core/block_list.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "dashboard/certificate.h"
#include "dashboard/server.h"
#include "decoys/protocols/tls.h"
#include "update/version_check.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// lstat reports a link itself rather than its target, so a planted link never passes for the file
// it points at. On failure it returns 07777, a mode no check expects, so a missing file fails
// them. The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// Sets the process umask for its own lifetime and restores the previous one when destroyed. With a
// umask of 0 nothing is taken off, so a created file's mode is exactly what the program asked for:
// seeing 0644 means the program requested 0644.
class Umask {
public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }

private:
    mode_t previous;
};

// One event of the kind the log holds, with a loopback source.
EventRecord event() {
    EventRecord ev;
    ev["timestamp"] = "04-07-2025 @ 12:00:02 PM EST";
    ev["src_ip"] = "127.0.0.1";
    ev["target_port"] = 22;
    ev["payload"] = "[Empty Connection]";
    return ev;
}

// A fixed clock at 16:00 on one day, so the name of the day's log file is known in advance.
const Clock JULY_4 = [] { return std::chrono::sys_days{std::chrono::year{2025} / 7 / 4} + std::chrono::hours{16}; };

// Named after the JULY_4 clock's day, so it must match the name the event log derives from that
// clock.
fs::path day_file() { return LOG_DIR() / "honeypot_events_2025-07-04.log"; }

fs::path beside(const fs::path& file, const char* suffix) {
    fs::path p = file;
    p += suffix;
    return p;
}

// A blocker whose firewall takes every call.
SourceBlocker accepting_blocker() {
    // All five hooks succeed, so only the blocker's own file handling can fail.
    SourceBlocker::Firewall f;
    f.block = [](std::string_view, std::optional<TimePoint>, TimePoint) { return Status::success(); };
    f.unblock = [](std::string_view) { return Status::success(); };
    f.unblock_all = [] { return Status::success(); };
    f.restore = [](const std::vector<SourceBlocker::RestoreItem>&, TimePoint) { return Status::success(); };
    f.sweep = [](TimePoint) { return Status::success(); };
    return SourceBlocker(system_clock(), f);
}

// The decoys' key is made anew as a regular file of our own, owner-only whatever the umask,
// and read back as the same pair.
void expect_private_decoy_pem() {
    // With a umask of 0, the owner-only mode checked below must be set by the program itself.
    Umask open_to_all(0);
    const fs::path file = APP_DIR() / "decoy_tls.pem";
    const std::string pem = decoys::load_or_make_decoy_certificate(file);
    ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos);
    // Where a link was planted at this name, this shows it was replaced by a file rather than
    // written through.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << mode_of(file);
    EXPECT_EQ(test::read_file(file), pem);
    // Not even a dangling temporary link may be left behind; symlink_status does not follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(APP_DIR() / "decoy_tls.pem.tmp")));
    EXPECT_EQ(decoys::load_or_make_decoy_certificate(file), pem) << "kept across restarts";
}

TEST(LooseUmask, LogFolderAndLogsAreWritableByTheOwnerOnly) {
    // Even with nothing masked, the folder and the log come out without write access for group and
    // others.
    Umask open_to_all(0);
    test::TempAppDir app;
    ASSERT_TRUE(append_events({event()}, JULY_4).ok);
    EXPECT_EQ(mode_of(LOG_DIR()), 0755u) << std::oct << mode_of(LOG_DIR());
    EXPECT_EQ(mode_of(day_file()), 0644u) << std::oct << mode_of(day_file());
}

// Interactive decoys write the logins their peers tried: the log folder and files are then
// closed to other accounts, and a folder an earlier run left open is closed too.
TEST(LooseUmask, LogsHoldingCredentialsAreClosedToOthers) {
    Umask open_to_all(0);
    test::TempAppDir app;
    const Clock july_3 = [] { return JULY_4() - std::chrono::hours{24}; };
    // This first write makes the folder with the open 0755 mode, as a run without credential
    // logging would.
    ASSERT_TRUE(append_events({event()}, july_3).ok); // an earlier run, banner decoys only
    // Turns credential logging on for the rest of the test. The destructor turns it off again even
    // when an assertion returns early, so other tests see the default.
    struct Holding {
        Holding() { set_logs_hold_credentials(true); }
        ~Holding() { set_logs_hold_credentials(false); }
    } holding;
    ASSERT_TRUE(append_events({event()}, JULY_4).ok);
    // The folder the earlier write left open is now closed to others, and the new day's file is
    // created closed as well.
    EXPECT_EQ(mode_of(LOG_DIR()), 0750u) << std::oct << mode_of(LOG_DIR());
    EXPECT_EQ(mode_of(day_file()), 0640u) << std::oct << mode_of(day_file());
}

TEST(LooseSettings, ReadableByOthersIsMadeOwnerOnlyAtLoadWithOneLine) {
    test::TempAppDir app;
    test::write_file(CONFIG_FILE(), R"({"web_pass": "s3cret"})");
    // Each mode gives group or others some access: 0644 lets others read, 0660 lets the group read
    // and write, 0606 lets others read and write, and 0602 lets others write only.
    for (const unsigned loose : {0644u, 0660u, 0606u, 0602u}) {
        SCOPED_TRACE(loose);
        fs::permissions(CONFIG_FILE(), fs::perms(loose));
        // Both loads are captured together. The first finds the loose mode, tightens it and warns;
        // the second finds 0600 and stays silent, so exactly one line is expected.
        testing::internal::CaptureStderr();
        const Settings first = load_config();
        const Settings second = load_config();
        const std::string err = testing::internal::GetCapturedStderr();
        // Tightening the mode does not stop the first load from reading the value.
        EXPECT_EQ(setting_text(first, "web_pass"), "s3cret");
        EXPECT_EQ(setting_text(second, "web_pass"), "s3cret");
        EXPECT_EQ(mode_of(CONFIG_FILE()), 0600u) << std::oct << mode_of(CONFIG_FILE());
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("honeypot_config.json"), std::string::npos) << err;
        // The warning names the file but never the password it holds.
        EXPECT_EQ(err.find("s3cret"), std::string::npos);
    }
}

// Each row plants links in the application directory, runs one operation of the program
// and checks that the files outside were neither written nor replaced, and that nothing
// was made there through a link to a missing file.
TEST(PlantedLinks, AreNeverFollowed) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& outside)> plant;
        std::function<void()> act;
    };
    const Row rows[] = {
        {"the day's log file",
         [](const fs::path& outside) {
             fs::create_directory(LOG_DIR());
             fs::create_symlink(outside / "victim", day_file());
         },
         [] { EXPECT_FALSE(append_events({event()}, JULY_4).ok); }},
        {"the log folder",
         [](const fs::path& outside) { fs::create_directory_symlink(outside, LOG_DIR()); },
         [] { EXPECT_FALSE(append_events({event()}, JULY_4).ok); }},
        {"the settings' temporary file",
         [](const fs::path& outside) { fs::create_symlink(outside / "victim", APP_DIR() / "honeypot_config.json.tmp"); },
         [] {
             Settings s = default_config();
             s["web_user"] = "op";
             // The save succeeds and reads back, so the link was set aside instead of being
             // written through.
             EXPECT_TRUE(save_config(s));
             EXPECT_EQ(setting_text(load_config(), "web_user"), "op");
         }},
        {"the settings' backup",
         [](const fs::path& outside) {
             // Unparsable settings, which the save keeps as a backup.
             test::write_file(CONFIG_FILE(), "not json");
             fs::create_symlink(outside / "victim", APP_DIR() / "honeypot_config.json.bak");
         },
         [] {
             EXPECT_TRUE(save_config(default_config()));
             // read_file follows links, so a link still in place would have shown the victim's
             // text here instead of the old settings.
             EXPECT_EQ(test::read_file(APP_DIR() / "honeypot_config.json.bak"), "not json");
         }},
        {"the settings file itself is not read through a link",
         [](const fs::path& outside) {
             // The settings file is a link to planted settings; loading must not take the password
             // from them.
             test::write_file(outside / "other.json", R"({"web_pass": "planted"})");
             fs::create_symlink(outside / "other.json", CONFIG_FILE());
         },
         [] { EXPECT_EQ(setting_text(load_config(), "web_pass"), std::nullopt); }},
        {"the certificate pair",
         [](const fs::path& outside) {
             {
                 test::TempAppDir elsewhere;
                 // A real pair is made in a separate temporary directory and copied outside, so
                 // the links lead to valid files; the server must still refuse to open.
                 generate_local_ssl_certificate();
                 fs::copy_file(CERT_FILE(), outside / "cert.pem");
                 fs::copy_file(KEY_FILE(), outside / "key.pem");
             }
             fs::create_symlink(outside / "cert.pem", CERT_FILE());
             fs::create_symlink(outside / "key.pem", KEY_FILE());
         },
         [] {
             DashboardServerOptions options;
             options.bind_address = "127.0.0.1";
             DashboardServer server(options);
             EXPECT_FALSE(server.open(0));
         }},
        {"the block list's temporary file",
         [](const fs::path& outside) { fs::create_symlink(outside / "victim", beside(BLOCK_LIST_FILE(), ".tmp")); },
         [] {
             // The write succeeds despite the planted temporary link, and the list reads back with
             // its one entry.
             ASSERT_TRUE(write_block_list(BLOCK_LIST_FILE(), {{"203.0.113.9", {}, std::nullopt, "r", "22"}}));
             const auto read = read_block_list(BLOCK_LIST_FILE());
             ASSERT_TRUE(read);
             ASSERT_EQ(read.value->entries.size(), 1u);
             EXPECT_EQ(read.value->entries[0].address, "203.0.113.9");
         }},
        {"the block list's lock, pointing at a missing file",
         [](const fs::path& outside) { fs::create_symlink(outside / "made", beside(BLOCK_LIST_FILE(), ".lock")); },
         [] {
             SourceBlocker blocker = accepting_blocker();
             // The lock's link leads nowhere. Blocking still succeeds and the block is listed,
             // while no file may appear at the link's target.
             EXPECT_EQ(blocker.block("203.0.113.9", "r", "22").outcome, SourceBlocker::Outcome::blocked);
             EXPECT_EQ(blocker.list().value->size(), 1u) << "the block is still kept";
         }},
        {"the block list itself is not read through a link",
         [](const fs::path& outside) {
             test::write_file(outside / "list.json", block_list_text({{"198.51.100.1", {}, std::nullopt, "r", "22"}}));
             fs::create_symlink(outside / "list.json", BLOCK_LIST_FILE());
         },
         [] {
             const auto read = read_block_list(BLOCK_LIST_FILE());
             // A list reached through a link is refused, with an error that says why.
             EXPECT_FALSE(read.ok());
             EXPECT_NE(read.error.find("symbolic link"), std::string::npos) << read.error;
         }},
        {"the decoys' TLS key and certificate",
         [](const fs::path& outside) { fs::create_symlink(outside / "victim", APP_DIR() / "decoy_tls.pem"); },
         [] { expect_private_decoy_pem(); }},
        {"the decoys' TLS key's temporary file, pointing at a missing file",
         [](const fs::path& outside) { fs::create_symlink(outside / "made", APP_DIR() / "decoy_tls.pem.tmp"); },
         [] { expect_private_decoy_pem(); }},
        {"version.lock",
         [](const fs::path& outside) { fs::create_symlink(outside / "victim", VERSION_LOCK_FILE()); },
         [] {
             // The write succeeds, and reading the file by its name gives the new text, not the
             // victim's.
             EXPECT_TRUE(update::write_version_lock("abc123"));
             EXPECT_EQ(test::read_file(VERSION_LOCK_FILE()), "abc123");
         }},
    };
    // Each row gets a fresh outside directory with a victim file and a fresh application
    // directory, so one row's links cannot reach another row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempAppDir outside_dir("vantrel-outside-");
        const fs::path outside = outside_dir.path();
        test::write_file(outside / "victim", "untouched\n");
        test::TempAppDir app;
        row.plant(outside);
        row.act();
        // Checks shared by all rows: the victim is unchanged, no day log was made outside through
        // a folder link, and no file appeared through a link to a missing target.
        EXPECT_EQ(test::read_file(outside / "victim"), "untouched\n");
        EXPECT_FALSE(fs::exists(outside / "honeypot_events_2025-07-04.log"));
        EXPECT_FALSE(fs::exists(outside / "made"));
    }
}

} // namespace
} // namespace vantrel

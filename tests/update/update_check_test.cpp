// The check thread against a loopback HTTPS server with the suite's own CA.
#include "update/update_checker.h"

#include "core/app_files.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"
#include "update_test_support.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;

const std::string H = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string OTHER = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

std::string page_with(const std::string& marker) {
    return "<!DOCTYPE html><html><body><h1>Honeypot Vantrel</h1>" + marker + "</body></html>";
}
std::string marker(const std::string& hash) {
    return "<strong id=\"shaCode\">" + hash + "</strong>";
}

struct CheckOutcome {
    int available = 0;
    QString hash;
    int no_update = 0;
};

CheckOutcome run_check(bool manual) {
    UpdateCheckerThread thread(manual);
    QSignalSpy available(&thread, &UpdateCheckerThread::update_available);
    QSignalSpy none(&thread, &UpdateCheckerThread::no_update);
    thread.start();
    EXPECT_TRUE(thread.wait(30000));
    CheckOutcome out;
    out.available = static_cast<int>(available.count());
    if (out.available > 0)
        out.hash = available.first().first().toString();
    out.no_update = static_cast<int>(none.count());
    return out;
}

std::optional<std::string> lock_content() {
    std::error_code ec;
    if (!fs::is_regular_file(VERSION_LOCK_FILE(), ec))
        return std::nullopt;
    return read_file(VERSION_LOCK_FILE());
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LoopbackHttpServer>(
            [this](const RecordedRequest& request) {
                auto it = routes.find(request.target);
                return it == routes.end() ? ScriptedReply{404, {}, {}, "not found"} : it->second;
            },
            &trusted_certificates());
        point_updates_at(server->base_url() + "/release/");
    }

    TempAppDir app;
    std::map<std::string, ScriptedReply> routes; // set before a check starts
    std::unique_ptr<LoopbackHttpServer> server;
};

TEST_F(UpdateCheck, OutcomesForAutomaticAndManualChecks) {
    enum class Lock { absent, text, unreadable };
    struct Row {
        const char* name;
        std::map<std::string, ScriptedReply> routes;
        Lock lock;
        std::string lock_text;
        std::optional<std::string> offered;    // the hash sent with update_available
        std::optional<std::string> lock_after; // nullopt: no regular file
    };
    auto page = [](const std::string& body) { return ScriptedReply{200, {}, {}, body}; };
    const std::string index = "/release/index.html";
    const Row rows[] = {
        {"first start records the hash", {{index, page(page_with(marker(H)))}}, Lock::absent, "", std::nullopt, H},
        {"empty lock counts as first start",
         {{index, page(page_with(marker(H)))}},
         Lock::text,
         " \r\n",
         std::nullopt,
         H},
        {"equal hash", {{index, page(page_with(marker(H)))}}, Lock::text, H, std::nullopt, H},
        {"equal hash with a line end",
         {{index, page(page_with(marker(H)))}},
         Lock::text,
         H + "\r\n",
         std::nullopt,
         H + "\r\n"},
        {"different hash", {{index, page(page_with(marker(H)))}}, Lock::text, OTHER, H, OTHER},
        {"installed hash in upper case differs",
         {{index, page(page_with(marker(H)))}},
         Lock::text,
         "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
         H,
         "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
        {"announced hash in upper case is no marker",
         {{index, page(page_with("<strong id=\"shaCode\">9F86D081884C7D659A2FEAA0C55AD015</strong>"))}},
         Lock::text,
         OTHER,
         std::nullopt,
         OTHER},
        {"tag with a further attribute is no marker",
         {{index, page(page_with("<strong id=\"shaCode\" class=\"sha\">" + H + "</strong>"))}},
         Lock::absent,
         "",
         std::nullopt,
         std::nullopt},
        {"two markers: the first counts",
         {{index, page(page_with(marker(H) + marker(OTHER)))}},
         Lock::text,
         "aaaa",
         H,
         "aaaa"},
        {"404", {{index, ScriptedReply{404, {}, {}, page_with(marker(H))}}}, Lock::text, OTHER, std::nullopt, OTHER},
        {"500",
         {{index, ScriptedReply{500, {}, {}, page_with(marker(H))}}},
         Lock::absent,
         "",
         std::nullopt,
         std::nullopt},
        {"page not UTF-8",
         {{index, page(page_with(marker(H)) + "\xff\xfe")}},
         Lock::absent,
         "",
         std::nullopt,
         std::nullopt},
        {"redirect followed",
         {{index, ScriptedReply::redirect("/moved/index.html")}, {"/moved/index.html", page(page_with(marker(H)))}},
         Lock::text,
         OTHER,
         H,
         OTHER},
        {"version.lock unreadable",
         {{index, page(page_with(marker(H)))}},
         Lock::unreadable,
         "",
         std::nullopt,
         std::nullopt},
    };

    for (const auto& row : rows) {
        for (bool manual : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (manual ? " (manual)" : " (automatic)"));
            routes = row.routes;
            std::error_code ec;
            fs::remove_all(VERSION_LOCK_FILE(), ec);
            if (row.lock == Lock::text)
                write_file(VERSION_LOCK_FILE(), row.lock_text);
            if (row.lock == Lock::unreadable)
                fs::create_directory(VERSION_LOCK_FILE());

            auto outcome = run_check(manual);
            if (row.offered) {
                EXPECT_EQ(outcome.available, 1);
                EXPECT_EQ(outcome.hash.toStdString(), *row.offered);
                EXPECT_EQ(outcome.no_update, 0);
            } else {
                EXPECT_EQ(outcome.available, 0);
                EXPECT_EQ(outcome.no_update, manual ? 1 : 0);
            }
            EXPECT_EQ(lock_content(), row.lock_after);
        }
    }
}

TEST_F(UpdateCheck, AsksForTheVersionPageAsTheUpdater) {
    routes = {{"/release/index.html", ScriptedReply{200, {}, {}, page_with(marker(H))}}};
    run_check(true);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/release/index.html");
    EXPECT_EQ(requests[0].header("User-Agent"), "HoneypotVantrel-Updater");
    // The recorded hash is the bare digits: no line end.
    EXPECT_EQ(read_file(VERSION_LOCK_FILE()), H);
}

TEST_F(UpdateCheck, NoServerAndUntrustedServerOfferNothing) {
    auto stopped = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Handler{}, &trusted_certificates());
    const std::string closed_url = stopped->base_url();
    stopped->stop();

    auto other_dir = app.path().parent_path() / (app.path().filename().string() + "-other-ca");
    fs::create_directories(other_dir);
    auto other_certs = make_test_certificates(other_dir);
    LoopbackHttpServer untrusted(
        [](const RecordedRequest&) {
            return ScriptedReply{200, {}, {}, page_with(marker(H))};
        },
        &other_certs);

    for (const auto& url : {closed_url, untrusted.base_url()}) {
        SCOPED_TRACE(url);
        point_updates_at(url);
        write_file(VERSION_LOCK_FILE(), OTHER);
        auto automatic = run_check(false);
        EXPECT_EQ(automatic.available, 0);
        EXPECT_EQ(automatic.no_update, 0);
        auto manual = run_check(true);
        EXPECT_EQ(manual.available, 0);
        EXPECT_EQ(manual.no_update, 1);
        EXPECT_EQ(read_file(VERSION_LOCK_FILE()), OTHER);
    }
    EXPECT_EQ(untrusted.request_count(), 0u); // the handshake failed before any request
    fs::remove_all(other_dir);
}

} // namespace
} // namespace vantrel::test

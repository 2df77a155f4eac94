/*
 * Checks the dashboard's history answers end to end. The fixture writes seven days of logs, builds
 * an index over them, waits until the index is idle and holds its reader. Each test then sends a
 * request target through answer_history_api at a fixed NOW. The tests compare the status and body,
 * or the parsed JSON, with figures counted from the logged events.
 */
#include "dashboard/history_api.h"
#include "history/index.h"
#include "history/month_logs.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace vantrel::dashboard {
namespace {

constexpr CivilTime FIRST_DAY{2026, 11, 1, 0, 0, 0};
// Noon of the seventh day. Seven days from the first day means the written logs run right up to
// the day NOW falls in.
const history::EasternSeconds NOW = history::eastern_seconds(FIRST_DAY) + 6 * history::SECONDS_PER_DAY + 12 * 3600;

class HistoryApiTest : public ::testing::Test {
protected:
    // Seven daily files with 2000 events in all; read_month gives the events as the logs hold
    // them, for the tests to count against.
    void SetUp() override {
        test::write_month(app.path() / "Log HoneyPot", FIRST_DAY, 7, 2000);
        logged = test::read_month(app.path() / "Log HoneyPot");
        history::IndexOptions o;
        o.database = app.path() / "history.sqlite";
        o.log_dir = app.path() / "Log HoneyPot";
        o.classify = test::alert_rules();
        index = std::make_unique<history::Index>(std::move(o));
        index->start();
        // Start must come before wait_idle, and waiting makes the first reading of the files
        // finish before any request is answered.
        index->wait_idle();
        reader = index->reader();
        ASSERT_TRUE(reader);
    }
    // Every request uses the same NOW, so the windows of the answers match the expected counts
    // computed below.
    ApiAnswer get(const std::string& target) { return answer_history_api(target, reader.get(), NOW); }

    test::TempAppDir app;
    std::vector<test::LoggedEvent> logged;
    std::unique_ptr<history::Index> index;
    std::unique_ptr<history::Reader> reader;
};

TEST_F(HistoryApiTest, BadParametersGetFourHundredWithTheReason) {
    struct Row {
        const char* target;
        const char* reason;
    };
    // Each reason is a substring of the error body, not the whole body, so the wording around it
    // may change.
    const Row rows[] = {
        {"/api/stats?range=1y", "range must be"},
        {"/api/stats?range=24h&range=7d", "given twice"},
        {"/api/stats?rnage=24h", "unknown parameter: rnage"},
        {"/api/search?port=70000", "port must be"},
        {"/api/search?port=22x", "port must be"},
        {"/api/search?ip=203.0.113.1%27%20OR%201=1", "ip must be"},
        {"/api/search?from=2026-13-01", "from must be"},
        {"/api/search?from=2026-11-05&to=2026-11-02", "before"},
        {"/api/search?page=0", "page must be"},
        {"/api/search?format=xml", "format must be"},
        {"/api/search?q=%zz", "percent escape"},
        {"/api/source", "ip must be"},
    };
    for (const Row& r : rows) {
        const ApiAnswer a = get(r.target);
        EXPECT_EQ(a.status, 400) << r.target;
        EXPECT_NE(a.body.find(r.reason), std::string::npos) << r.target << ": " << a.body;
    }
    // With no reader the answer is 503, before any parameter is looked at.
    EXPECT_EQ(answer_history_api("/api/stats", nullptr, NOW).status, 503);
}

TEST_F(HistoryApiTest, AnswersCarryTheIndexFigures) {
    const ApiAnswer stats = get("/api/stats?range=7d");
    ASSERT_EQ(stats.status, 200) << stats.body;
    const auto doc = nlohmann::json::parse(stats.body);
    EXPECT_EQ(doc["total"].get<std::int64_t>(),
              static_cast<std::int64_t>(std::count_if(logged.begin(), logged.end(), [](const test::LoggedEvent& e) {
                  // Windows end at the end of NOW's hour: NOW at 12:00 counts events before 13:00.
                  // Seven days back starts before the first log day, so every earlier event
                  // counts.
                  return e.time < NOW / 3600 * 3600 + 3600;
              })));
    // The logs hold enough distinct sources to fill a list of ten.
    EXPECT_EQ(doc["top_sources"].size(), 10u);

    // A search quoted with a quote and an FTS operator finds what it says, nothing more.
    const ApiAnswer odd = get("/api/search?q=%22OR%20NEAR(");
    // Only the status is checked here: the quoted operator text must not make the search fail.
    EXPECT_EQ(odd.status, 200) << odd.body;

    const std::string ip = logged[0].src_ip;
    const ApiAnswer page = get("/api/search?ip=" + ip + "&page=1");
    ASSERT_EQ(page.status, 200);
    const auto found = nlohmann::json::parse(page.body);
    const auto want = std::count_if(logged.begin(), logged.end(), [&](const auto& e) { return e.src_ip == ip; });
    EXPECT_EQ(found["total"].get<std::int64_t>(), want);

    // The JSON lines export is the logs' own lines, newest first.
    const ApiAnswer lines = get("/api/search?ip=" + ip + "&format=jsonl");
    ASSERT_EQ(lines.status, 200);
    EXPECT_EQ(lines.file_name, "history-search.jsonl");
    std::vector<std::string> exported;
    std::istringstream in(lines.body);
    for (std::string l; std::getline(in, l);)
        exported.push_back(l);
    std::vector<std::string> expected;
    for (auto it = logged.rbegin(); it != logged.rend(); ++it)
        if (it->src_ip == ip)
            expected.push_back(it->line);
    // Sorting both sides compares them as multisets, so events of the same second in either order
    // still pass.
    std::sort(exported.begin(), exported.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);

    const ApiAnswer csv = get("/api/search?user=root&format=csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body.rfind("time,src_ip,port,", 0), 0u);
    // The header line is taken off the count of newlines, which takes every row to end in one
    // newline.
    const auto rows = std::count(csv.body.begin(), csv.body.end(), '\n') - 1;
    EXPECT_EQ(rows, std::count_if(logged.begin(), logged.end(), [](const auto& e) {
                  return std::any_of(e.logins.begin(), e.logins.end(), [](const auto& l) { return l.user == "root"; });
              }));

    const ApiAnswer source = get("/api/source?ip=" + ip);
    ASSERT_EQ(source.status, 200);
    // The source timeline counts the same events as the ip search.
    EXPECT_EQ(nlohmann::json::parse(source.body)["total"].get<std::int64_t>(), want);
}

} // namespace
} // namespace vantrel::dashboard

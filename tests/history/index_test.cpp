/*
 * Checks the history index against one month of logs counted by hand. The logs are written and
 * read once for the suite, and each test copies them into its own app folder and opens a fresh
 * Index over them. expected_stats rebuilds every figure of Stats from the logged events.
 * expected_matches and all_pages give the expected and actual searches as (file, offset) lists in
 * newest-first order. The tests cover stats windows, searches, timelines, rebuilding a damaged or
 * lost index, retention, fed lines, files cut short, an unwritable index, and the parsing of
 * timestamps and rows.
 */
#include "history/index.h"
#include "history/month_logs.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vantrel::history {
namespace {

namespace fs = std::filesystem;
using test::LoggedEvent;

constexpr CivilTime FIRST_DAY{2026, 11, 1, 0, 0, 0};
constexpr int DAYS = 30;
// Twenty thousand events over thirty days is well past COUNT_LIMIT plus three pages, which the
// search test asserts before it goes past the limit.
constexpr std::size_t EVENTS = 20'000;
// Half past eleven in the evening of the last day.
const EasternSeconds NOW = eastern_seconds(FIRST_DAY) + (DAYS - 1) * SECONDS_PER_DAY + 23 * 3600 + 1800;

// A key as the index keeps it beside the payload: its letter and its bytes in hex.
std::string key_text(char kind, const std::string& value) {
    // Each byte becomes two lowercase hex digits after the letter: key_text('s', "1.2") gives
    // "s312e32".
    std::string out(1, kind);
    for (const unsigned char c : value) {
        static const char HEX[] = "0123456789abcdef";
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

std::vector<Count> top_of(const std::map<std::string, std::int64_t>& counts) {
    std::vector<Count> all;
    for (const auto& [k, n] : counts)
        all.push_back({k, n});
    // The map gives its keys in ascending order and the stable sort keeps that order among equal
    // counts. So ties stay in key order before the list is cut to TOP_LIMIT.
    std::stable_sort(all.begin(), all.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
    if (all.size() > TOP_LIMIT)
        all.resize(TOP_LIMIT);
    return all;
}

// The figures of Stats made by reading the logs.
Stats expected_stats(const std::vector<LoggedEvent>& events, int hours, EasternSeconds now = NOW) {
    Stats st;
    // The window comes from the same window_of the index uses, so its from and to must match
    // exactly.
    const Window w = window_of(now, hours);
    st.from = w.from;
    st.to = w.to;
    std::map<std::pair<EasternSeconds, std::string>, std::int64_t> per_hour;
    std::map<std::string, SourceSummary> sources;
    std::map<std::string, std::int64_t> users, passwords, threats;
    std::map<std::pair<std::string, std::string>, std::int64_t> pairs;
    std::map<std::int64_t, std::int64_t> ports;
    std::map<std::string, EasternSeconds> first_ever;
    for (const LoggedEvent& e : events) {
        // The first-ever time of a source is taken over every event, even ones outside the window.
        // It decides whether the source counts as new.
        auto [it, added] = first_ever.emplace(e.src_ip, e.time);
        if (!added)
            it->second = std::min(it->second, e.time);
        // The window is half open: an event at w.to belongs to the next window.
        if (e.time < w.from || e.time >= w.to)
            continue;
        ++st.total;
        // Keys are the hour start and the severity, so per_hour comes out sorted by hour and then
        // by severity.
        ++per_hour[{e.time / 3600 * 3600, e.severity}];
        auto& s = sources[e.src_ip];
        // A zero count marks a source met for the first time in the window.
        if (s.count == 0) {
            s.src_ip = e.src_ip;
            s.first_seen = e.time;
        }
        ++s.count;
        s.first_seen = std::min(s.first_seen, e.time);
        s.last_seen = std::max(s.last_seen, e.time);
        ++ports[e.port];
        ++threats[e.threat_type];
        for (const Login& l : e.logins) {
            ++users[l.user];
            ++passwords[l.password];
            ++pairs[{l.user, l.password}];
        }
    }
    // The top sources and pairs lists below sort and cut inline like top_of. Ports stay keyed by
    // number, so ports with equal counts keep numeric order, not text order.
    for (const auto& [k, n] : per_hour)
        st.per_hour.push_back({k.first, k.second, n});
    std::vector<SourceSummary> all_sources;
    for (const auto& [k, s] : sources)
        all_sources.push_back(s);
    std::stable_sort(all_sources.begin(), all_sources.end(),
                     [](const SourceSummary& a, const SourceSummary& b) { return a.count > b.count; });
    all_sources.resize(std::min(all_sources.size(), TOP_LIMIT));
    st.top_sources = all_sources;
    st.top_users = top_of(users);
    st.top_passwords = top_of(passwords);
    std::vector<Count> pair_counts;
    for (const auto& [k, n] : pairs)
        pair_counts.push_back({k.first + " / " + k.second, n});
    std::stable_sort(pair_counts.begin(), pair_counts.end(),
                     [](const Count& a, const Count& b) { return a.count > b.count; });
    pair_counts.resize(std::min(pair_counts.size(), TOP_LIMIT));
    st.top_pairs = pair_counts;
    std::vector<Count> port_counts;
    for (const auto& [p, n] : ports)
        port_counts.push_back({std::to_string(p), n});
    std::stable_sort(port_counts.begin(), port_counts.end(),
                     [](const Count& a, const Count& b) { return a.count > b.count; });
    port_counts.resize(std::min(port_counts.size(), TOP_LIMIT));
    st.top_ports = port_counts;
    st.top_threat_types = top_of(threats);
    std::map<EasternSeconds, std::int64_t> new_per_day;
    // A source is new on the day of its first event ever, and only if that event falls in the
    // window. The day is its time rounded down: a first event at day start plus 5h counts at day
    // start.
    for (const auto& [src, first] : first_ever)
        if (first >= w.from && first < w.to)
            ++new_per_day[first / SECONDS_PER_DAY * SECONDS_PER_DAY];
    for (const auto& [d, n] : new_per_day)
        st.new_sources.push_back({d, n});
    return st;
}

// Key and count of each entry in order, so two lists compare equal only with the same keys, counts
// and order.
std::string describe(const std::vector<Count>& v) {
    std::ostringstream out;
    for (const auto& c : v)
        out << c.key << "=" << c.count << " ";
    return out.str();
}

void expect_same_stats(const Stats& got, const Stats& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.total, want.total);
    // A failed ASSERT returns from this helper only, and the calling test goes on to its next
    // case.
    ASSERT_EQ(got.per_hour.size(), want.per_hour.size());
    for (std::size_t i = 0; i < got.per_hour.size(); ++i) {
        EXPECT_EQ(got.per_hour[i].hour, want.per_hour[i].hour);
        EXPECT_EQ(got.per_hour[i].severity, want.per_hour[i].severity);
        EXPECT_EQ(got.per_hour[i].count, want.per_hour[i].count);
    }
    ASSERT_EQ(got.top_sources.size(), want.top_sources.size());
    for (std::size_t i = 0; i < got.top_sources.size(); ++i) {
        EXPECT_EQ(got.top_sources[i].src_ip, want.top_sources[i].src_ip);
        EXPECT_EQ(got.top_sources[i].count, want.top_sources[i].count);
        EXPECT_EQ(got.top_sources[i].first_seen, want.top_sources[i].first_seen);
        EXPECT_EQ(got.top_sources[i].last_seen, want.top_sources[i].last_seen);
    }
    const auto same = [](const std::vector<Count>& a, const std::vector<Count>& b) {
        return describe(a) == describe(b);
    };
    EXPECT_PRED2(same, got.top_users, want.top_users) << describe(got.top_users) << "\n" << describe(want.top_users);
    EXPECT_PRED2(same, got.top_passwords, want.top_passwords);
    EXPECT_PRED2(same, got.top_pairs, want.top_pairs);
    EXPECT_PRED2(same, got.top_ports, want.top_ports);
    EXPECT_PRED2(same, got.top_threat_types, want.top_threat_types);
    ASSERT_EQ(got.new_sources.size(), want.new_sources.size());
    for (std::size_t i = 0; i < got.new_sources.size(); ++i) {
        EXPECT_EQ(got.new_sources[i].day, want.new_sources[i].day);
        EXPECT_EQ(got.new_sources[i].count, want.new_sources[i].count);
    }
}

// One month of logs, read once by hand for the whole suite; each test builds its own index.
class HistoryIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Named by process id and cleared first, so a folder left by an earlier run with the same
        // id cannot add files.
        month_dir = new fs::path(fs::temp_directory_path() / ("vantrel-month-" + std::to_string(::getpid())));
        fs::remove_all(*month_dir);
        test::write_month(*month_dir, FIRST_DAY, DAYS, EVENTS);
        // Held by pointer and freed in TearDownTestSuite, so the month is read once for all tests.
        logged = new std::vector<LoggedEvent>(test::read_month(*month_dir));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*month_dir);
        delete month_dir;
        delete logged;
    }

    // Each test gets its own copy, so tests that delete or cut files leave the shared month
    // untouched.
    void SetUp() override { fs::copy(*month_dir, log_dir()); }

    fs::path log_dir() const { return app.path() / "Log HoneyPot"; }
    fs::path database() const { return app.path() / "history.sqlite"; }

    std::unique_ptr<Index> open_index() {
        IndexOptions o;
        o.database = database();
        o.log_dir = log_dir();
        o.classify = test::alert_rules();
        auto index = std::make_unique<Index>(std::move(o));
        index->start();
        // Waiting for idle means the initial reading of every file is done before the caller
        // queries.
        index->wait_idle();
        return index;
    }

    // (file, offset) of every match, newest first, over all pages.
    std::vector<std::pair<std::string, std::int64_t>> all_pages(Reader& reader, SearchQuery q) {
        std::vector<std::pair<std::string, std::int64_t>> found;
        // The query is a copy, so setting pages here leaves the caller's query alone. The loop
        // stops at the first empty page or error.
        for (q.page = 1;; ++q.page) {
            auto page = reader.search(q);
            EXPECT_TRUE(page.ok()) << page.error;
            if (!page.ok() || page.value->events.empty())
                break;
            for (const auto& f : page.value->events)
                found.emplace_back(f.row.file, f.row.offset);
        }
        return found;
    }

    static std::vector<std::pair<std::string, std::int64_t>>
    expected_matches(const std::function<bool(const LoggedEvent&)>& match) {
        std::vector<const LoggedEvent*> hits;
        for (const auto& e : *logged)
            if (match(e))
                hits.push_back(&e);
        // Newest first; events of one second in file order, the later line first.
        std::stable_sort(hits.begin(), hits.end(), [](const LoggedEvent* a, const LoggedEvent* b) {
            // Ties in time go to the larger (file, offset) pair first, the later line of the same
            // file.
            return a->time != b->time ? a->time > b->time : std::tie(a->file, a->offset) > std::tie(b->file, b->offset);
        });
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto* e : hits)
            out.emplace_back(e->file, e->offset);
        return out;
    }

    static inline fs::path* month_dir = nullptr;
    static inline std::vector<LoggedEvent>* logged = nullptr;
    test::TempAppDir app;
};

TEST_F(HistoryIndexTest, StatsOfEveryRangeEqualCountsReadFromTheLogs) {
    auto index = open_index();
    auto reader = index->reader();
    ASSERT_TRUE(reader);
    // Windows ending late in a day are whole days; one ending mid-afternoon starts and
    // ends inside days, and one ending early reaches past the first file.
    const EasternSeconds afternoon = eastern_seconds(FIRST_DAY) + 17 * SECONDS_PER_DAY + 14 * 3600 + 59 * 60;
    // Two hours into the fourth day, so the 7-day and 30-day windows start before the first log
    // file.
    const EasternSeconds early = eastern_seconds(FIRST_DAY) + 3 * SECONDS_PER_DAY + 2 * 3600;
    for (const EasternSeconds now : {NOW, afternoon, early}) {
        for (const int hours : {24, 7 * 24, 30 * 24}) {
            auto got = reader->stats(now, hours);
            ASSERT_TRUE(got.ok()) << got.error;
            expect_same_stats(*got.value, expected_stats(*logged, hours, now),
                              eastern_text(now) + " " + std::to_string(hours) + "h");
        }
    }
    // The whole month is in the 30-day window: every event of the logs, none of the bad lines.
    EXPECT_EQ(reader->stats(NOW, 30 * 24).value->total, static_cast<std::int64_t>(logged->size()));
}

TEST_F(HistoryIndexTest, SearchByEachKeyGivesExactlyTheMatchingLines) {
    auto index = open_index();
    auto reader = index->reader();
    ASSERT_TRUE(reader);
    // An event a third of the way in gives an address and port that surely occur.
    const LoggedEvent& sample = (*logged)[logged->size() / 3];
    // From 05:00 of day eleven to 05:00 of day fourteen, hours that cut into days.
    const EasternSeconds from = eastern_seconds(FIRST_DAY) + 10 * SECONDS_PER_DAY + 5 * 3600;
    const EasternSeconds to = from + 3 * SECONDS_PER_DAY;
    struct Case {
        const char* name;
        SearchQuery query;
        std::function<bool(const LoggedEvent&)> match;
    };
    // Whole tokens split on whitespace only: "wget" matches "wget" but not "wget;".
    const auto has_word = [](const std::string& payload, const std::string& word) {
        std::istringstream in(payload);
        std::string w;
        while (in >> w)
            if (w == word)
                return true;
        return false;
    };
    const auto tried = [](const LoggedEvent& e, const std::string& user) {
        return std::any_of(e.logins.begin(), e.logins.end(), [&](const Login& l) { return l.user == user; });
    };
    // Queries use designated initializers, so any SearchQuery field not named keeps its default
    // and does not filter.
    const std::vector<Case> cases = {
        {"ip", {.ip = sample.src_ip}, [&](const LoggedEvent& e) { return e.src_ip == sample.src_ip; }},
        {"port", {.port = 3389}, [](const LoggedEvent& e) { return e.port == 3389; }},
        {"user",
         {.user = "oracle"},
         [](const LoggedEvent& e) {
             return std::any_of(e.logins.begin(), e.logins.end(), [](const Login& l) { return l.user == "oracle"; });
         }},
        {"word", {.text = "xmrig"}, [&](const LoggedEvent& e) { return has_word(e.payload, "xmrig"); }},
        {"two words",
         {.text = "busybox  wget"},
         [&](const LoggedEvent& e) { return has_word(e.payload, "busybox") && has_word(e.payload, "wget"); }},
        {"from and to", {.from = from, .to = to}, [&](const LoggedEvent& e) { return e.time >= from && e.time < to; }},
        {"port within days",
         {.port = 22, .from = from, .to = to},
         [&](const LoggedEvent& e) { return e.port == 22 && e.time >= from && e.time < to; }},
        {"quote in words", {.text = "\"xmrig OR *"}, [](const LoggedEvent&) { return false; }},
        {"ip and user",
         {.ip = sample.src_ip, .user = "root"},
         [&](const LoggedEvent& e) { return e.src_ip == sample.src_ip && tried(e, "root"); }},
        {"port and word",
         {.port = 22, .text = "wget"},
         [&](const LoggedEvent& e) { return e.port == 22 && has_word(e.payload, "wget"); }},
        {"user, word and days",
         {.user = "admin", .text = "busybox", .from = from, .to = to},
         [&](const LoggedEvent& e) {
             return tried(e, "admin") && has_word(e.payload, "busybox") && e.time >= from && e.time < to;
         }},
        {"nobody", {.ip = "198.51.100.1"}, [](const LoggedEvent&) { return false; }},
        // Keys are matched exactly, though the full-text index folds case.
        {"user in capitals", {.user = "ROOT"}, [](const LoggedEvent&) { return false; }},
        {"ip and port",
         {.ip = sample.src_ip, .port = sample.port},
         [&](const LoggedEvent& e) { return e.src_ip == sample.src_ip && e.port == sample.port; }},
        {"ip, port and user in days",
         {.ip = sample.src_ip, .port = 22, .user = "root", .from = from, .to = to},
         [&](const LoggedEvent& e) {
             return e.src_ip == sample.src_ip && e.port == 22 && tried(e, "root") && e.time >= from && e.time < to;
         }},
        // Words are looked for in payloads only, never among the keys kept beside them.
        {"words that spell a key", {.text = key_text('s', sample.src_ip)}, [](const LoggedEvent&) { return false; }},
        {"everything", {}, [](const LoggedEvent&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = expected_matches(c.match);
        // All pages joined must equal the hand-made list in order, with no line missing or
        // repeated across page bounds.
        const auto got = all_pages(*reader, c.query);
        EXPECT_EQ(got, want);
        auto first = reader->search(c.query);
        ASSERT_TRUE(first.ok());
        // Counted up to the limit; past it the page says there are more.
        EXPECT_EQ(first.value->total, static_cast<std::int64_t>(std::min(want.size(), COUNT_LIMIT)));
        EXPECT_EQ(first.value->more, want.size() > COUNT_LIMIT);
        EXPECT_LE(first.value->events.size(), PAGE_SIZE);
    }
    // Guarantees the deep page below is past the limit and still full.
    ASSERT_GT(logged->size(), COUNT_LIMIT + 3 * PAGE_SIZE);
    // A page beyond the limit is counted to its end, and still says there are more when
    // there are.
    const std::size_t deep = COUNT_LIMIT / PAGE_SIZE + 2;
    // With limit L and page size P, page L/P+2 lies beyond the counted limit and reports a total
    // of (L/P+2)*P, the end of that page.
    auto far = reader->search({.page = deep});
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(far.value->total, static_cast<std::int64_t>(deep * PAGE_SIZE));
    EXPECT_TRUE(far.value->more);
    EXPECT_EQ(far.value->events.size(), PAGE_SIZE);
    // Ceiling division: with 1001 events and 100 per page, the last page is 11.
    const std::size_t last = (logged->size() + PAGE_SIZE - 1) / PAGE_SIZE;
    auto end = reader->search({.page = last});
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value->total, static_cast<std::int64_t>(logged->size()));
    EXPECT_FALSE(end.value->more);
    // A found event leads back to its line in the log, logins and all.
    auto page = reader->search({.user = "oracle"});
    ASSERT_TRUE(page.ok());
    ASSERT_FALSE(page.value->events.empty());
    const FoundEvent& found = page.value->events.front();
    const auto logged_line = std::find_if(logged->begin(), logged->end(), [&](const LoggedEvent& e) {
        return e.file == found.row.file && e.offset == found.row.offset;
    });
    ASSERT_NE(logged_line, logged->end());
    // line_of reads the raw line back through the row's file and offset.
    EXPECT_EQ(reader->line_of(found.row), logged_line->line);
    EXPECT_EQ(found.row.logins, logged_line->logins);
}

TEST_F(HistoryIndexTest, SourceTimelineHoldsEveryEventOfTheAddressInOrder) {
    auto index = open_index();
    auto reader = index->reader();
    // The first logged event's source, so the timeline holds at least one event.
    const std::string ip = (*logged)[0].src_ip;
    // A limit far above the event count, so the timeline holds every event of the address.
    auto t = reader->source(ip, 100'000);
    ASSERT_TRUE(t.ok()) << t.error;
    std::vector<std::pair<std::string, std::int64_t>> want;
    std::map<std::string, std::int64_t> pairs;
    // The expected order is the logs' own order: oldest first and, within a file, by offset.
    for (const auto& e : *logged) {
        if (e.src_ip != ip)
            continue;
        want.emplace_back(e.file, e.offset);
        for (const auto& l : e.logins)
            ++pairs[l.user + " / " + l.password];
    }
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& f : t.value->events)
        got.emplace_back(f.row.file, f.row.offset);
    EXPECT_EQ(got, want);
    EXPECT_EQ(t.value->total, static_cast<std::int64_t>(want.size()));
    std::int64_t login_total = 0;
    // Indexing pairs inserts zero for a key the logs never had, so an extra login entry fails
    // unless its count is zero.
    for (const auto& c : t.value->logins) {
        EXPECT_EQ(c.count, pairs[c.key]) << c.key;
        login_total += c.count;
    }
    std::int64_t want_total = 0;
    for (const auto& [k, n] : pairs)
        want_total += n;
    // Equal sums, together with each count matching, mean no logged pair is left out.
    EXPECT_EQ(login_total, want_total);
}

// Damage done to the index file between two runs: the next start makes it again from the logs.
TEST_F(HistoryIndexTest, RebuildAfterTheIndexIsLostGivesTheSameAnswers) {
    // Counted at the default NOW, the same time the rebuilt index is asked about below.
    const Stats month = expected_stats(*logged, 30 * 24);
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const std::vector<Damage> damages = {
        {"deleted", [](const fs::path& db) { fs::remove(db); }},
        {"truncated", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); }},
        {"garbage", [](const fs::path& db) { test::write_file(db, std::string(8192, 'x')); }},
        {"other layout",
         [](const fs::path& db) {
             // A layout of an older build: the version alone says so.
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(60);
             const char version[4] = {0, 0, 0, 99};
             f.write(version, 4);
         }},
    };
    // The first open builds the index and closes it at the end of its block, so the damage hits a
    // finished file.
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        { auto index = open_index(); }
        // The write-ahead log and shared-memory files go too, so the next open sees only the
        // damaged main file and cannot recover pages from them.
        fs::remove(database().string() + "-wal");
        fs::remove(database().string() + "-shm");
        // The four bytes written read as 99 big-endian.
        d.apply(database());
        auto index = open_index();
        auto reader = index->reader();
        ASSERT_TRUE(reader);
        auto got = reader->stats(NOW, 30 * 24);
        ASSERT_TRUE(got.ok()) << got.error;
        expect_same_stats(*got.value, month, d.name);
        // A search after the rebuild finds the same number of "pi" logins as the logs.
        EXPECT_EQ(all_pages(*reader, {.user = "pi"}).size(),
                  expected_matches([](const LoggedEvent& e) {
                      return std::any_of(e.logins.begin(), e.logins.end(),
                                         [](const Login& l) { return l.user == "pi"; });
                  }).size());
    }
}

TEST_F(HistoryIndexTest, RemovedDaysLeaveTheIndexToo) {
    auto index = open_index();
    // What retention removes: the oldest days' files.
    std::set<std::string> removed;
    // The files of the first twelve days, named as log_file_name names them.
    for (int d = 0; d < 12; ++d) {
        const std::string name =
            log_file_name(civil_from_eastern_seconds(eastern_seconds(FIRST_DAY) + d * SECONDS_PER_DAY));
        fs::remove(log_dir() / name);
        removed.insert(name);
    }
    // The index is told of the removal and must drop those files' rows, then settle before it is
    // read.
    index->files_removed();
    index->wait_idle();
    // Events are kept by file name, not by time, matching how removal works.
    std::vector<LoggedEvent> kept;
    for (const auto& e : *logged)
        if (!removed.count(e.file))
            kept.push_back(e);
    auto reader = index->reader();
    expect_same_stats(*reader->stats(NOW, 30 * 24).value, expected_stats(kept, 30 * 24), "after retention");
    // A restart sees the same.
    index.reset();
    index = open_index();
    // Reopening must not bring the removed files' rows back.
    EXPECT_EQ(index->reader()->stats(NOW, 30 * 24).value->total, static_cast<std::int64_t>(kept.size()));
}

// The watcher's lines: taken once even when the start-up reading of the files had them
// already, with what its lookup learnt of the source; lines appended later are indexed
// from the feed alone.
TEST_F(HistoryIndexTest, FedLinesAreIndexedOnceAndKeepTheLookup) {
    // The initial reading has already indexed every line of the month.
    auto index = open_index();
    // The last event of the day's busiest source: its country shows in the top sources too.
    const std::string busiest = index->reader()->stats(NOW, 24).value->top_sources.at(0).src_ip;
    // The last event of that source; it is fed again, carrying a lookup the file reading did not
    // have.
    const LoggedEvent& old =
        *std::find_if(logged->rbegin(), logged->rend(), [&](const LoggedEvent& e) { return e.src_ip == busiest; });
    // The fed line ends in CRLF as it would in the file, and its file and offset equal a row
    // already indexed.
    index->feed({{old.file, static_cast<std::uint64_t>(old.offset), old.line + "\r\n", "Iceland", "AS64500 Example"}});
    const std::string file = old.file;
    // The file size before the append is the new line's offset.
    const std::uint64_t end = fs::file_size(log_dir() / file);
    const std::string line =
        R"({"timestamp": "30-11-2026 @ 11:10:00 PM EST", "src_ip": "198.51.100.77", "target_port": 23, "payload": "login zed / zed", "protocol": "telnet", "logins": [{"user": "zed", "password": "zed"}]})";
    // Stamped 11:10 PM on the last day, twenty minutes before NOW, so it falls in every window
    // asked about.
    std::ofstream(log_dir() / file, std::ios::app | std::ios::binary) << line << "\r\n";
    // This line is new to the index; empty country and network mean no lookup result.
    index->feed({{file, end, line + "\r\n", "", ""}});
    index->wait_idle();
    auto reader = index->reader();
    // Exactly one more event: the refed line was not counted twice.
    EXPECT_EQ(reader->stats(NOW, 30 * 24).value->total, static_cast<std::int64_t>(logged->size() + 1));
    // A one-second range around the old event's time narrows the search to rows of that second.
    auto mine = reader->search({.ip = old.src_ip, .from = old.time, .to = old.time + 1});
    ASSERT_TRUE(mine.ok());
    bool seen = false;
    for (const auto& f : mine.value->events) {
        if (f.row.offset == old.offset) {
            seen = true;
            EXPECT_EQ(f.row.country, "Iceland");
            EXPECT_EQ(f.row.network, "AS64500 Example");
        }
    }
    EXPECT_TRUE(seen);
    // The country from the feed reaches the source summaries of both windows.
    for (const int hours : {24, 30 * 24}) {
        const auto top = reader->stats(NOW, hours).value->top_sources;
        const auto it =
            std::find_if(top.begin(), top.end(), [&](const SourceSummary& s) { return s.src_ip == busiest; });
        ASSERT_NE(it, top.end());
        EXPECT_EQ(it->country, "Iceland") << hours;
    }
    auto zed = reader->search({.user = "zed"});
    ASSERT_EQ(zed.value->total, 1);
    // The fed line's keys are in the full-text index as well.
    EXPECT_EQ(reader->search({.ip = "198.51.100.77", .port = 23, .user = "zed"}).value->total, 1);
    EXPECT_EQ(reader->search({.user = "zed", .text = "login"}).value->total, 1);
    // line_of gives the line without its CRLF.
    EXPECT_EQ(reader->line_of(zed.value->events[0].row), line);
    // The fed line's hour, login and source are in every figure, as a reading of the files has them.
    const std::vector<LoggedEvent> now_logged = test::read_month(log_dir());
    expect_same_stats(*reader->stats(NOW, 24).value, expected_stats(now_logged, 24), "after the feed");
    // Nothing read twice at the next start either.
    index.reset();
    index = open_index();
    // The next start reads the appended line from the file and must not count it again.
    EXPECT_EQ(index->reader()->stats(NOW, 30 * 24).value->total, static_cast<std::int64_t>(logged->size() + 1));
}

// A daily file replaced by a shorter one between two runs: its old rows and their counts go,
// its new lines come in.
TEST_F(HistoryIndexTest, AFileCutShortIsIndexedAgainFromItsNewLines) {
    { auto index = open_index(); }
    // The daily file of day twenty-one. The index was built and closed first, so it holds the full
    // file's rows.
    const std::string name =
        log_file_name(civil_from_eastern_seconds(eastern_seconds(FIRST_DAY) + 20 * SECONDS_PER_DAY));
    std::ifstream in(log_dir() / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::size_t cut = text.size() / 3;
    // Moved to just past the next newline, so the cut file keeps whole lines only.
    cut = text.find('\n', cut) + 1;
    test::write_file(log_dir() / name, text.substr(0, cut));
    auto index = open_index();
    const std::vector<LoggedEvent> now_logged = test::read_month(log_dir());
    // Cutting the file really removed events.
    ASSERT_LT(now_logged.size(), logged->size());
    auto reader = index->reader();
    // 19:00 that day, so the 24-hour window takes in the lines of the cut day that are left.
    const EasternSeconds that_evening = eastern_seconds(FIRST_DAY) + 20 * SECONDS_PER_DAY + 19 * 3600;
    for (const auto& [now, hours] : {std::pair{NOW, 30 * 24}, std::pair{that_evening, 24}})
        expect_same_stats(*reader->stats(now, hours).value, expected_stats(now_logged, hours, now),
                          "cut short, " + std::to_string(hours) + "h");
    // A search on port 22 must agree with the cut logs too, not only the stats.
    const auto pages = all_pages(*reader, {.port = 22});
    EXPECT_EQ(static_cast<std::int64_t>(pages.size()),
              std::count_if(now_logged.begin(), now_logged.end(), [](const LoggedEvent& e) { return e.port == 22; }));
}

TEST_F(HistoryIndexTest, AnUnwritableIndexSaysSoOnceAndNeverBlocksTheFeed) {
    IndexOptions o;
    // A folder that does not exist, so the database can never be opened.
    o.database = app.path() / "no such folder" / "history.sqlite";
    o.log_dir = log_dir();
    // Fifty feeds of ten lines send 500 lines, well past a queue limit of 100.
    o.queue_limit = 100;
    Index index(std::move(o));
    ::testing::internal::CaptureStderr();
    index.start();
    for (int i = 0; i < 50; ++i)
        index.feed(std::vector<FedLine>(10, FedLine{"honeypot_events_2026-11-30.log", 0, "{}\n", "", ""}));
    index.wait_idle();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The index reports it is behind and no reader is handed out.
    EXPECT_TRUE(index.behind());
    EXPECT_NE(err.find("falls behind"), std::string::npos) << err;
    // The first and last places of the message are the same, so it was written once.
    EXPECT_EQ(err.find("falls behind"), err.rfind("falls behind")) << err;
    EXPECT_EQ(index.reader(), nullptr);
}

TEST(HistoryRows, DisplayTimestampsAndFileDays) {
    struct Row {
        const char* text;
        std::optional<EasternSeconds> want;
    };
    // Day start of 4 July 2025, Eastern.
    const EasternSeconds day = eastern_seconds({2025, 7, 4, 0, 0, 0});
    const Row rows[] = {
        {"04-07-2025 @ 12:00:02 PM EST", day + 12 * 3600 + 2},
        {"04-07-2025 @ 12:00:02 AM EST", day + 2},
        {"04-07-2025 @ 11:59:59 PM EST", day + 86399},
        {"31-02-2025 @ 01:00:00 AM EST", std::nullopt},
        {"04-07-2025 @ 13:00:00 PM EST", std::nullopt},
        {"2025-07-04T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    // Day-month-year with a 12-hour clock: 12 PM is noon, 12 AM is midnight. Impossible dates and
    // hours, ISO text and empty text give no value.
    for (const Row& r : rows)
        EXPECT_EQ(parse_display_timestamp(r.text), r.want) << r.text;
    // The date comes only from a name of the exact form; a suffix or impossible date gives no
    // value.
    EXPECT_EQ(day_of_log_file("honeypot_events_2025-07-04.log"), day);
    EXPECT_EQ(day_of_log_file("honeypot_events_2025-02-30.log"), std::nullopt);
    EXPECT_EQ(day_of_log_file("honeypot_events_2025-07-04.log.bak"), std::nullopt);
    // 3661 seconds is 1 h 1 min 1 s after midnight.
    EXPECT_EQ(eastern_text(day + 3661), "2025-07-04 01:01:01");
    // A line without a timestamp counts at its file's day; an ISO one is read through parse_to_est.
    auto row = row_from_line(R"({"src_ip": "203.0.113.9", "target_port": 22})", plain_facts, day);
    ASSERT_TRUE(row);
    // With no timestamp the row takes the file's day passed in.
    EXPECT_EQ(row->time, day);
    row = row_from_line(R"({"timestamp": "2025-07-04T16:00:00Z", "src_ip": "203.0.113.9", "target_port": 22})",
                        plain_facts, 0);
    ASSERT_TRUE(row);
    // 16:00 UTC reads as 12:00 of that day in Eastern time, four hours behind in July.
    EXPECT_EQ(row->time, day + 12 * 3600);
    // Only a JSON object makes a row; an array or a blank line does not.
    EXPECT_FALSE(row_from_line("[1, 2]", plain_facts, day));
    EXPECT_FALSE(row_from_line("   \r\n", plain_facts, day));
}

} // namespace
} // namespace vantrel::history

// The history index over generated logs: time to index N events from the files, its size,
// and the p95 of searches and stats over it. Prints figures; asserts nothing.
//   history_bench [events=1000000] [days=30] [keep]
// With `keep` the folder stays for the next run with the same figures, which skips writing
// the logs and, when the index layout is the same, building the index.
#include "history/index.h"
#include "history/month_logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vantrel;
using Steady = std::chrono::steady_clock;

static const char* const users[] = {"root", "admin", "oracle", "pi", "user"};
static const char* const words[] = {"xmrig", "wget", "busybox", "SELECT", "curl"};
static const int ports[] = {22, 23, 80, 445, 3389};
// Loud sources (the first five) and the long tail.
static std::string ip(int i) {
    return "203.0.113." + std::to_string(i * 37 % 200 + 1);
}

static double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(v.size() * 0.95)];
}

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int days = argc > 2 ? std::atoi(argv[2]) : 30;
    const auto dir = std::filesystem::temp_directory_path() / "vantrel-history-bench";
    const bool keep = argc > 3 && std::string(argv[3]) == "keep";
    const CivilTime first{2026, 11, 1, 0, 0, 0};
    // A kept folder of the same size is used again: its logs as they are, its index brought
    // up to them (rebuilt when its layout is older).
    const std::string made = std::to_string(events) + " " + std::to_string(days);
    std::string found;
    std::getline(std::ifstream(dir / "made"), found);
    if (!keep || found != made) {
        std::filesystem::remove_all(dir);
        test::write_month(dir / "logs", first, days, events);
        std::ofstream(dir / "made") << made << "\n";
    } else {
        std::printf("using the logs and index kept in %s\n", dir.string().c_str());
    }
    history::IndexOptions o;
    o.database = dir / "history.sqlite";
    o.log_dir = dir / "logs";
    o.classify = test::alert_rules();
    auto start = Steady::now();
    const std::clock_t cpu_start = std::clock();
    history::Index index(o);
    index.start();
    index.wait_idle();
    const double build_s = std::chrono::duration<double>(Steady::now() - start).count();
    // The machine may be shared: the processor time says what the build itself took.
    const double build_cpu_s = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::uintmax_t size = 0;
    for (const char* s : {"", "-wal"}) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(o.database.string() + s, ec);
        if (!ec)
            size += n;
    }
    std::printf("indexed %zu events from %d daily files in %.1f s (%.0f events/s; %.1f s of processor time), "
                "target < 60 s per million\n",
                events, days, build_s, events / build_s, build_cpu_s);
    std::printf("index size %.1f MiB, %.1f MiB per million events\n", size / 1048576.0,
                size / 1048576.0 / (events / 1e6));

    auto reader = index.reader();
    const history::EasternSeconds now = history::eastern_seconds(first) + (days - 1) * 86400 + 23 * 3600;
    const auto time_of = [](auto&& f) {
        const auto t = Steady::now();
        f();
        return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
    };
    // Each kind of search the API takes, ten times with other values and pages 1 to 3; the
    // deep pages go far down a common match.
    struct Kind {
        const char* name;
        void (*make)(history::SearchQuery&, int, history::EasternSeconds);
    };
    const Kind kinds[] = {
        {"ip", [](history::SearchQuery& q, int i, history::EasternSeconds) { q.ip = ip(i); }},
        {"port", [](history::SearchQuery& q, int i, history::EasternSeconds) { q.port = ports[i % 5]; }},
        {"user", [](history::SearchQuery& q, int i, history::EasternSeconds) { q.user = users[i % 5]; }},
        {"words", [](history::SearchQuery& q, int i, history::EasternSeconds) { q.text = words[i % 5]; }},
        {"one day",
         [](history::SearchQuery& q, int i, history::EasternSeconds now) {
             q.from = now - (i + 1) * 86400;
             q.to = now - i * 86400;
         }},
        {"port within 7 days",
         [](history::SearchQuery& q, int i, history::EasternSeconds now) {
             q.port = ports[i % 5];
             q.from = now - 7 * 86400;
             q.to = now;
         }},
        {"ip and user",
         [](history::SearchQuery& q, int i, history::EasternSeconds) {
             q.ip = ip(i);
             q.user = users[i % 5];
         }},
        {"port and words",
         [](history::SearchQuery& q, int i, history::EasternSeconds) {
             q.port = ports[i % 5];
             q.text = words[i % 5];
         }},
        {"user, words, 3 days",
         [](history::SearchQuery& q, int i, history::EasternSeconds now) {
             q.user = users[i % 5];
             q.text = words[i % 5];
             q.from = now - 3 * 86400;
             q.to = now;
         }},
        {"ip and words",
         [](history::SearchQuery& q, int i, history::EasternSeconds) {
             q.ip = ip(i);
             q.text = words[i % 5];
         }},
        {"no filter", [](history::SearchQuery&, int, history::EasternSeconds) {}},
        {"deep page (port, page 2000)",
         [](history::SearchQuery& q, int i, history::EasternSeconds) {
             q.port = ports[i % 5];
             q.page = 2000 + static_cast<std::size_t>(i);
         }},
        {"deep page (words, page 2000)",
         [](history::SearchQuery& q, int i, history::EasternSeconds) {
             q.text = words[i % 5];
             q.page = 2000 + static_cast<std::size_t>(i);
         }},
    };
    std::vector<double> search_ms;
    std::printf("search p95 by kind (10 each):\n");
    for (const Kind& k : kinds) {
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            history::SearchQuery q;
            q.page = 1 + static_cast<std::size_t>(i % 3);
            k.make(q, i, now);
            ms.push_back(time_of([&] { (void)reader->search(q); }));
        }
        std::printf("  %-30s %7.1f ms\n", k.name, p95(ms));
        search_ms.insert(search_ms.end(), ms.begin(), ms.end());
    }
    std::printf("search p95 %.1f ms (target < 200 ms), over %zu events\n", p95(search_ms), events);
    for (const int hours : {24, 7 * 24, 30 * 24}) {
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i)
            ms.push_back(time_of([&] { (void)reader->stats(now, hours); }));
        std::printf("stats %dh p95 %.1f ms (target < 100 ms)\n", hours, p95(ms));
    }
    reader.reset();
    if (keep)
        std::printf("kept %s\n", dir.string().c_str());
    else
        std::filesystem::remove_all(dir);
    return 0;
}

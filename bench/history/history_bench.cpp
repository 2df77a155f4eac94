// The history index over generated logs: time to index N events from the files, its size,
// and the p95 of searches and stats over it. Prints figures; asserts nothing.
//   history_bench [events=1000000] [days=30] [keep]
#include "history/index.h"
#include "history/month_logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace vantrel;
using Steady = std::chrono::steady_clock;

static double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(v.size() * 0.95)];
}

int main(int argc, char** argv) {
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int days = argc > 2 ? std::atoi(argv[2]) : 30;
    const auto dir = std::filesystem::temp_directory_path() / "vantrel-history-bench";
    std::filesystem::remove_all(dir);
    const CivilTime first{2026, 11, 1, 0, 0, 0};
    test::write_month(dir / "logs", first, days, events);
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
    std::vector<double> search_ms;
    std::vector<double> kind_ms[4];
    const char* const kinds[] = {"ip", "user", "words", "port within 7 days"};
    const char* users[] = {"root", "admin", "oracle", "pi"};
    const char* words[] = {"xmrig", "wget", "busybox", "SELECT"};
    for (int i = 0; i < 40; ++i) {
        history::SearchQuery q;
        switch (i % 4) {
        case 0:
            q.ip = "203.0.113." + std::to_string(i % 200 + 1);
            break;
        case 1:
            q.user = users[i / 4 % 4];
            break;
        case 2:
            q.text = words[i / 4 % 4];
            break;
        case 3:
            q.port = 22;
            q.from = now - 7 * 86400;
            q.to = now;
            break;
        }
        q.page = 1 + i % 3;
        search_ms.push_back(time_of([&] { (void)reader->search(q); }));
        kind_ms[i % 4].push_back(search_ms.back());
    }
    std::printf("search p95 %.1f ms (target < 200 ms), over %zu events; by kind:", p95(search_ms), events);
    for (int k = 0; k < 4; ++k)
        std::printf(" %s %.1f ms%s", kinds[k], p95(kind_ms[k]), k < 3 ? "," : "\n");
    for (const int hours : {24, 7 * 24, 30 * 24}) {
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i)
            ms.push_back(time_of([&] { (void)reader->stats(now, hours); }));
        std::printf("stats %dh p95 %.1f ms (target < 100 ms)\n", hours, p95(ms));
    }
    reader.reset();
    if (argc > 3 && std::string(argv[3]) == "keep")
        std::printf("kept %s\n", dir.string().c_str());
    else
        std::filesystem::remove_all(dir);
    return 0;
}

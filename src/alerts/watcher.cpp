#include "alerts/watcher.h"

#include "core/session_files.h"
#include "core/metrics.h"

#include "alerts/abuse_report.h"
#include "alerts/classification.h"
#include "alerts/webhook.h"
#include "core/app_files.h"
#include "core/event_log.h"
#include "core/file_io.h"
#include "core/shared_state.h"
#include "core/text_util.h"
#include "platform/platform.h"
#include "platform/threads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace vantrel {

namespace {

constexpr int END_OF_FILE_SLEEP_MS = 500;
constexpr int INTERRUPT_CHECK_MS = 50;
// Lines of the replay taken together (a few milliseconds of parsing).
constexpr std::size_t REPLAY_BATCH_LINES = 2000;
// Lines that arrived together while following the day, taken as one batch at most.
constexpr std::size_t LIVE_BATCH_LINES = 500;

// Reads whole lines from a file that others are still appending to. Bytes after the last
// line feed are held until their line end arrives, so a line caught half-written is never
// handed out torn.
class LineReader {
public:
    bool open(const std::filesystem::path& path) {
        buffer.clear();
        start = 0;
        read_total = 0;
        // Held all day: kept from children (nft, a relaunched copy) and, on Windows, shared
        // for delete, so the operator may move the log away while we follow it.
        return in.open(path);
    }

    // Bytes taken from the open file so far.
    std::uintmax_t offset() const { return read_total; }

    const file_io::FollowedFile& file() const { return in; }
    void close() { in.close(); }

    // A whole line (its line feed included), or nullopt when none is complete yet.
    // `failed` is set when the file can no longer be read; `at` is where the line starts.
    std::optional<std::string> next_line(bool& failed, std::uint64_t* at = nullptr) {
        for (;;) {
            const std::size_t end = buffer.find('\n', start);
            if (end != std::string::npos) {
                if (at)
                    *at = read_total - buffer.size() + start;
                std::string line = buffer.substr(start, end + 1 - start);
                start = end + 1;
                return line;
            }
            buffer.erase(0, start);
            start = 0;
            char chunk[64 * 1024];
            const long long got = in.read(chunk, sizeof chunk);
            if (got < 0) {
                failed = true;
                return std::nullopt;
            }
            if (got == 0)
                return std::nullopt; // at the end for now; the next read sees what was appended since
            buffer.append(chunk, static_cast<std::size_t>(got));
            read_total += static_cast<std::uintmax_t>(got);
        }
    }

    // The bytes held without a line end (a line whose writer never finished it).
    std::string take_remainder() {
        std::string rest = buffer.substr(start);
        buffer.clear();
        start = 0;
        return rest;
    }

private:
    file_io::FollowedFile in;
    std::string buffer;
    std::size_t start = 0;
    std::uintmax_t read_total = 0;
};

// Tells when the day's file at `path` is no longer the file the reader follows: it was
// moved away or removed (its directory too) and made again, or cut short. The reader then
// starts over on the new file, so events written after such a fault still become alerts.
// Asked only once the followed file is read to its end, so nothing it holds is lost. A
// name that leads to another file (device and inode; volume and file index on Windows) is
// another file; so is one that holds more than we could read twice in a row, half a
// second apart (a mere append shows up in the next read).
class ReplacementCheck {
public:
    bool replaced(const std::filesystem::path& path, const file_io::FollowedFile& followed, std::uintmax_t offset) {
        // Deleted while we hold it, or no file under the name any more (moved away or
        // deleted; on Windows a deletion waits for our handle, and the name stays taken until
        // we let go, so the writer could make no new file of the day), or another file there.
        const auto now_named = file_io::identity_of(path);
        const auto held = followed.identity();
        if (followed.removed() || !now_named || (held && *now_named != *held)) {
            longer_turns = 0;
            return true;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) {
            longer_turns = 0;
            return false;
        }
        if (size < offset) {
            longer_turns = 0;
            return true;
        }
        longer_turns = size > offset ? longer_turns + 1 : 0;
        if (longer_turns >= 2) {
            longer_turns = 0;
            return true;
        }
        return false;
    }
    void reset() { longer_turns = 0; }

private:
    int longer_turns = 0;
};

bool is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The line as valid UTF-8 without white space around it. Lines of the program's own
// producers are pure ASCII, so that case skips the decoding.
std::string clean_line(std::string_view raw) {
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t begin = 0;
        std::size_t end = raw.size();
        while (begin < end && is_ascii_space(static_cast<unsigned char>(raw[begin])))
            ++begin;
        while (end > begin && is_ascii_space(static_cast<unsigned char>(raw[end - 1])))
            --end;
        return std::string(raw.substr(begin, end - begin));
    }
    return trim_unicode(utf8_replace_invalid(raw));
}

// Made like every log file (never through a planted link, log_file_mode()); nothing is written.
bool ensure_file(const std::filesystem::path& path) {
    return file_io::append_to_file(path, {}, log_file_mode()).ok;
}

} // namespace

void register_alert_meta_type() {
    qRegisterMetaType<vantrel::AlertRecord>("vantrel::AlertRecord");
}

EnrichedLogWatcherThread::EnrichedLogWatcherThread(QObject* parent, Clock c)
    : QThread(parent), clock(std::move(c)), blocker(clock) {
    register_alert_meta_type();
}

EnrichedLogWatcherThread::~EnrichedLogWatcherThread() {
    requestInterruption();
    wait();
}

void EnrichedLogWatcherThread::set_block_function(BlockFunction b) {
    auto firewall = SourceBlocker::system_firewall();
    firewall.block = [b = std::move(b)](std::string_view address, std::optional<TimePoint>, TimePoint) {
        return b(address);
    };
    firewall.block_many = nullptr; // each address through the given call
    // The given call stands for the whole firewall: the system's is neither listed nor
    // changed behind it.
    firewall.list = nullptr;
    firewall.put_back = nullptr;
    set_firewall(std::move(firewall));
}

void EnrichedLogWatcherThread::set_firewall(SourceBlocker::Firewall firewall) {
    blocker = SourceBlocker(clock, std::move(firewall));
}

void EnrichedLogWatcherThread::set_geo_lookup(std::function<GeoInfo(std::string_view)> lookup) {
    geo_lookup = std::move(lookup);
}

bool EnrichedLogWatcherThread::sleep_interruptibly(int milliseconds) {
    for (int slept = 0; slept < milliseconds; slept += INTERRUPT_CHECK_MS) {
        if (isInterruptionRequested())
            return false;
        QThread::msleep(static_cast<unsigned long>(std::min(INTERRUPT_CHECK_MS, milliseconds - slept)));
    }
    return !isInterruptionRequested();
}

void EnrichedLogWatcherThread::process_line(std::string_view raw_line, bool is_initial_load) {
    process_lines({&raw_line, 1}, is_initial_load);
}

void EnrichedLogWatcherThread::set_history(history::Index* index) {
    history_index = index;
}

void EnrichedLogWatcherThread::process_lines(std::span<const std::string_view> raw_lines, bool is_initial_load,
                                             std::span<const std::uint64_t> offsets) {
    // The lines' events, classified; then the blocks of all of them at once; then each alert.
    struct Pending {
        Classification rules;
        std::string timestamp;
        std::size_t block = 0; // its request in `requests` when it blocks
        std::size_t line = 0;  // its place in raw_lines
    };
    std::vector<Pending> pending;
    pending.reserve(raw_lines.size());
    // Every line read goes to the history index with where it stands in its file (the index
    // parses it on its own thread); the lookups below add what they learn of the sources.
    std::vector<history::FedLine> fed;
    if (history_index && offsets.size() == raw_lines.size() && !followed_file.empty()) {
        fed.reserve(raw_lines.size());
        for (std::size_t i = 0; i < raw_lines.size(); ++i)
            fed.push_back({followed_file, offsets[i], std::string(raw_lines[i]), {}, {}});
    }
    for (std::size_t line_index = 0; line_index < raw_lines.size(); ++line_index) {
        const std::string_view raw_line = raw_lines[line_index];
        try {
            // Bytes that are not UTF-8 become U+FFFD; the rest of the line still counts.
            const std::string line = clean_line(raw_line);
            if (line.empty())
                continue;
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object())
                continue;
            auto rules = classify(event);
            if (!rules)
                continue;
            const auto ts = event.find("timestamp");
            pending.push_back(
                {std::move(*rules), parse_to_est(ts == event.end() ? nullptr : &*ts, clock()), 0, line_index});
        } catch (...) {
            // One line never ends the watcher.
        }
    }

    // The blocks come first: a slow geolocation service must never hold them back. A block
    // that did not take effect keeps its alert, which says so.
    std::vector<SourceBlocker::BlockRequest> requests;
    for (Pending& p : pending) {
        if (!p.rules.needs_lookup_and_block())
            continue;
        p.block = requests.size();
        requests.push_back({p.rules.src_ip, p.rules.threat_type, p.rules.target_port});
    }
    std::vector<SourceBlocker::BlockResult> blocks;
    try {
        blocks = blocker.block_many(requests);
    } catch (...) {
        blocks.assign(requests.size(), {SourceBlocker::Outcome::failed, {}, "the block could not be made"});
    }

    std::vector<AlertRecord> alerts;
    alerts.reserve(pending.size());
    for (Pending& p : pending) {
        try {
            std::string location;
            std::string network;
            if (p.rules.needs_lookup_and_block()) {
                apply_block_result(p.rules, blocks[p.block]);
                const GeoInfo geo_info = geo_lookup
                                             ? geo_lookup(p.rules.src_ip)
                                             : geo.lookup(p.rules.src_ip, [this] { return isInterruptionRequested(); });
                location = location_text(geo_info.city, geo_info.country, geo_info.isp);
                if (geo_info.asn)
                    network = "AS" + std::to_string(*geo_info.asn);
                if (!fed.empty() && (geo_info.country != "Unknown" || geo_info.asn)) {
                    // The history keeps the AS number and the operator's name, as far as known.
                    const std::string isp = geo_info.isp == "Unknown" ? std::string() : geo_info.isp;
                    fed[p.line].country = geo_info.country == "Unknown" ? std::string() : geo_info.country;
                    fed[p.line].network = network.empty() ? isp : isp.empty() ? network : network + " " + isp;
                }
            }
            alerts.push_back(make_alert(p.rules, std::move(p.timestamp), std::move(location)));
            alerts.back().network = std::move(network);
        } catch (...) {
            // One line never ends the watcher.
        }
    }
    // Every line read, alert or not, with what the lookups learnt.
    if (!fed.empty())
        history_index->feed(std::move(fed));
    if (alerts.empty())
        return;

    // The batch is handed on as one: one read of the settings for the webhook, one signal.
    try {
        if (!is_initial_load)
            webhook_pool().post_many(alerts);
    } catch (...) {
        // The alerts still reach the feed and the console.
    }
    std::map<std::pair<std::string, std::string>, std::uint64_t> counted;
    for (const AlertRecord& alert : alerts) {
        try {
            if (!is_initial_load)
                abuse_reporter().post(alert);
            shared_state().append_alert(alert);
            ++counted[{alert.severity, alert.threat_type}];
            if (!alert.network.empty())
                metrics::count_ranked("vantrel_alerts_by_as_total", "as", alert.network);
            emit new_alert(alert);
        } catch (...) {
            // One line never ends the watcher.
        }
    }
    for (const auto& [labels, n] : counted)
        metrics::count("vantrel_alerts_total", {{"severity", labels.first}, {"threat_type", labels.second}}, n);
    emit new_alerts(alerts);
}

void EnrichedLogWatcherThread::remove_expired_logs_once_a_day() {
    try {
        const std::uint64_t keep_days = log_retention_days_setting();
        if (remove_expired_logs(clock(), keep_days) > 0 && history_index)
            history_index->files_removed();
        // The shell's recordings and quarantined files go with the logs that name them.
        (void)remove_expired_session_files(clock(), keep_days);
    } catch (...) {
        // Old files stay until the next day's try; the watcher goes on.
    }
}

void EnrichedLogWatcherThread::run() {
    platform::begin_background_thread("alert-watcher");
    // The day's file can be out of reach for a while (its directory removed or a plain file
    // in its place); the watcher waits for it instead of ending, so alerting resumes on its own.
    std::filesystem::path path;
    LineReader reader;
    auto open_today = [&]() -> bool {
        while (!isInterruptionRequested()) {
            auto today = get_current_log_path(clock());
            if (today && ensure_file(*today.value) && reader.open(*today.value)) {
                path = *today.value;
                followed_file = path.filename().string();
                return true;
            }
            sleep_interruptibly(END_OF_FILE_SLEEP_MS);
        }
        return false;
    };
    if (!open_today())
        return;
    // Old daily files go at start and at every change of day, while the watcher follows.
    remove_expired_logs_once_a_day();

    // The day so far, in batches: a firewall call and a write of the block list for the new
    // sources of many lines instead of one per source.
    bool failed = false;
    in_replay = true;
    {
        std::vector<std::string> batch;
        std::vector<std::uint64_t> offsets;
        const auto replay_batch = [&] {
            std::vector<std::string_view> views(batch.begin(), batch.end());
            process_lines(views, true, offsets);
            batch.clear();
            offsets.clear();
        };
        while (!isInterruptionRequested()) {
            std::uint64_t at = 0;
            auto line = reader.next_line(failed, &at);
            if (failed || !line)
                break;
            batch.push_back(std::move(*line));
            offsets.push_back(at);
            if (batch.size() == REPLAY_BATCH_LINES)
                replay_batch();
        }
        if (!batch.empty() && !isInterruptionRequested())
            replay_batch();
    }
    in_replay = false;
    emit replay_finished();

    ReplacementCheck check;
    while (!isInterruptionRequested()) {
        if (failed) {
            failed = false;
            if (!open_today())
                return;
            check.reset();
        }
        auto today = get_current_log_path(clock());
        if (today && *today.value != path) {
            // Lines appended to the old day's file before the date changed, since our last
            // read, are still events of that day: read them to its end before leaving it.
            while (!failed && !isInterruptionRequested()) {
                std::uint64_t at = 0;
                auto old_line = reader.next_line(failed, &at);
                if (!old_line)
                    break;
                const std::string_view view = *old_line;
                process_lines({&view, 1}, false, {&at, 1});
            }
            failed = false;
            // Whatever the old day's file held without a line end will get none now.
            const std::string rest = reader.take_remainder();
            if (!rest.empty())
                process_line(rest, false);
            if (!open_today())
                return;
            check.reset();
            remove_expired_logs_once_a_day();
        }
        std::uint64_t at = 0;
        auto line = reader.next_line(failed, &at);
        if (failed)
            continue;
        if (!line) {
            if (check.replaced(path, reader.file(), reader.offset())) {
                const std::string rest = reader.take_remainder();
                if (!rest.empty())
                    process_line(rest, false);
                reader.close(); // frees the name of a file deleted while we held it (Windows)
                if (!open_today())
                    return;
                continue;
            }
            blocker.sweep_if_due();
            sleep_interruptibly(END_OF_FILE_SLEEP_MS);
            continue;
        }
        check.reset();
        // What has arrived since the last read goes on as one batch (up to LIVE_BATCH_LINES):
        // under a flood of connections the alert road takes a few large steps, not one per line.
        std::vector<std::string> batch;
        std::vector<std::uint64_t> offsets;
        batch.push_back(std::move(*line));
        offsets.push_back(at);
        while (batch.size() < LIVE_BATCH_LINES && !isInterruptionRequested()) {
            std::uint64_t more_at = 0;
            auto more = reader.next_line(failed, &more_at);
            if (!more)
                break;
            batch.push_back(std::move(*more));
            offsets.push_back(more_at);
        }
        const std::vector<std::string_view> views(batch.begin(), batch.end());
        process_lines(views, false, offsets);
    }
}

} // namespace vantrel

#include "forward/log_reader.h"

#include "core/file_io.h"
#include "core/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace vantrel::forward {

namespace {

bool is_log_name(const std::string& name) {
    // honeypot_events_YYYY-MM-DD.log
    static constexpr std::string_view head = "honeypot_events_";
    if (name.size() != head.size() + 14 || !name.starts_with(head) || !name.ends_with(".log")) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        const char c = name[head.size() + i];
        if (i == 4 || i == 7 ? c != '-' : (c < '0' || c > '9')) return false;
    }
    return true;
}

std::uint64_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

} // namespace

std::optional<Position> load_cursor(const std::filesystem::path& path) {
    const auto bytes = file_io::read_regular_file(path);
    if (!bytes) return std::nullopt;
    const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto file = doc.find("file");
    const auto offset = doc.find("offset");
    if (file == doc.end() || !file->is_string() || offset == doc.end() || !offset->is_number_unsigned()) {
        return std::nullopt;
    }
    Position p{file->get<std::string>(), offset->get<std::uint64_t>()};
    if (!is_log_name(p.file)) return std::nullopt;
    return p;
}

Status save_cursor(const std::filesystem::path& path, const Position& position) {
    nlohmann::ordered_json doc;
    doc["file"] = position.file;
    doc["offset"] = position.offset;
    auto tmp = path;
    tmp += ".tmp";
    if (auto st = file_io::write_new_file(tmp, json_text(doc) + "\r\n", file_io::PUBLIC_FILE_MODE); !st) return st;
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return Status::failure(ec.message());
    }
    return Status::success();
}

std::vector<std::string> log_file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (is_log_name(name) && it->is_regular_file(ec)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

LogReader::LogReader(std::filesystem::path dir, std::chrono::milliseconds settle)
    : dir_(std::move(dir)), settle_(settle) {}

Batch LogReader::read(const Position& from, std::size_t max_lines, std::size_t max_bytes) {
    Batch batch{from.file, {}, from};
    const auto path = dir_ / from.file;
    std::uint64_t size = size_of(path);
    if (size < from.offset) {
        // The file was replaced by a shorter one: what stands there now is read from its start.
        batch.next.offset = 0;
        return batch;
    }
    if (size > from.offset) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from.offset));
        std::string buf(std::min<std::uint64_t>(size - from.offset, max_bytes), '\0');
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.resize(static_cast<std::size_t>(in.gcount()));
        std::size_t start = 0;
        while (batch.lines.size() < max_lines) {
            const auto lf = buf.find('\n', start);
            if (lf == std::string::npos) break;
            std::size_t end = lf;
            if (end > start && buf[end - 1] == '\r') --end;
            if (end > start) batch.lines.push_back({buf.substr(start, end - start), from.offset + start});
            start = lf + 1;
        }
        if (start == 0 && buf.size() == max_bytes && batch.lines.empty()) {
            // One line longer than a whole read: no event of ours is; pass over it.
            start = buf.size();
        }
        batch.next.offset = from.offset + start;
        if (start > 0) return batch;
    }
    // Nothing whole left here: move on once a later file exists and this one has settled.
    const auto now = std::chrono::steady_clock::now();
    if (watched_file_ != from.file || watched_size_ != size) {
        watched_file_ = from.file;
        watched_size_ = size;
        unchanged_since_ = now;
        return batch;
    }
    if (now - unchanged_since_ < settle_) return batch;
    for (const auto& name : log_file_names(dir_)) {
        if (name > from.file) {
            batch.next = Position{name, 0};
            break;
        }
    }
    return batch;
}

std::uint64_t LogReader::count_lines_after(const Position& from) const {
    std::uint64_t count = 0;
    std::vector<char> buf(1 << 20);
    for (const auto& name : log_file_names(dir_)) {
        if (name < from.file) continue;
        std::ifstream in(dir_ / name, std::ios::binary);
        if (name == from.file) in.seekg(static_cast<std::streamoff>(from.offset));
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            count += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + in.gcount(), '\n'));
        }
    }
    return count;
}

} // namespace vantrel::forward

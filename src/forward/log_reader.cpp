#include "forward/log_reader.h"

#include "core/file_io.h"
#include "core/json_text.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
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

// The first line is hashed from at most this many bytes: enough to tell two days' files
// apart, and a first line longer than that still gets a hash that does not change.
constexpr std::size_t HEAD_BYTES = 4096;

// A hash of the file's first line (with its line end), or of its first HEAD_BYTES bytes
// when no line end comes before them; empty while the first line is still being written.
std::string first_line_hash(const std::string& head) {
    std::size_t length = head.find('\n');
    if (length != std::string::npos) {
        ++length;
    } else if (head.size() >= HEAD_BYTES) {
        length = HEAD_BYTES;
    } else {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(head.data(), length, digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Whether what stands under the position's name now is not the file the position was taken
// in. `before` is the byte just before the offset (none at offset 0).
bool is_other_file(const Position& at, const file_io::FileSlice& now, const std::string& first_line,
                   std::optional<char> before) {
    if (at.identity && *at.identity != now.identity) return true;
    if (!at.first_line.empty() && at.first_line != first_line) return true;
    if (now.size < at.offset) return true;
    // The offset always follows a line end; anything else there belongs to another file.
    return at.offset > 0 && before != '\n';
}

template <typename T> std::optional<T> unsigned_member(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<T>();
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
    // The members that name the file came later; a cursor without them (or with them
    // damaged) is taken as an earlier version's.
    const auto device = unsigned_member<std::uint64_t>(doc, "device");
    const auto inode = unsigned_member<std::uint64_t>(doc, "inode");
    if (device && inode) p.identity = file_io::FileIdentity{*device, *inode};
    if (const auto it = doc.find("first_line"); it != doc.end() && it->is_string()) {
        p.first_line = it->get<std::string>();
    }
    p.generation = unsigned_member<std::uint64_t>(doc, "generation").value_or(0);
    return p;
}

Status save_cursor(const std::filesystem::path& path, const Position& position) {
    nlohmann::ordered_json doc;
    doc["file"] = position.file;
    doc["offset"] = position.offset;
    if (position.identity) {
        doc["device"] = position.identity->volume;
        doc["inode"] = position.identity->index;
    }
    if (!position.first_line.empty()) doc["first_line"] = position.first_line;
    doc["generation"] = position.generation;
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
    Batch batch{from.file, from.generation, {}, from};
    const auto path = dir_ / from.file;
    // From the byte before the offset, which must end a line.
    const std::uint64_t before = from.offset > 0 ? 1 : 0;
    const auto slice = file_io::read_file_slice(path, from.offset - before, max_bytes + before, HEAD_BYTES);
    const std::uint64_t size = slice ? slice->size : 0;
    if (slice) {
        const auto first_line = first_line_hash(slice->head);
        std::optional<char> last_byte;
        if (before && !slice->bytes.empty()) last_byte = slice->bytes.front();
        if (is_other_file(from, *slice, first_line, last_byte)) {
            // Another file stands under the name (renamed over it, or cut short and written
            // anew): all of it is new, from its start.
            batch.next = Position{from.file, 0, slice->identity, first_line, from.generation + 1};
            return batch;
        }
        batch.next.identity = slice->identity;
        batch.next.first_line = first_line;
        const std::string_view buf = std::string_view(slice->bytes).substr(static_cast<std::size_t>(before));
        std::size_t start = 0;
        while (batch.lines.size() < max_lines) {
            const auto lf = buf.find('\n', start);
            if (lf == std::string::npos) break;
            std::size_t end = lf;
            if (end > start && buf[end - 1] == '\r') --end;
            if (end > start) batch.lines.push_back({std::string(buf.substr(start, end - start)), from.offset + start});
            start = lf + 1;
        }
        if (start == 0 && buf.size() >= max_bytes && batch.lines.empty()) {
            // One line longer than a whole read: no event of ours is; pass over it to its end.
            if (const auto after = line_end_after(path, from.offset + buf.size(), slice->identity)) {
                batch.next.offset = *after;
                return batch;
            }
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

std::optional<std::uint64_t> LogReader::line_end_after(const std::filesystem::path& path, std::uint64_t offset,
                                                       const file_io::FileIdentity& identity) const {
    constexpr std::size_t CHUNK = 1 << 20;
    while (true) {
        const auto slice = file_io::read_file_slice(path, offset, CHUNK, 0);
        if (!slice || slice->identity != identity || slice->bytes.empty()) return std::nullopt;
        if (const auto lf = slice->bytes.find('\n'); lf != std::string::npos) return offset + lf + 1;
        offset += slice->bytes.size();
    }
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

#include "alerts/geo_database.h"

#include <map>
#include <mutex>
#include <utility>

namespace vantrel {

GeoDatabaseFile::GeoDatabaseFile(std::filesystem::path path, std::chrono::milliseconds recheck)
    : file(std::move(path)), recheck(recheck) {}

GeoDatabases::GeoDatabases(std::chrono::milliseconds recheck) : recheck(recheck) {}

namespace {

// The files open in this process, so that every reader shares one mapping of each (its pages
// stay warm for the next reader, and a database is held in memory once).
std::shared_ptr<GeoDatabaseFile> shared_file(const std::filesystem::path& path, std::chrono::milliseconds recheck) {
    static std::mutex mutex;
    static std::map<std::pair<std::filesystem::path, std::chrono::milliseconds::rep>, std::weak_ptr<GeoDatabaseFile>>
        open;
    std::lock_guard lock(mutex);
    auto& slot = open[{path, recheck.count()}];
    if (auto file = slot.lock())
        return file;
    auto file = std::make_shared<GeoDatabaseFile>(path, recheck);
    slot = file;
    return file;
}

} // namespace

void GeoDatabases::reuse(std::vector<std::shared_ptr<GeoDatabaseFile>>& files,
                         const std::vector<std::filesystem::path>& paths, std::chrono::milliseconds recheck) {
    std::vector<std::shared_ptr<GeoDatabaseFile>> next;
    for (const auto& path : paths)
        next.push_back(shared_file(path, recheck));
    files = std::move(next);
}

void GeoDatabases::set_files(const std::vector<std::filesystem::path>& city_files,
                             const std::vector<std::filesystem::path>& asn_files) {
    reuse(city, city_files, recheck);
    reuse(asn, asn_files, recheck);
}

std::uint64_t GeoDatabases::generation() {
    std::uint64_t sum = 0;
    for (const auto& f : city)
        sum += f->generation();
    for (const auto& f : asn)
        sum += f->generation();
    return sum;
}

GeoDatabaseAnswer GeoDatabases::lookup(std::string_view text) {
    // Read once for all the files: reading the text costs as much as a file's lookup.
    const auto address = parse_ip(text);
    if (!address)
        return {};
    GeoDatabaseAnswer answer;
    for (const auto& f : city) {
        GeoDatabaseAnswer a = f->lookup(*address, GeoDatabaseFile::Members::place);
        if (!a.found)
            continue;
        answer = std::move(a);
        break;
    }
    for (const auto& f : asn) {
        GeoDatabaseAnswer a = f->lookup(*address, GeoDatabaseFile::Members::owner);
        if (!a.found)
            continue;
        answer.found = true;
        if (a.organisation)
            answer.organisation = std::move(a.organisation);
        if (a.asn)
            answer.asn = a.asn;
        break;
    }
    return answer;
}

} // namespace vantrel

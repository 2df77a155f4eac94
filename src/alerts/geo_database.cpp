#include "alerts/geo_database.h"

namespace vantrel {

GeoDatabaseFile::GeoDatabaseFile(std::filesystem::path path, std::chrono::milliseconds recheck)
    : file(std::move(path)), recheck(recheck) {}

GeoDatabases::GeoDatabases(std::chrono::milliseconds recheck) : recheck(recheck) {}

void GeoDatabases::reuse(std::vector<std::shared_ptr<GeoDatabaseFile>>& files,
                         const std::vector<std::filesystem::path>& paths, std::chrono::milliseconds recheck) {
    std::vector<std::shared_ptr<GeoDatabaseFile>> next;
    for (const auto& path : paths) {
        std::shared_ptr<GeoDatabaseFile> kept;
        for (const auto& f : files)
            if (f->path() == path)
                kept = f;
        next.push_back(kept ? kept : std::make_shared<GeoDatabaseFile>(path, recheck));
    }
    files = std::move(next);
}

void GeoDatabases::set_files(const std::vector<std::filesystem::path>& city_files,
                             const std::vector<std::filesystem::path>& asn_files) {
    reuse(city, city_files, recheck);
    reuse(asn, asn_files, recheck);
}

GeoDatabaseAnswer GeoDatabases::lookup(std::string_view address) {
    GeoDatabaseAnswer answer;
    for (const auto& f : city) {
        GeoDatabaseAnswer a = f->lookup(address);
        if (!a.found)
            continue;
        answer = std::move(a);
        break;
    }
    for (const auto& f : asn) {
        GeoDatabaseAnswer a = f->lookup(address);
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

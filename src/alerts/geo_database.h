#pragma once

#include "core/ip_address.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// What one MaxMind-format database holds for an address. A member the record lacks (or
// holds empty) stays unset; `found` is false when the database has no record at all.
struct GeoDatabaseAnswer {
    bool found = false;
    std::optional<std::string> city;
    std::optional<std::string> country; // the English name, a bare code turned into its name
    std::optional<std::string> organisation;
    std::optional<std::uint32_t> asn;
};

// True when this build reads .mmdb files (libmaxminddb was found when it was built).
bool geo_databases_supported();

// One .mmdb file, opened on first use and opened again when the file on disk changes (its
// size, modification time or identity), so a monthly update dropped in place is taken
// without a restart. The file is looked at again at most once per `recheck`. Reads the
// GeoLite2 City and ASN layouts (city.names.en, country.names.en, autonomous_system_*) and
// the flat one of DB-IP Lite as ip-location-db packs it (city, country_code). Lookups may
// come from any thread.
class GeoDatabaseFile {
public:
    explicit GeoDatabaseFile(std::filesystem::path path,
                             std::chrono::milliseconds recheck = std::chrono::milliseconds(1000));
    ~GeoDatabaseFile();
    GeoDatabaseFile(const GeoDatabaseFile&) = delete;
    GeoDatabaseFile& operator=(const GeoDatabaseFile&) = delete;

    // Which members a lookup reads: a city file's or an ASN file's.
    enum class Members { place, owner, all };

    // The record for an address literal (IPv4, IPv6, IPv4-mapped IPv6); not found for
    // anything else, or when the file cannot be read (one stderr line per failure).
    GeoDatabaseAnswer lookup(std::string_view address, Members members = Members::all);
    // The same for an address already read (a lookup in several files reads it once).
    GeoDatabaseAnswer lookup(const IpAddress& address, Members members = Members::all);
    // Counts the copies of the file opened so far; looks at the file when a check is due.
    std::uint64_t generation();
    const std::filesystem::path& path() const { return file; }

    struct Handle; // the open database, shared by lookups under way while it is replaced

private:
    std::shared_ptr<Handle> current();

    std::filesystem::path file;
    std::chrono::milliseconds recheck;
    std::mutex mutex;
    std::shared_ptr<Handle> open;
    std::uint64_t opened = 0;
    std::chrono::steady_clock::time_point checked_at{};
    bool checked = false;
    std::string last_error; // said once until it changes
};

// The city and ASN databases of the settings, each a list of files tried in order (DB-IP
// ships IPv4 and IPv6 apart). Set again when the settings change; files already open are kept.
class GeoDatabases {
public:
    explicit GeoDatabases(std::chrono::milliseconds recheck = std::chrono::milliseconds(1000));

    void set_files(const std::vector<std::filesystem::path>& city, const std::vector<std::filesystem::path>& asn);
    bool empty() const { return city.empty() && asn.empty(); }

    // The members of both kinds of file together: city and country from the first city
    // file that holds the address, organisation and number from the first ASN file that
    // does.
    GeoDatabaseAnswer lookup(std::string_view address);
    // Changes when any of the files was opened anew (a replacement taken): answers kept
    // from before are then stale.
    std::uint64_t generation();

private:
    static void reuse(std::vector<std::shared_ptr<GeoDatabaseFile>>& files,
                      const std::vector<std::filesystem::path>& paths, std::chrono::milliseconds recheck);

    std::chrono::milliseconds recheck;
    std::vector<std::shared_ptr<GeoDatabaseFile>> city;
    std::vector<std::shared_ptr<GeoDatabaseFile>> asn;
};

} // namespace vantrel

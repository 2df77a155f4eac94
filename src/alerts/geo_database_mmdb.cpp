/*
 * Reads .mmdb files through libmaxminddb. current() keeps one open Handle per file and, at most
 * once per recheck, compares the file's size and modification time with those of the open copy,
 * opening a fresh Handle when they differ. Lookups copy the Handle's shared_ptr, so a replacement
 * never closes a database a lookup is still reading. lookup turns the address into a sockaddr for
 * the library, and read_record copies the record's place and owner members into a
 * GeoDatabaseAnswer, trying the flat layout before the nested one. The mutex guards the handle,
 * the check time, the open count and the last error; the record reads run outside it.
 */
#include "alerts/geo_database.h"

#include "alerts/country_names.h"
#include "core/ip_address.h"
#include "core/metrics.h"

#include <maxminddb.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace vantrel {

// size and modified record the file as it was when this copy opened; current() compares them at
// each check. The destructor closes db, so the mapping lasts until the last lookup holding this
// Handle drops it.
struct GeoDatabaseFile::Handle {
    MMDB_s db{};
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    ~Handle() { MMDB_close(&db); }
};

namespace {

// An empty string counts as absent, so first_text moves on to the next path. The copy takes
// data_size bytes because utf8_string is not NUL-terminated.
std::optional<std::string> text_at(MMDB_entry_s* entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size == 0)
        return std::nullopt;
    return std::string(data.utf8_string, data.data_size);
}

// Only integer types that fit in 32 bits give a number: a negative int32, or a uint64 such as
// 5000000000, gives nullopt rather than a wrapped value.
std::optional<std::uint32_t> number_at(MMDB_entry_s* entry, const char* const* path) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data)
        return std::nullopt;
    switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
        return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
        return data.uint32;
    case MMDB_DATA_TYPE_INT32:
        if (data.int32 < 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(data.int32);
    case MMDB_DATA_TYPE_UINT64:
        if (data.uint64 > 0xFFFFFFFFu)
            return std::nullopt;
        return static_cast<std::uint32_t>(data.uint64);
    default:
        return std::nullopt;
    }
}

template <typename... Paths> std::optional<std::string> first_text(MMDB_entry_s* entry, const Paths&... paths) {
    std::optional<std::string> found;
    ((found ? void() : void(found = text_at(entry, paths))), ...);
    return found;
}

GeoDatabaseAnswer read_record(MMDB_entry_s* entry, GeoDatabaseFile::Members members) {
    static constexpr const char* city_names[] = {"city", "names", "en", nullptr};
    static constexpr const char* city_flat[] = {"city", nullptr};
    static constexpr const char* country_names[] = {"country", "names", "en", nullptr};
    static constexpr const char* country_iso[] = {"country", "iso_code", nullptr};
    static constexpr const char* country_flat[] = {"country_code", nullptr};
    static constexpr const char* as_org[] = {"autonomous_system_organization", nullptr};
    static constexpr const char* isp[] = {"isp", nullptr};
    static constexpr const char* organization[] = {"organization", nullptr};
    static constexpr const char* as_number[] = {"autonomous_system_number", nullptr};

    GeoDatabaseAnswer answer;
    // found is true here because the caller only calls this with an entry the library found.
    answer.found = true;
    if (members != GeoDatabaseFile::Members::owner) {
        // The flat layout first: DB-IP's files are the common case, and a GeoLite2 record
        // fails that walk at its first key.
        answer.city = first_text(entry, city_flat, city_names);
        // The country takes the flat country_code first, then names.en, and only when neither is
        // there the nested iso_code. A name found under names.en leaves code empty and is kept as
        // it is.
        auto code = text_at(entry, country_flat);
        if (!code) {
            answer.country = text_at(entry, country_names);
            if (!answer.country)
                code = text_at(entry, country_iso);
        }
        // A code goes through the table ("US" becomes "United States"); a code the table lacks is
        // kept as the bare code.
        if (code) {
            const std::string_view name = country_name(*code);
            answer.country = name.empty() ? std::move(*code) : std::string(name);
        }
    }
    if (members != GeoDatabaseFile::Members::place) {
        // The organisation is the AS organisation, else isp, else organization, whichever is the
        // first non-empty text.
        answer.organisation = first_text(entry, as_org, isp, organization);
        answer.asn = number_at(entry, as_number);
    }
    return answer;
}

} // namespace

bool geo_databases_supported() {
    return true;
}

GeoDatabaseFile::~GeoDatabaseFile() = default;

std::shared_ptr<GeoDatabaseFile::Handle> GeoDatabaseFile::current() {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // checked is needed because checked_at starts at the clock's zero. With recheck 1000 ms, calls
    // at 0 ms and 400 ms touch the disk once; a call at 1000 ms looks again.
    if (checked && now - checked_at < recheck)
        return open;
    checked = true;
    checked_at = now;

    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // When file_size fails, last_write_time is skipped so that ec keeps the first error.
    const auto modified = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(file, ec);
    std::string error;
    if (ec) {
        error = ec.message();
    } else if (open && open->size == size && open->modified == modified) {
        return open;
    } else {
        // The new copy opens into its own Handle, so a failed open leaves the copy in use
        // untouched.
        auto fresh = std::make_shared<Handle>();
        const int status = MMDB_open(file.string().c_str(), MMDB_MODE_MMAP, &fresh->db);
        if (status == MMDB_SUCCESS) {
            fresh->size = size;
            fresh->modified = modified;
            // Only a replacement is counted as a reload, not the first open.
            if (open)
                metrics::count("vantrel_geo_database_reloads_total");
            open = std::move(fresh);
            // opened is what generation() reports; GeoDatabases sums it to tell when kept answers
            // must be dropped.
            ++opened;
            last_error.clear();
            return open;
        }
        std::memset(&fresh->db, 0, sizeof fresh->db); // nothing for MMDB_close to free
        error = MMDB_strerror(status);
    }
    // The file that was readable stays in use while its replacement is missing or broken
    // (a copy still under way): the next check tries again.
    if (error != last_error) {
        // The same message is printed once, not at every recheck. A successful open clears
        // last_error, so a later failure with that same message is printed again.
        last_error = error;
        std::fprintf(stderr, "HoneypotVantrel: geolocation database %s cannot be read: %s%s\n", file.string().c_str(),
                     error.c_str(), open ? "; the copy read before stays in use" : "");
    }
    // This is null when no copy has ever opened; lookup answers not found.
    return open;
}

std::uint64_t GeoDatabaseFile::generation() {
    // The call to current() lets a due check count a new open before opened is read. current()
    // releases the lock before returning, so the lock is taken again here.
    current();
    std::lock_guard lock(mutex);
    return opened;
}

GeoDatabaseAnswer GeoDatabaseFile::lookup(std::string_view address, Members members) {
    const auto parsed = parse_ip(address);
    return parsed ? lookup(*parsed, members) : GeoDatabaseAnswer{};
}

GeoDatabaseAnswer GeoDatabaseFile::lookup(const IpAddress& address, Members members) {
    // The copy of the shared_ptr keeps this database open even when another thread swaps in a
    // replacement during the lookup.
    const std::shared_ptr<Handle> handle = current();
    if (!handle)
        return {};
    // A mapped address is looked up as the IPv4 address it carries: an IPv4 file holds
    // it, and IPv6 files keep IPv4 under ::/96, not under ::ffff:0:0/96.
    const IpAddress address_bytes = unmapped(address);
    // The storage is zeroed and only the family and address are set; the library reads no other
    // field.
    sockaddr_storage storage{};
    if (address_bytes.v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address_bytes.bytes.data(), 16);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        std::memcpy(&in4->sin_addr, address_bytes.bytes.data(), 4);
    }
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&handle->db, reinterpret_cast<const sockaddr*>(&storage), &error);
    // An IPv6 address in an IPv4-only file is simply not held there.
    if (error != MMDB_SUCCESS || !result.found_entry)
        return {};
    // The record is read without the mutex; the Handle held above keeps the entry's memory mapped.
    return read_record(&result.entry, members);
}

} // namespace vantrel

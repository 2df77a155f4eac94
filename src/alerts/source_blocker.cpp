/*
 * Keeps the firewall's blocks and the block list file in step for one blocker among several
 * processes. A shared ".lock" file beside the list is both the lock between processes and the
 * holder of a generation counter, and every write of the list raises that counter. refresh()
 * compares the counter with the one this blocker last saw and rereads the file only when they
 * differ. block_many() decides each request, asks the firewall once, merges the new entries under
 * the lock and saves. reconcile() lists the firewall now and then and puts back listed blocks it
 * lost; unblock, restore and sweep use the same lock-then-refresh order.
 */
#include "alerts/source_blocker.h"
#include "core/metrics.h"

#include "alerts/classification.h"
#include "core/app_files.h"
#include "core/file_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

namespace vantrel {

namespace {

// The block list path with ".lock" appended; the same file is locked by FileLock and read and
// written as the generation counter.
std::filesystem::path lock_file() {
    auto p = BLOCK_LIST_FILE();
    p += ".lock";
    return p;
}

// A cheap change marker made of size and modification time, such as "512:1234567". Any stat error
// gives nullopt, so the caller cannot tell an unchanged file from one it failed to read.
std::optional<std::string> file_stamp(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec)
        return std::nullopt;
    const auto time = std::filesystem::last_write_time(p, ec);
    if (ec)
        return std::nullopt;
    return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

} // namespace

void apply_block_result(Classification& c, const SourceBlocker::BlockResult& result) {
    using Outcome = SourceBlocker::Outcome;
    // Only outcomes where the firewall did not take the block rewrite the classification; a fresh
    // block or a standing one leaves it as the classifier set it.
    switch (result.outcome) {
    case Outcome::blocked:
    case Outcome::already_blocked:
        return;
    case Outcome::never_block:
        c.fw_status = FW_NOT_BLOCKED;
        c.recommendation = "Not blocked: " + result.address + " is on the never-block list.";
        return;
    case Outcome::exempt:
        c.fw_status = FW_NOT_BLOCKED;
        c.recommendation = "Not blocked: IPv6 loopback and link-local sources are never blocked.";
        return;
    case Outcome::not_an_address:
        c.fw_status = FW_BLOCK_FAILED;
        c.recommendation = "Block failed: the source is not an IP address.";
        return;
    case Outcome::failed:
        c.fw_status = FW_BLOCK_FAILED;
        c.recommendation = "Block failed: " + result.error + ". The source can still connect.";
        return;
    }
}

// Parses, then unmaps a v4-mapped IPv6 address and prints it in canonical form, so the same source
// always becomes one key in the index and in the firewall listing.
std::optional<std::string> block_address_of(std::string_view text) {
    const auto parsed = parse_ip(text);
    if (!parsed)
        return std::nullopt;
    return unmapped(*parsed).text();
}

// Binds every firewall call to the platform layer. The restore, block_many and put_back adapters
// copy each item into the platform's own RestoreItem before the call.
SourceBlocker::Firewall SourceBlocker::system_firewall() {
    Firewall f;
    f.block = [](std::string_view address, std::optional<TimePoint> expires, TimePoint now) {
        return platform::block_source_until(address, expires, now);
    };
    f.unblock = [](std::string_view address) { return platform::unblock_source(address); };
    f.unblock_all = [] { return platform::unblock_all_sources(); };
    f.restore = [](const std::vector<RestoreItem>& items, TimePoint now) {
        std::vector<platform::RestoreItem> converted;
        converted.reserve(items.size());
        for (const auto& item : items)
            converted.push_back({item.address, item.expires});
        return platform::restore_blocks(converted, now);
    };
    f.sweep = [](TimePoint now) { return platform::sweep_expired_blocks(now); };
    f.block_many = [](const std::vector<RestoreItem>& items, TimePoint now) {
        std::vector<platform::RestoreItem> converted;
        converted.reserve(items.size());
        for (const auto& item : items)
            converted.push_back({item.address, item.expires});
        return platform::block_sources(converted, now);
    };
    f.list = []() -> Result<Firewall::Listing> {
        auto listed = platform::list_blocked_sources();
        if (!listed)
            return Result<Firewall::Listing>::failure(listed.error);
        // Moves the listed addresses and the complete flag into this class's Listing, so callers
        // never see the platform type.
        return Result<Firewall::Listing>::success({std::move(listed.value->addresses), listed.value->complete});
    };
    f.put_back = [](const std::vector<RestoreItem>& items, TimePoint now) {
        std::vector<platform::RestoreItem> converted;
        converted.reserve(items.size());
        for (const auto& item : items)
            converted.push_back({item.address, item.expires});
        return platform::put_back_blocks(converted, now);
    };
    f.rebuilds = [] { return platform::firewall_table_rebuilds(); };
    return f;
}

SourceBlocker::SourceBlocker(Clock c, Firewall f) : clock(std::move(c)), firewall(std::move(f)) {}

const BlockSettings& SourceBlocker::settings() {
    // Read anew whenever the settings file changed, like every other user of the settings;
    // a stat per blocked line instead of a parse.
    auto stamp = file_stamp(CONFIG_FILE());
    // Rereads when nothing was cached yet, when the stamp changed, or when stat failed. A missing
    // or unreadable settings file is therefore parsed again on every call, not once.
    if (!settings_stamp || stamp != settings_stamp || !stamp) {
        cached_settings = block_settings(load_config());
        report_block_settings_errors(cached_settings);
        // A failed stat is stored as an empty stamp, so the first check above sees a cached value.
        settings_stamp = stamp ? stamp : std::optional<std::string>(std::string());
    }
    return cached_settings;
}

BlockDecision SourceBlocker::decide(std::string_view source) {
    return decide_block(source, settings());
}

// A missing or unreadable lock file, or text that is not a number, leaves the value at 0;
// from_chars leaves its output untouched when it fails.
std::uint64_t SourceBlocker::stored_generation() const {
    // Never through a link planted under the lock's name.
    const auto text = file_io::read_regular_file(lock_file());
    std::uint64_t value = 0;
    if (text)
        std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

void SourceBlocker::bump_generation() {
    // Reads the current counter from disk rather than using the cached one, so a counter already
    // raised by another copy goes up from its value.
    const std::uint64_t next = stored_generation() + 1;
    // Written in place (other copies lock this very file), never through a planted link.
    const Status written = file_io::overwrite_file(lock_file(), std::to_string(next), file_io::OWNER_ONLY_MODE);
    // If the write failed, the held generation is forgotten, so the next refresh() reloads rather
    // than trust a counter that is not on disk.
    generation = written ? std::optional<std::uint64_t>(next) : std::nullopt;
}

Status SourceBlocker::load() {
    auto read = read_block_list(BLOCK_LIST_FILE());
    if (!read)
        return Status::failure(read.error);
    // Said once per entry and process: the file is read anew whenever another blocker
    // changed it.
    static std::mutex reported_lock;
    static std::set<std::string> reported;
    // The set and its mutex are static, so a rejected line read by any blocker in this process is
    // printed at most once, however often the file is reloaded.
    for (const std::string& why : read.value->rejected) {
        std::lock_guard guard(reported_lock);
        if (reported.insert(why).second)
            std::fprintf(stderr, "HoneypotVantrel: blocked_addresses.json: %s; the entry is left out of the blocks\n",
                         why.c_str());
    }
    entries = std::move(read.value->entries);
    index.clear();
    // The file keeps one entry per address; should a hand edit repeat one, the last wins.
    std::vector<BlockEntry> unique;
    unique.reserve(entries.size());
    for (auto& e : entries) {
        if (auto canonical = block_address_of(e.address))
            e.address = *canonical;
        auto [it, fresh] = index.emplace(e.address, unique.size());
        if (fresh)
            unique.push_back(std::move(e));
        else
            unique[it->second] = std::move(e);
    }
    entries = std::move(unique);
    return Status::success();
}

Status SourceBlocker::refresh() {
    const std::uint64_t stored = stored_generation();
    // The file is reread only when the held generation is unknown or differs from the one on disk;
    // callers force a reread by clearing generation first.
    if (generation && *generation == stored)
        return Status::success();
    const Status loaded = load();
    if (loaded)
        generation = stored;
    return loaded;
}

Status SourceBlocker::save() {
    const TimePoint now = clock();
    // Expired entries leave the file on every save, and the index is rebuilt because erasing moved
    // the positions.
    std::erase_if(entries, [now](const BlockEntry& e) { return e.expired_at(now); });
    index.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
        index.emplace(entries[i].address, i);
    const Status written = write_block_list(BLOCK_LIST_FILE(), entries);
    // The counter is raised even when the write failed, so other copies still reread rather than
    // trust their copy.
    bump_generation();
    return written;
}

SourceBlocker::BlockResult SourceBlocker::block(std::string_view source, std::string_view reason,
                                                std::string_view port) {
    const BlockRequest request{source, reason, port};
    return block_many({&request, 1}).front();
}

std::vector<SourceBlocker::BlockResult> SourceBlocker::block_many(std::span<const BlockRequest> requests) {
    // Lost blocks are put back before new ones are asked for, so an address listed but lost is
    // known as unrestored when block_now() decides on it.
    reconcile_if_due(clock());
    auto results = block_now(requests);
    // A block that found our table gone set it up anew with its own address alone.
    if (table_rebuilt())
        reconcile();
    return results;
}

bool SourceBlocker::table_rebuilt() const {
    // Needs all three hooks; without list or put_back no rebuild could be acted on, so none is
    // reported.
    return firewall.list && firewall.put_back && firewall.rebuilds && firewall.rebuilds() != seen_rebuilds;
}

void SourceBlocker::reconcile_if_due(TimePoint now) {
    if (!firewall.list || !firewall.put_back)
        return;
    // Runs on the first call, a minute after the last run, when the clock went backwards, or when
    // the firewall rebuilt its table since the last look.
    if (!last_reconcile || now - *last_reconcile >= std::chrono::minutes(1) || now < *last_reconcile || table_rebuilt())
        reconcile();
}

Result<std::size_t> SourceBlocker::reconcile() {
    const TimePoint now = clock();
    // Stamped before anything can fail, so a failing listing is retried only a minute later, not
    // on every block.
    last_reconcile = now;
    if (!firewall.list || !firewall.put_back)
        return Result<std::size_t>::success(0);
    // Prints a line only when it differs from the last one printed, so a firewall that keeps
    // refusing gives one message until the reason changes or a run succeeds.
    const auto said_once = [this](const std::string& line) {
        if (line == last_reconcile_error)
            return;
        last_reconcile_error = line;
        std::fprintf(stderr, "HoneypotVantrel: %s\n", line.c_str());
    };
    // Under the block list's lock: an unblock from another copy lifts the firewall's block
    // and the entry together, never between our listing and our putting back.
    platform::FileLock lock(lock_file());
    // The rebuild counter is taken before listing, so a rebuild that happens during this run is
    // seen by the next table_rebuilt().
    if (firewall.rebuilds)
        seen_rebuilds = firewall.rebuilds();
    // Forces refresh() to reread under the lock, taking in an unblock another copy made just
    // before.
    generation = std::nullopt;
    if (const Status read = refresh(); !read) {
        said_once("the firewall was not compared with the block list: " + read.error);
        return Result<std::size_t>::failure(read.error);
    }
    const auto listed = firewall.list();
    if (!listed) {
        said_once("the firewall was not compared with the block list: " + listed.error);
        return Result<std::size_t>::failure(listed.error);
    }
    std::unordered_set<std::string> present;
    for (const std::string& address : listed.value->addresses)
        present.insert(block_address_of(address).value_or(address));
    std::vector<RestoreItem> missing;
    std::size_t live = 0;
    for (const BlockEntry& e : entries) {
        if (e.expired_at(now))
            continue;
        ++live;
        if (!present.contains(e.address))
            missing.push_back({e.address, e.expires});
    }
    // Nothing listed, nothing to put back: the next block sets the firewall up as always.
    if (missing.empty() && (listed.value->complete || live == 0)) {
        unrestored.clear();
        last_reconcile_error.clear();
        return Result<std::size_t>::success(0);
    }
    const Status put = firewall.put_back(missing, now);
    if (!put) {
        // Every address that could not be put back is remembered, so block_now() asks the firewall
        // for it again instead of answering already_blocked.
        unrestored.clear();
        for (const RestoreItem& item : missing)
            unrestored.insert(item.address);
        metrics::count("vantrel_blocks_restored_total", {{"result", "failed"}}, missing.size());
        said_once(std::to_string(missing.size()) +
                  (missing.size() == 1 ? " blocked address is" : " blocked addresses are") +
                  " missing from the firewall and could not be put back (" + put.error +
                  "); their alerts say [BLOCK FAILED] until a block takes");
        return Result<std::size_t>::failure(put.error);
    }
    unrestored.clear();
    last_reconcile_error.clear();
    metrics::count("vantrel_blocks_restored_total", {{"result", "made"}}, missing.size());
    if (missing.empty())
        std::fprintf(stderr, "HoneypotVantrel: the firewall had lost the honeypot's drop rules; set them up again\n");
    else
        std::fprintf(stderr, "HoneypotVantrel: the firewall had lost %zu blocked address%s (%s%s); re-added %s\n",
                     missing.size(), missing.size() == 1 ? "" : "es", missing.front().address.c_str(),
                     missing.size() == 1 ? "" : " and others", missing.size() == 1 ? "it" : "them");
    return Result<std::size_t>::success(missing.size());
}

std::vector<SourceBlocker::BlockResult> SourceBlocker::block_now(std::span<const BlockRequest> requests) {
    std::vector<BlockResult> results(requests.size());
    // Requests whose address needs a new block, and for each such address the request that
    // asked first.
    std::vector<std::size_t> pending;
    // Maps each address to the index of its first request; later duplicates point to that
    // request's firewall status.
    std::unordered_map<std::string, std::size_t> first_asked;
    std::unordered_set<std::string> relisted; // listed addresses whose lost block is made anew
    const TimePoint now = clock();
    bool refreshed = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const BlockDecision decision = decide(requests[i].source);
        BlockResult& result = results[i];
        result = {Outcome::failed, decision.address, {}};
        switch (decision.verdict) {
        case BlockVerdict::not_an_address:
            result.outcome = Outcome::not_an_address;
            continue;
        case BlockVerdict::exempt:
            result.outcome = Outcome::exempt;
            continue;
        case BlockVerdict::never_block:
            result.outcome = Outcome::never_block;
            continue;
        case BlockVerdict::block:
            break;
        }
        // The file is reread only once per batch, and only when some request really wants a block.
        if (!refreshed) {
            refresh();
            refreshed = true;
        }
        // A listed, unexpired entry stops the request unless reconcile() failed to put it back; an
        // expired entry falls through and is blocked as a new one.
        if (auto it = index.find(decision.address); it != index.end() && !entries[it->second].expired_at(now)) {
            // Listed, but lost by the firewall and not put back: the firewall is asked again.
            if (!unrestored.contains(decision.address)) {
                result.outcome = Outcome::already_blocked;
                continue;
            }
            relisted.insert(decision.address);
        }
        first_asked.emplace(decision.address, i);
        pending.push_back(i);
    }
    if (pending.empty())
        return results;

    std::optional<TimePoint> expires;
    // A duration of 0 or less gives no expiry, a block that stands until lifted. With 60, a block
    // asked for at 12:00:00 expires at 13:00:00.
    if (const auto minutes = settings().duration_minutes; minutes > 0)
        expires = now + std::chrono::minutes(minutes);
    // A relisted address keeps the expiry already in its entry, so blocking it again does not
    // extend it.
    const auto expiry_of = [&](const std::string& address) {
        if (!relisted.contains(address))
            return expires;
        return entries[index.at(address)].expires;
    };

    // The firewall: one call for every new address, or one per address.
    std::vector<std::size_t> firsts;
    for (const std::size_t i : pending)
        if (first_asked.at(results[i].address) == i)
            firsts.push_back(i);
    std::unordered_map<std::string, Status> status_of;
    // One call covers every new address only when there are at least two and the hook exists. That
    // call's single status is then shared, so one refusal marks every address in the batch failed.
    if (firsts.size() > 1 && firewall.block_many) {
        std::vector<RestoreItem> items;
        items.reserve(firsts.size());
        for (const std::size_t i : firsts)
            items.push_back({results[i].address, expiry_of(results[i].address)});
        const Status blocked = firewall.block_many(items, now);
        for (const std::size_t i : firsts)
            status_of.emplace(results[i].address, blocked);
    } else {
        for (const std::size_t i : firsts)
            status_of.emplace(results[i].address,
                              firewall.block(results[i].address, expiry_of(results[i].address), now));
    }
    std::vector<BlockEntry> taken;
    for (const std::size_t i : pending) {
        BlockResult& result = results[i];
        const Status& blocked = status_of.at(result.address);
        const bool first = first_asked.at(result.address) == i;
        // Counted once per address, not once per request.
        if (first)
            metrics::count("vantrel_blocks_total", {{"result", blocked ? "made" : "failed"}});
        // A refused block leaves the outcome failed for the first request and for every duplicate
        // of the same address.
        if (!blocked) {
            result.error = blocked.error;
            continue;
        }
        result.outcome = first ? Outcome::blocked : Outcome::already_blocked;
        if (!first)
            continue;
        if (relisted.contains(result.address)) {
            // Its entry stands as it was (first blocked, expiry); only the firewall had lost it.
            unrestored.erase(result.address);
            continue;
        }
        // first_blocked is rounded down and the expiry up to whole seconds, so a stored block
        // never ends before the time it was given.
        BlockEntry entry{result.address, std::chrono::floor<std::chrono::seconds>(now), expires,
                         std::string(requests[i].reason), std::string(requests[i].port)};
        if (entry.expires)
            entry.expires = std::chrono::ceil<std::chrono::seconds>(*entry.expires);
        taken.push_back(std::move(entry));
    }
    if (taken.empty())
        return results;

    const auto not_kept = [&taken](const std::string& why) {
        if (taken.size() == 1)
            std::fprintf(stderr, "HoneypotVantrel: the block of %s is not kept for the next start: %s\n",
                         taken.front().address.c_str(), why.c_str());
        else
            std::fprintf(stderr,
                         "HoneypotVantrel: the blocks of %zu addresses (%s and others) are not kept for the "
                         "next start: %s\n",
                         taken.size(), taken.front().address.c_str(), why.c_str());
    };
    // The merge happens under the lock and after a reread, so entries another copy wrote since our
    // last read are kept.
    platform::FileLock lock(lock_file());
    if (const Status read = refresh(); !read) {
        // Never overwrite a file we could not read: the operator's entries would be lost.
        not_kept(read.error);
        return results;
    }
    for (BlockEntry& entry : taken) {
        // An existing entry for the address, such as an expired one still in the file or one
        // another copy added meanwhile, is replaced rather than duplicated.
        if (auto it = index.find(entry.address); it != index.end()) {
            entries[it->second] = std::move(entry);
        } else {
            index.emplace(entry.address, entries.size());
            entries.push_back(std::move(entry));
        }
    }
    // The cap is applied after merging, so the new blocks count toward it and the oldest ones
    // leave first.
    lift_oldest_over(settings().max_blocked, now);
    if (const Status saved = save(); !saved)
        not_kept(saved.error);
    return results;
}

void SourceBlocker::lift_oldest_over(std::size_t cap, TimePoint now) {
    std::erase_if(entries, [now](const BlockEntry& e) { return e.expired_at(now); });
    if (entries.size() <= cap)
        return;
    // For example, a cap of 100 with 103 unexpired entries gives an excess of 3. Only the first
    // three positions are sorted, oldest first_blocked first and ties by list position.
    const std::size_t excess = entries.size() - cap;
    // Oldest first; among blocks of the same second, the one listed first.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end(),
                      [this](std::size_t a, std::size_t b) {
                          return entries[a].first_blocked != entries[b].first_blocked
                                     ? entries[a].first_blocked < entries[b].first_blocked
                                     : a < b;
                      });
    std::vector<bool> lifted(entries.size(), false);
    for (std::size_t k = 0; k < excess; ++k) {
        const BlockEntry& oldest = entries[order[k]];
        const Status unblocked = firewall.unblock(oldest.address);
        // A block that cannot be lifted keeps its entry, so the list can stay over the cap until a
        // later call lifts it.
        if (!unblocked) {
            // Still blocked, so still listed: the next new block tries again.
            std::fprintf(stderr,
                         "HoneypotVantrel: more than %zu blocked addresses (max_blocked_addresses), but the oldest "
                         "block, of %s, could not be lifted: %s\n",
                         cap, oldest.address.c_str(), unblocked.error.c_str());
            continue;
        }
        std::fprintf(stderr,
                     "HoneypotVantrel: more than %zu blocked addresses (max_blocked_addresses): lifted the oldest "
                     "block, of %s (blocked since %s)\n",
                     cap, oldest.address.c_str(), utc_text(oldest.first_blocked).c_str());
        lifted[order[k]] = true;
    }
    std::size_t position = 0;
    // The counter moves with each entry visited, so each lifted flag matches the entry's position
    // before erasing; the index is rebuilt because positions moved.
    std::erase_if(entries, [&lifted, &position](const BlockEntry&) { return lifted[position++]; });
    index.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
        index.emplace(entries[i].address, i);
}

Result<std::size_t> SourceBlocker::restore() {
    // Loads unconditionally and adopts the stored generation, since nothing was held yet at start.
    const Status loaded = load();
    if (!loaded)
        return Result<std::size_t>::failure(loaded.error);
    generation = stored_generation();
    const TimePoint now = clock();
    std::vector<RestoreItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries)
        if (!e.expired_at(now))
            items.push_back({e.address, e.expires});
    // The expired sweep runs before the restore, and last_sweep is stamped so sweep_if_due() waits
    // its minute from start.
    if (firewall.sweep)
        firewall.sweep(now);
    last_sweep = now;
    if (items.empty())
        return Result<std::size_t>::success(0);
    // Gives the number of items handed to the firewall; a refusal is one failure for all of them.
    const Status restored = firewall.restore(items, now);
    if (!restored)
        return Result<std::size_t>::failure(restored.error);
    return Result<std::size_t>::success(items.size());
}

Result<std::vector<BlockEntry>> SourceBlocker::list() {
    if (const Status loaded = load(); !loaded)
        return Result<std::vector<BlockEntry>>::failure(loaded.error);
    // load() did not take the counter, so the generation is cleared to make the next refresh()
    // reread.
    generation = std::nullopt;
    const TimePoint now = clock();
    std::vector<BlockEntry> live;
    for (const auto& e : entries)
        if (!e.expired_at(now))
            live.push_back(e);
    return Result<std::vector<BlockEntry>>::success(std::move(live));
}

Status SourceBlocker::unblock(std::string_view text, bool* was_listed) {
    const auto address = block_address_of(text);
    if (!address)
        return Status::failure("\"" + std::string(text) + "\" is not an IP address");
    // The lock first: a reconciling copy must not put the block back between the two steps.
    platform::FileLock lock(lock_file());
    const Status lifted = firewall.unblock(*address);
    // A refused firewall call returns before the file is touched, so the entry stays and still
    // describes a live block.
    if (!lifted)
        return lifted;
    unrestored.erase(*address);
    generation = std::nullopt; // read what is there now, under the lock
    if (const Status loaded = refresh(); !loaded)
        return loaded;
    const auto it = index.find(*address);
    if (was_listed)
        *was_listed = it != index.end();
    if (it == index.end())
        return Status::success();
    // Erasing shifts positions, and save() rebuilds the index afterwards.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
    return save();
}

Result<std::size_t> SourceBlocker::unblock_all() {
    platform::FileLock lock(lock_file());
    const Status lifted = firewall.unblock_all();
    if (!lifted)
        return Result<std::size_t>::failure(lifted.error);
    unrestored.clear();
    generation = std::nullopt;
    if (const Status loaded = refresh(); !loaded)
        return Result<std::size_t>::failure(loaded.error);
    const TimePoint now = clock();
    // Only unexpired entries count as removed, though the expired ones are cleared and written
    // away too.
    const auto removed = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [now](const BlockEntry& e) { return !e.expired_at(now); }));
    entries.clear();
    if (const Status saved = save(); !saved)
        return Result<std::size_t>::failure(saved.error);
    return Result<std::size_t>::success(removed);
}

bool SourceBlocker::sweep_if_due() {
    const TimePoint now = clock();
    // Reconcile is checked on every call, even when the sweep itself is not yet due.
    reconcile_if_due(now);
    // last_sweep starts at the clock's epoch, so the first call sweeps unless restore() stamped
    // it.
    if (now - last_sweep < std::chrono::minutes(1))
        return false;
    last_sweep = now;
    // A reread outside the lock only decides whether any entry expired; when none did, nothing is
    // written and no lock is taken.
    refresh();
    const bool any_expired =
        std::any_of(entries.begin(), entries.end(), [now](const BlockEntry& e) { return e.expired_at(now); });
    if (!any_expired)
        return true;
    if (firewall.sweep)
        firewall.sweep(now);
    // The lock is taken and the file reread before the save, so only entries as they stand now are
    // rewritten, and save() drops the expired ones.
    platform::FileLock lock(lock_file());
    generation = std::nullopt;
    if (refresh())
        save();
    return true;
}

} // namespace vantrel

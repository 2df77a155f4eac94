/*
 * Keeps per-source and total counts under one mutex; try_take checks the total first, and a
 * per-source cap of 0 refuses every source.
 */
#include "decoys/source_caps.h"

namespace vantrel::decoys {

bool SourceCaps::try_take(const std::string& source) {
    std::lock_guard guard(lock);
    if (total >= cap.total || cap.per_source == 0)
        return false;
    std::size_t& mine = by_source[source];
    if (mine >= cap.per_source)
        return false;
    ++mine;
    ++total;
    return true;
}

void SourceCaps::give_back(const std::string& source) {
    std::lock_guard guard(lock);
    const auto it = by_source.find(source);
    // A source that holds nothing is ignored, so an extra give_back cannot push either count below
    // zero.
    if (it == by_source.end() || it->second == 0)
        return;
    --total;
    // An address gone quiet leaves nothing behind: a sweep of many sources costs no memory.
    if (--it->second == 0)
        by_source.erase(it);
}

std::size_t SourceCaps::held() const {
    std::lock_guard guard(lock);
    return total;
}

std::size_t SourceCaps::held_by(const std::string& source) const {
    std::lock_guard guard(lock);
    const auto it = by_source.find(source);
    return it == by_source.end() ? 0 : it->second;
}

} // namespace vantrel::decoys

/*
 * Holds one process-wide history index, which is made and started only when the settings have
 * history_index set to true and the build has SQLite. Otherwise the pointer stays null, and
 * process_index() hands that null to its callers.
 */
#include "history/index.h"

#include "core/app_files.h"
#include "core/settings.h"

#include <iostream>

namespace vantrel::history {
namespace {

// The function-local static is made on first use, so callers never touch an uninitialised pointer.
std::unique_ptr<Index>& the_index() {
    static std::unique_ptr<Index> index;
    return index;
}

} // namespace

Index* process_index() {
    return the_index().get();
}

void start_process_index(Classifier classify) {
    const Settings settings = load_config();
    const auto it = settings.find("history_index");
    // A missing or null setting leaves the index off without a message. A non-boolean value is
    // reported first and also leaves it off.
    if (it == settings.end() || it->is_null())
        return;
    if (!it->is_boolean()) {
        std::cerr << "Honeypot Vantrel: settings: history_index must be true or false, not " << it->dump()
                  << "; the history index stays off\n";
        return;
    }
    if (!it->get<bool>())
        return;
    if (!index_available()) {
        std::cerr << "Honeypot Vantrel: this build has no history index (SQLite was not found); history_index "
                     "is ignored\n";
        return;
    }
    IndexOptions options;
    options.database = APP_DIR() / "history.sqlite";
    options.log_dir = LOG_DIR();
    options.classify = std::move(classify);
    // Assigning replaces any index already held, destroying the old one before the new one starts.
    the_index() = std::make_unique<Index>(std::move(options));
    the_index()->start();
}

} // namespace vantrel::history

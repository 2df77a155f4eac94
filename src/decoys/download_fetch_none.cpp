// fetch_download in a build without the HTTP client: nothing is fetched.
#include "decoys/download_fetcher.h"

namespace vantrel::decoys {

FetchEntry fetch_download(const std::string& url, const shell::FetchSettings&, Quarantine&,
                          const std::function<bool()>&) {
    FetchEntry entry = fetch_entry(url);
    entry["error"] = "not fetched: this build has no HTTP client";
    return entry;
}

} // namespace vantrel::decoys

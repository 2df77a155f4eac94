// The build without SQLite: the index never opens, and every reader of it finds none.
#include "history/index.h"

namespace vantrel::history {

struct Index::Impl {};

bool index_available() {
    return false;
}

Index::Index(IndexOptions o) : options(std::move(o)) {}
Index::~Index() = default;
void Index::start() {}
void Index::feed(std::vector<FedLine>) {}
void Index::files_removed() {}
void Index::wait_idle() {}
std::unique_ptr<Reader> Index::reader() const {
    return nullptr;
}
void Index::run() {}

} // namespace vantrel::history

#pragma once

#include "decoys/conversation.h"

#include <memory>
#include <string>

namespace vantrel::decoys {

// What an Elasticsearch build writes in its "/" document and headers.
struct ElasticsearchIdentity {
    std::string cluster_name;
    std::string version;
    std::string build_flavor;
    std::string build_type;
    std::string build_hash;
    std::string build_date;
    std::string lucene_version;
    std::string minimum_wire_version;
    std::string minimum_index_version;
    // 7.14 and later send "X-elastic-product: Elasticsearch" before the other headers.
    bool product_header = false;
};

// 7.10.2 (the default machine's: the last release scanners' fingerprints name) and 7.17.9.
const ElasticsearchIdentity& elasticsearch_7_10();
const ElasticsearchIdentity& elasticsearch_7_17();

std::unique_ptr<Conversation> make_elasticsearch_conversation_for(const ElasticsearchIdentity& identity);

} // namespace vantrel::decoys

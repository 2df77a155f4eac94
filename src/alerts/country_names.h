#pragma once

#include <string_view>

namespace vantrel {

// The English name of an ISO 3166-1 alpha-2 country code ("US" -> "United States"), or an
// empty view for a code not in the table. Databases that hold only the code still give the
// alert the country's name, as the online service does.
std::string_view country_name(std::string_view code);

} // namespace vantrel

// The strict reader for replies that are read element by element, where one
// bad element must not cost its neighbours (a list of jobs from the
// service): an object that holds a key twice becomes null in place; every
// other fault still fails the whole text, as parse_strict does.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tallowmere::json {

std::expected<Json, std::string> parse_strict_nulling_duplicates(std::string_view text);

}  // namespace tallowmere::json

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

// The strict reader for maps keyed by name where a repeated name means "the
// later entry replaces the earlier one" (files that were edited by hand or
// merged): an object opened at nesting depth `depth` (0 is the top-level
// value, 1 a member or element of it) keeps the later member of a repeated
// key. A repeated key at any other depth still fails the whole text.
std::expected<Json, std::string> parse_strict_keeping_last_duplicates(std::string_view text, std::size_t depth);

}  // namespace tallowmere::json

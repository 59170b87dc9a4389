// Optional fields of records written out: absent values become null.
#pragma once

#include <optional>

#include "util/json.h"

namespace tallowmere::json {

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace tallowmere::json

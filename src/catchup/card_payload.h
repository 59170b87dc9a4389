// A card's payload as a generic JSON value, for the commands that change one
// or two keys of it and write the rest back as it was.
#pragma once

#include <expected>
#include <string_view>

#include "backend/mod.h"
#include "chat/records.h"
#include "util/json.h"

namespace tallowmere::catchup {

// The card's payloadJson parsed (an absent one reads as an empty object); a
// text that does not parse is Decode with the reader's fault.
std::expected<json::Json, backend::BackendError> generic_payload(const chat::ChatMessage& card);

// The payload with `key` set. A null payload becomes an object first; one
// that is neither (an array, a string, a number) cannot take a key and is
// refused with Decode, so the card is written back only as it can be read.
std::expected<json::Json, backend::BackendError> with_key(json::Json payload, std::string_view key, json::Json value);

}  // namespace tallowmere::catchup

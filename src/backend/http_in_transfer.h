// A stream whose handler runs within the transfer itself.
#pragma once

#include <atomic>
#include <expected>

#include "backend/http.h"

namespace tallowmere::backend {

// HttpClient::stream, with on_head and on_chunk called from within the
// transfer, on the thread that drives it, with libcurl's own buffer, while
// the caller waits. From a task of the runtime this saves the copy of every
// piece through the hand-over buffer, which for a body of megabytes is the
// largest cost of the call. Only for handlers that are quick and never wait
// (no service call, no fiber wait, no lock anyone holds for long): while
// they run, every other transfer of that thread waits.
std::expected<StreamEnd, TransportError> stream_in_transfer(const HttpClient& client, const HttpRequest& request,
                                                            const StreamHandler& handler,
                                                            const std::atomic<bool>* cancel = nullptr);

}  // namespace tallowmere::backend

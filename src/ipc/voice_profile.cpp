/*
 * Handles the two writing-profile commands by passing them to the catchup module with the backend
 * client from the call's state, and turns a backend error into a rejected Reply that carries its
 * text.
 */
#include "ipc/voice_profile.h"

#include "app/app_state.h"
#include "catchup/voice_profile.h"

namespace tallowmere::ipc::voice_profile {

Reply voice_profile_rebuild(Call& call) {
  auto summary = tallowmere::catchup::rebuild_voice_profile(*call.state->backend_client);
  if (!summary) return reject(backend::backend_error_to_string(summary.error()));
  // Moved because dereferencing the result gives an lvalue, which would otherwise be copied.
  return std::move(*summary);
}

Reply voice_profile_set_override(Call& call) {
  auto done = tallowmere::catchup::set_voice_override(*call.state->backend_client, call.args.string("key"),
                                          call.args.boolean("value"));
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

}  // namespace tallowmere::ipc::voice_profile

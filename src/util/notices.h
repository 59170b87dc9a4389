// Things the user should hear about once that are no error of an action:
// the program carries on, but differently than they would expect (say, a
// sign-in that will not survive a restart). Any layer may post one; the
// desktop shell shows each to the user and lets the pages list them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::notices {

struct Notice {
  std::string id;    // stable, for the pages ("session-not-kept")
  std::string text;  // for the user
  bool operator==(const Notice&) const = default;
};

// Records the notice and tells the listener; a notice whose id was posted
// before is ignored, so each is told once per run.
void post(std::string_view id, std::string_view text);
// Every notice posted so far, oldest first.
std::vector<Notice> all();
// The one listener (the shell), called on the posting thread for each new
// notice; replaces an earlier one; an empty function removes it.
void set_listener(std::function<void(const Notice&)> listener);
// Forgets every notice (tests).
void reset();

}  // namespace tallowmere::notices

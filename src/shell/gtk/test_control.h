// A control socket for the shell's own tests, enabled only when the
// environment variable TALLOWMERE_TEST_CONTROL names a socket path. One JSON
// request per line, one JSON answer per line ({"ok": …} or {"err": "…"}):
//   {"op":"status"}                                 pages ready, setup done
//   {"op":"window","window":"main"}                 what the window was given
//   {"op":"state","window":"main"}                  Shell::window_state
//   {"op":"eval","window":"main","js":"return 1"}   async function body, awaited
//   {"op":"screenshot","window":"main","path":"…"}  PNG of the page
//   {"op":"size","window":"main","width":720,"height":520}  Shell::set_window_size
//   {"op":"show","window":"hud"}                    Shell::show_window
//   {"op":"notify","title":"…","body":"…"}          Shell::notify
//   {"op":"close","window":"main"}                  a close request
// It never exists in a normal run. With it, TALLOWMERE_TEST_ENDPOINTS may
// name the endpoints file of fake services (see lib/run.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/test_endpoints.h"
#include "util/json.h"

namespace tallowmere::shell::gtk {

class GtkShell;

class TestControl {
 public:
  inline static constexpr const char* k_variable = k_test_control_variable;

  // `status` adds fields to the "status" answer; runs on the main thread.
  static std::unique_ptr<TestControl> start_from_environment(GtkShell& shell,
                                                             std::function<json::Json()> status);
  ~TestControl();

  struct Impl;

 private:
  TestControl();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::shell::gtk

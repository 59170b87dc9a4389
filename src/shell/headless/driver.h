// The headless driver: `tallowmere --headless [--endpoints FILE]`.
//
// Runs the real dispatcher with HeadlessShell and the simulated platform,
// driven by JSON lines on standard input; answers on standard output, one
// JSON object per line; logs go to standard error.
//
// In:
//   {"id": <any>, "cmd": "<name>", "args": <any JSON>}
//   {"id": <any>, "cmd": "<name>", "bytes": "<base64>"}   raw payload
//   {"deeplink": ["tallowmere://...", ...]}               as a second launch
// Out:
//   {"id": <id>, "ok": <reply>}    once per invocation, or
//   {"id": <id>, "err": <rejection>}
//   {"event": "<name>", "payload": <payload>}   every broadcast
//   {"sim": "<kind>", ...}                      what the simulated platform
//                                               shows a user, e.g.
//                                               {"sim": "open", "url": "..."}
//                                               {"sim": "notify", "title": "...",
//                                                "body": "..."} (a desktop
//                                               notification, body as given)
//   {"error": "<text>"}            a line that could not be used (not JSON,
//                                  not an object, no "cmd" string, both
//                                  "args" and "bytes", bad base64, ...);
//                                  it carries "id" when the line had one.
// At the end of input the driver waits (at most 30 s) for outstanding
// answers, then exits 0. On tray_quit it exits at once, also while input
// is still open. Either way, work still in flight is cut short and every
// thread of the program is joined before the process ends.
#pragma once

#include <iosfwd>
#include <span>

namespace tallowmere::shell::headless {

// argv without the program name and "--headless".
int run_driver(std::span<char*> args);
// The loop itself, reading lines from the descriptor `input`.
int run_driver(std::span<char*> args, int input, std::ostream& out);

}  // namespace tallowmere::shell::headless

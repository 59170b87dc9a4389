#include "lib/run.h"

#include <cstdio>
#include <span>
#include <string_view>

#include "shell/headless/driver.h"

namespace tallowmere {

int run(int argc, char** argv) {
  // `tallowmere --headless [...]`: the JSON-lines driver, no display.
  if (argc >= 2 && std::string_view(argv[1]) == "--headless") {
    return shell::headless::run_driver(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  std::fputs("tallowmere: the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace tallowmere

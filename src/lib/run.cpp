#include "lib/run.h"

#include <cstdio>

namespace tallowmere {

int run(int, char**) {
  std::fputs("tallowmere: the desktop shell is not built yet\n", stderr);
  return 1;
}

}  // namespace tallowmere

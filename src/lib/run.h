#pragma once

namespace tallowmere {

// The process entry's only call. Returns the exit status.
int run(int argc, char** argv);

}  // namespace tallowmere

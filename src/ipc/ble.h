// Bodies of the wearable commands: scan, connect, pairing, battery and the adapter's state.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::ble {

Reply scan(Call& call);
Reply stop_scan(Call& call);
Reply connect(Call& call);
Reply disconnect(Call& call);
Reply paired(Call& call);
Reply battery(Call& call);
Reply adapter_state(Call& call);

}  // namespace tallowmere::ipc::ble

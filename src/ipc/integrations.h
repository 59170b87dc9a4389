// Bodies of the integration commands: provider connections, accounts and integration cards.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::integrations {

Reply apply_integration_write(Call& call);
Reply connect_integration(Call& call);
Reply integration_authorize_url(Call& call);
Reply integration_status(Call& call);
Reply integration_disconnect(Call& call);
Reply integrations_authorize_url(Call& call);
Reply integrations_status(Call& call);
Reply integrations_disconnect(Call& call);
Reply integrations_set_primary(Call& call);

}  // namespace tallowmere::ipc::integrations

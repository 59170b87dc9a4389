// Bodies of the vault commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::vault {

Reply vault_list(Call& call);
Reply vault_save(Call& call);
Reply vault_delete(Call& call);
Reply vault_audit(Call& call);
Reply apply_vault_request(Call& call);

}  // namespace tallowmere::ipc::vault

// Starts the client-log machinery once setup has created its state: the
// crash-report handlers and the uploader.
#pragma once

#include <memory>

#include "client_logs/client_logs.h"
#include "shell/shell.h"

namespace tallowmere::app {

void start_client_logs(shell::Shell& shell, std::shared_ptr<client_logs::ClientLogState> state);

}  // namespace tallowmere::app

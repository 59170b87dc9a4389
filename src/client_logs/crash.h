// Crash reports. A fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL)
// or a call of std::terminate (an uncaught exception) writes
// "crash-<UTC stamp>.txt" into the logs folder and then hands over to the
// handler that was in place before. The report becomes client-log events
// at the next start (init_client_logs); nothing here touches the queue.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmere::client_logs {

// "2026-01-02T03-04-05.678" for the given Unix time in milliseconds.
std::string crash_stamp(long long unix_millis);

// Installs the handlers once per process (later calls only change nothing).
// The folder is created now and its path kept in a fixed buffer, because
// the signal handlers may only make async-signal-safe calls. Each thread
// that installs gets an alternate signal stack, so that a stack overflow on
// it can still be reported.
void install_crash_handlers(const std::filesystem::path& logs_dir);

// The first line of a report for a payload text: "panicked at ?: {payload}".
std::string crash_report_head(std::string_view payload);

}  // namespace tallowmere::client_logs

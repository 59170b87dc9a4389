// Shared pieces of the client-log tests: a fixture that owns the
// process-wide slot and a temporary client-log folder.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <memory>
#include <string>

#include "client_logs/client_logs.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::client_logs::testing_support {

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_client_log_state(); }
  void TearDown() override { testing::reset_client_log_state(); }

  std::shared_ptr<ClientLogState> install_state(std::deque<ClientLogEvent> queue = {}) {
    auto state = std::make_shared<ClientLogState>("session-1", temp_.path(), clock_, std::move(queue));
    set_client_log_state(state);
    return state;
  }

  // The queue file as events; fails the test when it does not parse.
  std::deque<ClientLogEvent> queue_file() {
    auto bytes = fs::read_file(temp_.path() / std::string(k_queue_file));
    if (!bytes) {
      ADD_FAILURE() << "no queue file";
      return {};
    }
    auto parsed = parse_client_log_queue(*bytes);
    if (!parsed) ADD_FAILURE() << "queue file does not parse: " << *bytes;
    return parsed ? *parsed : std::deque<ClientLogEvent>{};
  }

  test::TempDir temp_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
};

// For a child process that plays a crashing run of the program: SIGSEGV
// back to its default action, as in a plain build. A sanitizer build's
// runtime has its own handler there, which the crash handlers would hand
// over to, and which ends the process with an exit code instead of the
// signal.
inline void plain_fault_handling() { ::signal(SIGSEGV, SIG_DFL); }

// A store through a null pointer: a real invalid memory access. Both the
// pointer and its target are volatile, or the optimiser drops a store that
// nothing reads; UBSan would stop the process at the store before it faults.
__attribute__((no_sanitize("undefined"))) inline void write_through_null() {
  volatile int* volatile null = nullptr;
  *null = 7;
}

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace tallowmere::client_logs::testing_support

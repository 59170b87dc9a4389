// Checks of the whole command table that cannot run at compile time in
// every build: gcc's sanitizer instrumentation makes a comparison of a body
// address with null a non-constant expression.
#include <gtest/gtest.h>

#include "ipc/command_table.h"

namespace tallowmere::ipc {
namespace {

TEST(CommandTable, EveryRowHasABody) {
  ASSERT_EQ(command_table().size(), k_command_count);
  for (const TableRow& row : command_table()) EXPECT_NE(row.body, nullptr) << row.name;
}

}  // namespace
}  // namespace tallowmere::ipc

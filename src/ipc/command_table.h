// The contract of every command beyond what the dispatcher needs: the shape
// of its rejections and, in a few words, its reply. The dispatcher reads the
// rows through command_rows()/find_command() (ipc/command.h); this is the
// same table with the two documentary columns kept, for tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipc/command.h"

namespace tallowmere::ipc {

// The shape of a rejection raised by the body. Argument and state errors are
// always plain messages, whatever the row says.
enum class Rejects : std::uint8_t {
  Message,          // a JSON string
  IpcError,         // {"kind", "statusCode", "message"} (billing)
  AttachmentError,  // {"code", "httpStatus", "message"} (attachments)
};

struct TableRow {
  std::string_view name;
  Kind kind;
  State state;
  std::span<const Param> params;
  Body body;
  Rejects rejects;
  std::string_view reply;  // what the command resolves with, as documentation
};

inline constexpr std::size_t k_command_count = 197;
inline constexpr std::size_t k_sync_command_count = 44;

std::span<const TableRow> command_table();
// Nullptr for a name that is not a command.
const TableRow* find_table_row(std::string_view name);

}  // namespace tallowmere::ipc

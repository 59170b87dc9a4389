// A lookup of command rows by exact name, built at compile time.
//
// Names are grouped by length and sorted inside each group, so a lookup
// compares only names of the invoked length, by binary search, without
// allocating. The table defines one index next to its rows:
//
//   constexpr std::array<CommandRow, 197> k_rows = {{ ... }};
//   constexpr CommandIndex<k_rows.size()> k_index{k_rows};
//   static_assert(k_index.valid());
//   const CommandRow* find_command(std::string_view name) { return k_index.find(name); }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/command.h"

namespace tallowmere::ipc {

inline constexpr std::size_t k_min_command_name = 4;
inline constexpr std::size_t k_max_command_name = 30;

// 4 to 30 bytes of lower-case ASCII letters and underscores.
constexpr bool is_valid_command_name(std::string_view name) {
  if (name.size() < k_min_command_name || name.size() > k_max_command_name) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

template <std::size_t N>
class CommandIndex {
 public:
  constexpr explicit CommandIndex(const std::array<CommandRow, N>& rows) : rows_(&rows) {
    for (std::size_t i = 0; i < N; ++i) order_[i] = static_cast<std::uint16_t>(i);
    // Insertion sort by (length, bytes): a few hundred names, compile time only.
    for (std::size_t i = 1; i < N; ++i) {
      std::uint16_t v = order_[i];
      std::size_t j = i;
      while (j > 0 && less(rows[v].name, rows[order_[j - 1]].name)) {
        order_[j] = order_[j - 1];
        --j;
      }
      order_[j] = v;
    }
    // first_[len] is the position of the first name of that length or longer.
    std::size_t pos = 0;
    for (std::size_t len = 0; len <= k_max_command_name + 1; ++len) {
      while (pos < N && rows[order_[pos]].name.size() < len) ++pos;
      first_[len] = static_cast<std::uint16_t>(pos);
    }
  }

  // Every name well formed, every name distinct.
  constexpr bool valid() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (!is_valid_command_name((*rows_)[order_[i]].name)) return false;
      if (i > 0 && (*rows_)[order_[i]].name == (*rows_)[order_[i - 1]].name) return false;
    }
    return true;
  }

  constexpr const CommandRow* find(std::string_view name) const {
    const std::size_t len = name.size();
    if (len < k_min_command_name || len > k_max_command_name) return nullptr;
    std::size_t lo = first_[len];
    std::size_t hi = first_[len + 1];
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const CommandRow& row = (*rows_)[order_[mid]];
      const int c = row.name.compare(name);  // same length: a plain byte comparison
      if (c == 0) return &row;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return nullptr;
  }

  constexpr std::size_t size() const { return N; }

 private:
  static constexpr bool less(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }

  const std::array<CommandRow, N>* rows_;
  std::array<std::uint16_t, N> order_{};
  std::array<std::uint16_t, k_max_command_name + 2> first_{};
};

}  // namespace tallowmere::ipc

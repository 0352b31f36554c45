// The built-in English language table: translation key to format text. The
// formats use "%s", numbered "%[N]s", "%%" and (in two narration keys) "%d".
// The table is built on first use and never changes, so any thread may read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "data/lang/table.h"

namespace data::lang::en_us {

using Table = data::lang::Table;

// The whole table.
const Table& Map();

// The format text of key, or nothing when the table lacks it.
inline std::optional<std::string_view> Lookup(std::string_view key) {
  const Table& m = Map();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace data::lang::en_us

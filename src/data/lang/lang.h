// The language game lines are rendered in: a language file of the game's
// own (MC_LANG_FILE), over the built-in English table. The start-up loads
// the file once and hands it to the game server that renders with it; it
// never changes after, so every thread reads it without locking.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "data/lang/table.h"

namespace data::lang {

// A language file may hold at most this many bytes.
inline constexpr size_t kMaxFileBytes = size_t{8} << 20;

// One language file, as the game's client reads it.
class Language {
 public:
  explicit Language(OwnedTable t) : table_(std::move(t)) {}
  std::optional<std::string_view> Lookup(std::string_view key) const {
    auto it = table_.map().find(key);
    if (it == table_.map().end()) return std::nullopt;
    return it->second;
  }
  size_t Keys() const { return table_.map().size(); }

 private:
  OwnedTable table_;
};

// A language file's text: one JSON object whose values are all text. As
// the game's Language.loadFromJson does, "%d", "%.2f" and "%1$d" become
// "%s" and "%1$s". Errors begin "data/lang: ".
base::Result<std::shared_ptr<const Language>> Parse(std::string_view json);
// Reads and parses the file at path; a file over kMaxFileBytes is refused
// unread.
base::Result<std::shared_ptr<const Language>> LoadFile(const std::string& path);

// The format text of key: from lang (null: none), else from the built-in
// English table, else nothing.
std::optional<std::string_view> Lookup(const Language* lang, std::string_view key);

}  // namespace data::lang

// A language table built from the game's JSON form: translation key to
// format text, held in one arena that never grows after the build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace data::lang {

using Table = std::unordered_map<std::string_view, std::string_view>;

class OwnedTable {
 public:
  // From a JSON object whose values are all text (the caller checked); each
  // value passes through `convert` before it is kept.
  template <class Convert>
  static OwnedTable Build(const nlohmann::json& doc, Convert convert);

  const Table& map() const { return map_; }

 private:
  std::string arena_;
  Table map_;
};

template <class Convert>
OwnedTable OwnedTable::Build(const nlohmann::json& doc, Convert convert) {
  OwnedTable t;
  size_t total = 0;
  for (const auto& [k, v] : doc.items()) total += k.size() + v.template get_ref<const std::string&>().size();
  // A conversion only shortens a value, so the reservation holds and the
  // views stay valid.
  t.arena_.reserve(total);
  t.map_.reserve(doc.size());
  for (const auto& [k, v] : doc.items()) {
    const size_t at = t.arena_.size();
    t.arena_.append(k);
    convert(v.template get_ref<const std::string&>(), t.arena_);
    std::string_view all(t.arena_);
    t.map_.insert_or_assign(all.substr(at, k.size()), all.substr(at + k.size(), t.arena_.size() - at - k.size()));
  }
  return t;
}

}  // namespace data::lang

#include "data/lang/en_us.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace data::lang::en_us {

namespace detail {
extern const unsigned char kJSON[];
extern const std::size_t kJSONSize;
}  // namespace detail

namespace {

struct Built {
  std::string arena;  // every key and value, back to back; never grows after the build
  Table map;
};

Built build() {
  Built b;
  auto doc = nlohmann::json::parse(detail::kJSON, detail::kJSON + detail::kJSONSize, nullptr, false);
  if (!doc.is_object()) {
    // The table is compiled in from a committed file: a bad one is a build fault.
    std::fputs("data/lang: the embedded language table is not a JSON object\n", stderr);
    std::abort();
  }
  size_t total = 0;
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      std::fprintf(stderr, "data/lang: the embedded language table has a value that is not text at %s\n", k.c_str());
      std::abort();
    }
    total += k.size() + v.get_ref<const std::string&>().size();
  }
  b.arena.reserve(total);
  b.map.reserve(doc.size());
  for (const auto& [k, v] : doc.items()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t at = b.arena.size();
    b.arena.append(k).append(s);
    std::string_view all(b.arena);
    b.map.emplace(all.substr(at, k.size()), all.substr(at + k.size(), s.size()));
  }
  return b;
}

}  // namespace

const Table& Map() {
  static const Built built = build();
  return built.map;
}

}  // namespace data::lang::en_us

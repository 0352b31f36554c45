#include "data/lang/en_us.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "data/lang/table.h"

namespace data::lang::en_us {

namespace detail {
extern const unsigned char kJSON[];
extern const std::size_t kJSONSize;
}  // namespace detail

namespace {

OwnedTable build() {
  auto doc = nlohmann::json::parse(detail::kJSON, detail::kJSON + detail::kJSONSize, nullptr, false);
  if (!doc.is_object()) {
    // The table is compiled in from a committed file: a bad one is a build fault.
    std::fputs("data/lang: the embedded language table is not a JSON object\n", stderr);
    std::abort();
  }
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      std::fprintf(stderr, "data/lang: the embedded language table has a value that is not text at %s\n", k.c_str());
      std::abort();
    }
  }
  return OwnedTable::Build(doc, [](const std::string& v, std::string& out) { out.append(v); });
}

}  // namespace

const Table& Map() {
  static const OwnedTable built = build();
  return built.map();
}

}  // namespace data::lang::en_us

// Record field tables.
//
//   struct Dimension {
//     int64_t FixedTime = 0;
//     bool HasSkylight = false;
//     static constexpr auto nbtFields() {
//       return std::make_tuple(nbt::field("fixed_time", &Dimension::FixedTime, nbt::OmitEmpty),
//                              nbt::field("has_skylight", &Dimension::HasSkylight));
//     }
//   };
//
// Fields are listed in declaration order. nbt::embed spreads another record's
// fields into this one; nbt::named gives a field whose key is its own name
// (no declared key), which loses ties against declared keys among embedded
// fields. A member that is not listed takes no part in NBT. The runtime table
// is built once per type, on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nbt/typeinfo.h"

namespace nbt {

enum FieldOption : unsigned {
  OmitEmpty = 1,  // not written when empty (writing only)
  AsList = 2,     // an array-kind field is written as a TagList (writing only)
};

template <class C, class M>
struct FieldDef {
  const char* key;
  M C::*member;
  unsigned opts;
  bool tagged;
};

template <class C, class M>
struct EmbedDef {
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> field(const char* key, M C::*member, unsigned opts = 0) {
  return {key, member, opts, true};
}
template <class C, class M>
constexpr FieldDef<C, M> named(const char* name, M C::*member, unsigned opts = 0) {
  return {name, member, opts, false};
}
template <class C, class M>
constexpr EmbedDef<C, M> embed(M C::*member) {
  return {member};
}

namespace detail {

// Type-erased access to one field of a record, given the record's address.
struct FieldOps {
  virtual ~FieldOps() = default;
  virtual base::Error decode(void* rec, Decoder& d, uint8_t tag) const = 0;
  virtual base::Error encode(const void* rec, std::vector<uint8_t>& out, std::string_view key,
                             unsigned opts) const = 0;
  virtual bool empty(const void* rec) const = 0;
  // False when the field is reached through an absent optional embedded record.
  virtual bool present(const void*) const { return true; }
};

struct FieldInfo {
  std::string key;
  unsigned opts;
  const FieldOps* ops;
};

class FieldTable {
 public:
  // By exact key; failing that, the first key equal under simple case folding.
  const FieldInfo* find(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.key == name) return &f;
    }
    return findFold(name);
  }
  const FieldInfo* findFold(std::string_view name) const;

  std::vector<FieldInfo> fields;
  std::vector<std::unique_ptr<FieldOps>> owned;
};

struct Candidate {
  std::string key;
  int depth;
  bool tagged;
  unsigned opts;
  std::unique_ptr<FieldOps> ops;
};

// Picks the dominant field for each key and fills the table in order.
void buildTable(std::vector<Candidate> candidates, FieldTable& table);

template <class C, class M>
struct MemberOps;
template <class C, class E>
struct EmbedOps;

template <class C>
void collect(int depth, std::vector<Candidate>& out);

template <class C>
const FieldTable& fieldTable() {
  static const FieldTable table = [] {
    std::vector<Candidate> cands;
    collect<C>(0, cands);
    FieldTable t;
    buildTable(std::move(cands), t);
    return t;
  }();
  return table;
}

}  // namespace detail
}  // namespace nbt

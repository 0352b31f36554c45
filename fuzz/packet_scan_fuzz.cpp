// Packet::Scan over hostile payloads with the field lists handlers use. The
// first byte picks the list; the rest is the payload. A list that decodes is
// written back and decoded again, and must give the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nbt/nbt.h"
#include "net/packet/nbtfield.h"
#include "net/packet/packet.h"
#include "yggdrasil/user/property.h"

using namespace net::packet;

namespace {

// An element of a list made of several fields, as many packets carry.
struct Entry {
  UUID ID{};
  String Name;
  std::vector<yggdrasil::user::Property> Properties;
  Option<String> Display;

  // The shortest entry has 16 bytes of UUID, then one byte each for an empty name's length, an
  // empty list's count and an absent Display's flag: 19 in all. A field added to the tuples below
  // must be counted here too.
  static constexpr size_t kMinWireSize = 16 + 1 + 1 + 1;
  IOResult WriteTo(Builder& w) const { return Tuple(ID, Name, Ary(Properties), Display).WriteTo(w); }
  IOResult ReadFrom(Reader& r) { return Tuple(ID, Name, Ary(Properties), Display).ReadFrom(r); }
  // Display's value counts only when present, so whatever an absent one holds cannot make two
  // entries differ.
  bool operator==(const Entry& o) const {
    return ID == o.ID && Name == o.Name && Properties == o.Properties && Display.Has == o.Display.Has &&
           (!Display.Has || Display.Val == o.Display.Val);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes the second time into fresh variables, so a field the second scan failed to fill would
// show up as a difference instead of keeping its old value.
void strings(const Packet& p) {
  String s;
  VarInt v;
  ByteArray b;
  std::vector<Entry> entries;
  Long l;
  if (!p.Scan(s, v, b, Ary(entries), l).ok()) return;
  Packet again = Marshal(p.ID, s, v, b, Ary(entries), l);
  String s2;
  VarInt v2;
  ByteArray b2;
  std::vector<Entry> entries2;
  Long l2;
  check(again.Scan(s2, v2, b2, Ary(entries2), l2).ok());
  check(s == s2 && v.V == v2.V && b == b2 && entries == entries2 && l.V == l2.V);
}

// The flag is scanned before the Opt that depends on it, since Opt looks at it to decide whether d
// is on the wire.
void options(const Packet& p) {
  Option<String> os;
  Option<UUID> ou;
  BitSet bits;
  // Twenty bits make 19, read below, the last valid index.
  FixedBitSet fixed = NewFixedBitSet(20);
  Boolean flag;
  Double d;
  PluginMessageData rest;
  if (!p.Scan(os, ou, bits, fixed, flag, Opt(flag, Tuple(d)), rest).ok()) return;
  // The stride moves the position within a 64-bit word: indexes 0, 61 and 122 fall on bits 0, 61
  // and 58.
  for (int i = 0; i < bits.Len(); i += 61) (void)bits.Get(i);
  (void)fixed.Get(19);
  Builder w;
  w.WriteField(os, ou, bits, fixed, flag, Opt(flag, d), rest);
}

struct Slot {
  Boolean Present;
  VarInt Item;
  Byte Count;
  nbt::Value Tag;
  // An absent slot is only its Present byte.
  static constexpr size_t kMinWireSize = 1;
  IOResult WriteTo(Builder& w) const {
    return Tuple(Present, Opt(Present, Tuple(Item, Count, NBTField("", &Tag)))).WriteTo(w);
  }
  IOResult ReadFrom(Reader& r) {
    return Tuple(Present, Opt(Present, Tuple(Item, Count, NBTField("", &Tag, true)))).ReadFrom(r);
  }
};

void slots(const Packet& p) {
  UnsignedByte window;
  VarInt state;
  std::vector<Slot> slots;
  Slot carried;
  // The carried slot follows the list, so it starts at the right byte only if every listed slot
  // consumed exactly its own.
  if (!p.Scan(window, state, Ary(slots), carried).ok()) return;
  Builder w;
  w.WriteField(window, state, carried);
}

struct Dimension {
  std::string Name;
  int32_t ID = 0;
  std::vector<int64_t> Longs;
  static constexpr auto nbtFields() {
    return std::make_tuple(nbt::field("name", &Dimension::Name), nbt::field("id", &Dimension::ID),
                           nbt::field("longs", &Dimension::Longs));
  }
};

// The scan result is dropped because either outcome is acceptable; the run only has to get through
// a typed record, an optional tree and a trailing integer.
void nbtRecord(const Packet& p) {
  Dimension d;
  std::optional<nbt::Value> any;
  Int after;
  (void)p.Scan(NBTField("", &d), NBTField("", &any, true), after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before data[0] is read.
  if (size == 0) return 0;
  Packet p{data[0], std::vector<uint8_t>(data + 1, data + size)};
  // The same byte is also the packet ID: 6 selects slots, as 6 % 4 = 2, with ID 6.
  switch (data[0] % 4) {
    case 0: strings(p); break;
    case 1: options(p); break;
    case 2: slots(p); break;
    case 3: nbtRecord(p); break;
  }
  return 0;
}

/*
 * Checks how NBTField carries one named NBT tag inside a packet, in both directions. Most tests
 * share one hand-written compound: writing a struct has to produce it, and reading it has to fill
 * a struct or a generic value. Fields placed after the tag show that reading stops exactly at its
 * end, whether the field stands alone in Scan or sits inside Tuple and Opt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "net/packet/nbtfield.h"
#include "net/packet/packet.h"

namespace net::packet {
namespace {

using Bytes = std::vector<uint8_t>;

struct Display {
  std::string Name;
  int32_t Color = 0;
  static constexpr auto nbtFields() {
    // The tag names are matched to members here, so the wire name can differ from the member's, as
    // "color" does from Color.
    return std::make_tuple(nbt::field("Name", &Display::Name), nbt::field("color", &Display::Color));
  }
};

// {"" : {Name: "a", color: 7}}
const Bytes kDisplay{0x0a, 0x00, 0x00,                          // compound ""
                     0x08, 0x00, 0x04, 'N', 'a', 'm', 'e', 0x00, 0x01, 'a',  // Name: "a"
                     0x03, 0x00, 0x05, 'c', 'o', 'l', 'o', 'r', 0, 0, 0, 7,  // color: 7
                     0x00};

TEST(NBTField, WritesOneNamedTag) {
  Display d{"a", 7};
  Builder w;
  IOResult res = NBTField("", &d).WriteTo(w);
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), kDisplay);
  EXPECT_EQ(res.n, static_cast<int64_t>(kDisplay.size()));

  Builder named;
  ASSERT_TRUE(NBTField("root", &d).WriteTo(named).ok());
  // Byte 0 is the tag type and bytes 1 and 2 the big-endian name length. The length field is there
  // for an empty name too, so "root" adds just four bytes.
  EXPECT_EQ(named.Bytes()[2], 4);  // name length
  EXPECT_EQ(named.Len(), kDisplay.size() + 4);
}

TEST(NBTField, NothingIsALoneTagEnd) {
  std::optional<Display> none;
  nbt::Value empty;
  for (Builder w : {Builder{}}) {
    NBTField<Display>("", nullptr).WriteTo(w);
    NBTField("", &none).WriteTo(w);
    NBTField("", &empty).WriteTo(w);
    EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), (Bytes{0, 0, 0}));
  }

  // Reading a lone TAG_End succeeds, takes one byte and leaves V untouched.
  Display d{"keep", 1};
  Int after;
  // The first 0 is the lone tag end; the other four bytes are the big-endian Int 9, which comes
  // out right only if NBTField took a single byte.
  Packet p{0, {0x00, 0, 0, 0, 9}};
  ASSERT_TRUE(p.Scan(NBTField("", &d), after).ok());
  EXPECT_EQ(d.Name, "keep");
  EXPECT_EQ(after.V, 9);
}

TEST(NBTField, ReadsAndStopsAtTheEndOfTheTag) {
  Bytes wire = kDisplay;
  wire.push_back(0x2a);
  Packet p{0, wire};
  Display d;
  Byte next;
  ASSERT_TRUE(p.Scan(NBTField("", &d), next).ok());
  EXPECT_EQ(d.Name, "a");
  EXPECT_EQ(d.Color, 7);
  EXPECT_EQ(next.V, 0x2a);

  Reader r(kDisplay);
  nbt::Value tree;
  IOResult res = NBTField("", &tree).ReadFrom(r);
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.n, static_cast<int64_t>(kDisplay.size()));
  EXPECT_EQ(tree.tag(), nbt::TagCompound);
}

TEST(NBTField, UnknownFieldsAndDecodeErrors) {
  struct OnlyName {
    std::string Name;
    static constexpr auto nbtFields() { return std::make_tuple(nbt::field("Name", &OnlyName::Name)); }
  };
  OnlyName o;
  // OnlyName has no "color", and by default an unknown name is an error. Passing true as the third
  // argument below skips it.
  Reader strict(kDisplay);
  IOResult res = NBTField("", &o).ReadFrom(strict);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.err.text().rfind("nbt: ", 0), 0u) << res.err.text();

  Reader lenient(kDisplay);
  OnlyName o2;
  ASSERT_TRUE(NBTField("", &o2, true).ReadFrom(lenient).ok());
  EXPECT_EQ(o2.Name, "a");

  // Cut short inside the tag: an error, never a success.
  Bytes cut(kDisplay.begin(), kDisplay.begin() + 12);
  // Twelve bytes end just after the string length 00 01, so the one character it announces is
  // absent.
  Packet p{0, cut};
  Display d;
  base::Error err = p.Scan(NBTField("", &d));
  EXPECT_EQ(err.text().rfind("scanning packet field[0] error: nbt: ", 0), 0u) << err.text();
  // The kind of the error has to survive the prefixes added by NBTField and Scan.
  EXPECT_TRUE(err.is(base::kEOF) || err.is(base::kUnexpectedEOF)) << err.text();
}

// The slot: Boolean present, then VarInt item, Byte count and an NBT tag.
TEST(NBTField, InsideTheSlotShape) {
  Bytes wire{0x01, 0x05, 0x02};
  wire.insert(wire.end(), kDisplay.begin(), kDisplay.end());
  Packet p{0, wire};
  Boolean present;
  VarInt item;
  Byte count;
  Display d;
  // present has to precede Opt in the Tuple, because its value is read from the same packet and
  // decides whether the rest follows.
  ASSERT_TRUE(p.Scan(Tuple(present, Opt(present, Tuple(item, count, NBTField("", &d, true))))).ok());
  EXPECT_EQ(item.V, 5);
  EXPECT_EQ(count.V, 2);
  EXPECT_EQ(d.Name, "a");
}

}  // namespace
}  // namespace net::packet

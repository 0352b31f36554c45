/*
 * Checks how a Property is encoded to and decoded from packet bytes. Name and value are written as
 * length-prefixed strings, followed by a flag byte that is 1 only when a length-prefixed signature
 * follows. The tests cover exact bytes in both directions, truncated input, and a list carried
 * through a packet.
 */
#include <gtest/gtest.h>

#include <vector>

#include "yggdrasil/user/property.h"

namespace yggdrasil::user {
namespace {

using Bytes = std::vector<uint8_t>;
using net::packet::Builder;
using net::packet::Reader;

TEST(Property, WireForm) {
  struct Case {
    Property p;
    Bytes wire;
  } cases[] = {
      {{"textures", "v", ""}, {0x08, 't', 'e', 'x', 't', 'u', 'r', 'e', 's', 0x01, 'v', 0x00}},
      {{"a", "", "sig"}, {0x01, 'a', 0x00, 0x01, 0x03, 's', 'i', 'g'}},
  };
  for (const auto& c : cases) {
    Builder w;
    net::packet::IOResult res = c.p.WriteTo(w);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), c.wire);
    // The count includes prefixes and the flag: the first case is 1+8 for the name, 1+1 for the
    // value and 1 for the flag, 12 in all.
    EXPECT_EQ(res.n, static_cast<int64_t>(c.wire.size()));

    // Stale values prove that decoding overwrites every member, including resetting the signature
    // to empty when the flag is 0.
    Property got{"old", "old", "old"};
    Reader r(c.wire);
    res = got.ReadFrom(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(got, c.p);
    EXPECT_EQ(res.n, static_cast<int64_t>(c.wire.size()));
  }
}

// Errors name the failing member's position and type, and leave the
// property as it was.
TEST(Property, ReadErrors) {
  // Input ending before a length or flag gives EOF; a string cut short, such as length 2 with one
  // byte left, gives unexpected EOF.
  struct Case {
    Bytes wire;
    const char* err;
  } cases[] = {
      {{}, "decode tuple[0] *packet.String error: EOF"},
      {{0x01, 'a', 0x02, 'b'}, "decode tuple[1] *packet.String error: unexpected EOF"},
      {{0x01, 'a', 0x00}, "decode tuple[2] *packet.Option[packet.String] error: EOF"},
      {{0x01, 'a', 0x00, 0x01}, "decode tuple[2] *packet.Option[packet.String] error: EOF"},
  };
  for (const auto& c : cases) {
    Property p{"n", "v", "s"};
    Reader r(c.wire);
    EXPECT_EQ(p.ReadFrom(r).err.text(), c.err);
    EXPECT_EQ(p, (Property{"n", "v", "s"}));
  }
}

TEST(Property, ListInAPacket) {
  // The signed entry comes first, so the second decodes correctly only if the optional signature
  // is consumed exactly.
  std::vector<Property> props{{"textures", "abc", "sig"}, {"x", "y", ""}};
  net::packet::Packet p = net::packet::Marshal(0, net::packet::Ary(props));
  std::vector<Property> got;
  ASSERT_TRUE(p.Scan(net::packet::Ary(got)).ok());
  EXPECT_EQ(got, props);
}

}  // namespace
}  // namespace yggdrasil::user

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "chat/sign/message.h"
#include "fixture.h"

using chat::sign::NewSignatureCache;
using chat::sign::PackedMessageBody;
using chat::sign::PackedSignature;
using chat::sign::SignatureCache;
using chat::sign::SignaturePtr;
using signtest::MakeSig;

namespace {

// Letters name distinct signature contents in the tables below.
struct Letters {
  std::map<char, SignaturePtr> sigs;
  SignaturePtr operator()(char c) {
    auto& s = sigs[c];
    if (!s) s = MakeSig(static_cast<uint8_t>(c));
    return s;
  }
  // The cache's first n slots as letters, '-' for an empty slot.
  std::string Slots(const SignatureCache& c, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const SignaturePtr& s = c.Get(i);
      char ch = '-';
      for (auto& [k, v] : sigs) {
        if (s && *s == *v) ch = k;
      }
      out += ch;
    }
    return out;
  }
};

// Occupied slots form a prefix, and each content is found at its lowest
// slot, as the server packs it.
void ExpectNoHoles(const SignatureCache& c) {
  bool empty = false;
  for (int i = 0; i < chat::sign::kSignatureCacheSize; ++i) {
    const SignaturePtr& s = c.Get(i);
    if (!s) {
      empty = true;
      continue;
    }
    EXPECT_FALSE(empty) << "slot " << i << " follows an empty slot";
    EXPECT_LE(c.Find(*s), i) << "slot " << i;
  }
}

// A direct transcription of the game's MessageSignatureCache.push (net.
// minecraft.network.chat, 1.20.1): a deque of the last-seen list then the
// own signature, a set of its contents, and the fill from the deque's back.
void VanillaPush(std::vector<SignaturePtr>& entries, const SignaturePtr& self, const std::vector<SignaturePtr>& ls) {
  std::deque<SignaturePtr> queue(ls.begin(), ls.end());
  if (self) queue.push_back(self);
  std::vector<SignaturePtr> set(queue.begin(), queue.end());
  auto contains = [&](const SignaturePtr& s) {
    return std::any_of(set.begin(), set.end(), [&](const SignaturePtr& x) { return *x == *s; });
  };
  for (size_t i = 0; !queue.empty() && i < entries.size(); ++i) {
    SignaturePtr old = entries[i];
    entries[i] = queue.back();
    queue.pop_back();
    if (old && !contains(old)) queue.push_front(old);
  }
}

}  // namespace

// Each case is a series of messages "last seen>self" (letters, oldest
// first; no self after '>' for a message without a signature), and the
// first slots afterwards. The order a vanilla server packs against: the
// own signature, then the last-seen list from its newest entry, then what
// was cached before. The earlier rule (own signature, then the list oldest
// first, a moved entry's slot left empty) gives "ABC", "DEABC", "D-ABC" and
// "DCBA" in the first four rows.
TEST(SignatureCache, PopOrInsertFillsFromTheQueueBack) {
  struct Case {
    std::vector<std::string> messages;
    std::string after;
  };
  const Case cases[] = {
      {{"BC>A"}, "ACB-----"},
      {{"BC>A", "E>D"}, "DEACB---"},
      // A cached entry the message names moves up; no slot is left empty.
      {{"BC>A", "A>D"}, "DACB----"},
      // A client's list names what it saw last, newest last.
      {{"BC>A", "CB>D"}, "DBCA----"},
      // The own signature again, alone.
      {{"BC>A", ">C"}, "CAB-----"},
      // No own signature: only the last-seen entries are pushed in front.
      {{"BC>A", "D>"}, "DACB----"},
      // A content repeated within one message fills two slots, as on the
      // server.
      {{"A>A"}, "AA------"},
      {{"BC>A", "BB>C"}, "CBBA----"},
      // A player's stream: each line lists the lines before it.
      {{">A", "A>B", "AB>C", "ABC>D"}, "DCBA----"},
  };
  for (const Case& tc : cases) {
    Letters L;
    SignatureCache c = NewSignatureCache();
    std::string trail;
    for (const std::string& m : tc.messages) {
      size_t gt = m.find('>');
      std::vector<SignaturePtr> ls;
      for (char ch : m.substr(0, gt)) ls.push_back(L(ch));
      c.PopOrInsert(gt + 1 < m.size() ? L(m[gt + 1]) : nullptr, ls);
      trail += m + " ";
    }
    EXPECT_EQ(L.Slots(c, 8), tc.after) << trail;
    ExpectNoHoles(c);
  }
}

// A full cache: 128 distinct signatures, then a message naming one of them.
TEST(SignatureCache, FullCacheShiftsAlongAndDropsTheOldest) {
  std::vector<SignaturePtr> s;
  for (int i = 0; i < 127; ++i) s.push_back(MakeSig(static_cast<uint8_t>(i)));
  SignaturePtr first = MakeSig(200), next = MakeSig(201);
  SignatureCache c = NewSignatureCache();
  c.PopOrInsert(first, s);
  ASSERT_EQ(*c.Get(0), *first);
  for (int k = 1; k < 128; ++k) ASSERT_EQ(*c.Get(k), *s[static_cast<size_t>(127 - k)]) << k;

  c.PopOrInsert(next, {s[100]});
  std::vector<SignaturePtr> want = {next, s[100], first};
  for (int i = 126; i > 100; --i) want.push_back(s[static_cast<size_t>(i)]);
  for (int i = 99; i >= 1; --i) want.push_back(s[static_cast<size_t>(i)]);
  ASSERT_EQ(want.size(), 128u);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(*c.Get(k), *want[static_cast<size_t>(k)]) << k;
  EXPECT_EQ(c.Find(*s[0]), -1);  // fell off the end
  EXPECT_EQ(c.Get(128), nullptr);
  EXPECT_EQ(c.Get(-1), nullptr);

  c.Clear();
  for (int k = 0; k < 128; ++k) ASSERT_EQ(c.Get(k), nullptr) << k;
  EXPECT_EQ(c.Find(*next), -1);
}

// A list longer than the cache: only the queue's last 128 entries land,
// whatever was cached before.
TEST(SignatureCache, ListLongerThanTheCacheKeepsItsNewest) {
  SignatureCache c = NewSignatureCache();
  SignaturePtr before = MakeSig(250);
  c.PopOrInsert(before, {});
  std::vector<SignaturePtr> ls;
  for (int i = 0; i < 150; ++i) {
    auto s = MakeSig(static_cast<uint8_t>(i));
    (*s)[1] = 0xee;
    ls.push_back(s);
  }
  SignaturePtr self = MakeSig(251);
  c.PopOrInsert(self, ls);
  EXPECT_EQ(*c.Get(0), *self);
  for (int k = 1; k < 128; ++k) ASSERT_EQ(*c.Get(k), *ls[static_cast<size_t>(150 - k)]) << k;
  EXPECT_EQ(c.Find(*before), -1);
}

// The cache against the transcription above over random calls drawn from a
// small alphabet, so that contents repeat within a list, move, and fall off
// the end; lists run from empty to past the cache's size.
TEST(SignatureCache, MatchesTheGamesPushOverRandomCalls) {
  std::mt19937 rng(12345);
  std::vector<SignaturePtr> alphabet;
  for (int i = 0; i < 300; ++i) {
    auto s = MakeSig(static_cast<uint8_t>(i));
    (*s)[1] = static_cast<uint8_t>(i >> 8);
    alphabet.push_back(s);
  }
  SignatureCache c = NewSignatureCache();
  std::vector<SignaturePtr> model(128);

  for (int call = 0; call < 3000; ++call) {
    // Copies with equal content but their own storage, as a packet carries
    // a full signature the cache already holds.
    auto pick = [&] {
      const SignaturePtr& s = alphabet[rng() % alphabet.size()];
      return rng() % 8 ? s : std::make_shared<chat::sign::Signature>(*s);
    };
    SignaturePtr self = rng() % 4 ? pick() : nullptr;
    std::vector<SignaturePtr> ls(rng() % 16 ? rng() % 21 : rng() % 160);
    for (auto& s : ls) s = pick();

    VanillaPush(model, self, ls);
    c.PopOrInsert(self, ls);
    for (int i = 0; i < 128; ++i) {
      const SignaturePtr& got = c.Get(i);
      const SignaturePtr& want = model[static_cast<size_t>(i)];
      ASSERT_EQ(got == nullptr, want == nullptr) << "call " << call << " slot " << i;
      if (want) {
        ASSERT_EQ(*got, *want) << "call " << call << " slot " << i;
      }
    }
  }
}

TEST(PackedMessageBody, UnpackResolvesAgainstTheCache) {
  Letters L;
  SignatureCache c = NewSignatureCache();
  c.PopOrInsert(L('A'), {L('B')});  // A in slot 0, B in slot 1

  PackedMessageBody body;
  body.PlainMsg = "hi";
  body.Salt = 7;
  body.LastSeen = {{1, nullptr}, {-1, L('C')}, {0, nullptr}};
  auto got = body.Unpack(c);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->PlainMsg, "hi");
  EXPECT_EQ(got->Salt, 7);
  ASSERT_EQ(got->LastSeen.size(), 3u);
  // Shared with the cache and the packet, not copied.
  EXPECT_EQ(got->LastSeen[0].get(), c.Get(1).get());
  EXPECT_EQ(got->LastSeen[1].get(), L('C').get());
  EXPECT_EQ(got->LastSeen[2].get(), c.Get(0).get());
}

TEST(PackedMessageBody, UnpackRefusesUncachedEntries) {
  Letters L;
  SignatureCache c = NewSignatureCache();
  c.PopOrInsert(L('A'), {L('B')});
  const PackedSignature bad[] = {{128, nullptr}, {-2, nullptr}, {3, nullptr}, {-1, nullptr}, {200, nullptr}};
  for (const PackedSignature& p : bad) {
    PackedMessageBody body;
    body.LastSeen = {{0, nullptr}, p};
    auto got = body.Unpack(c);
    ASSERT_FALSE(got.has_value()) << "id " << p.ID;
    EXPECT_EQ(got.error().text(), "uncached signature");
    EXPECT_TRUE(got.error().is(chat::sign::kUncachedSignature));
  }
}

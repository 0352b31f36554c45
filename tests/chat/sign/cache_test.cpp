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

// Every occupied slot's content is found at that slot, and no content sits
// in two slots.
void ExpectIndexConsistent(const SignatureCache& c) {
  for (int i = 0; i < chat::sign::kSignatureCacheSize; ++i) {
    if (const SignaturePtr& s = c.Get(i)) {
      EXPECT_EQ(c.Find(*s), i) << "slot " << i;
    }
  }
}

}  // namespace

TEST(SignatureCache, PopOrInsertOrder) {
  struct Case {
    std::string before;  // calls that fill the cache first: "self:lastseen"
    char self;
    std::string lastSeen;
    std::string after;
  };
  const Case cases[] = {
      {"", 'A', "BC", "ABC---"},
      {"A:BC", 'D', "E", "DEABC-"},
      {"A:BC", 'D', "A", "D-ABC-"},
      // A content already cached moves up rather than being duplicated.
      {"A:BC", 'C', "", "CAB---"},
      // The message repeats a content in its own last-seen list.
      {"", 'A', "A", "-A----"},
      // No own signature: only the last-seen entries are pushed in front.
      {"A:BC", 0, "D", "DABC--"},
  };
  for (const Case& tc : cases) {
    Letters L;
    SignatureCache c = NewSignatureCache();
    if (!tc.before.empty()) {
      std::vector<SignaturePtr> ls;
      for (char ch : tc.before.substr(2)) ls.push_back(L(ch));
      c.PopOrInsert(L(tc.before[0]), ls);
    }
    std::vector<SignaturePtr> ls;
    for (char ch : tc.lastSeen) ls.push_back(L(ch));
    c.PopOrInsert(tc.self ? L(tc.self) : nullptr, ls);
    EXPECT_EQ(L.Slots(c, 6), tc.after) << "before " << tc.before << " self " << tc.self << " last seen " << tc.lastSeen;
    ExpectIndexConsistent(c);
  }
}

TEST(SignatureCache, OverflowStopsAtSlot127AndDropsTheRest) {
  SignatureCache c = NewSignatureCache();
  std::vector<SignaturePtr> first;
  for (int i = 0; i < 120; ++i) first.push_back(MakeSig(static_cast<uint8_t>(i)));
  c.PopOrInsert(nullptr, first);
  std::vector<SignaturePtr> second;
  for (int i = 0; i < 20; ++i) {
    auto s = MakeSig(static_cast<uint8_t>(i));
    (*s)[0] ^= 0xff;  // distinct from the first batch
    second.push_back(s);
  }
  c.PopOrInsert(nullptr, second);

  for (int i = 0; i < 20; ++i) ASSERT_EQ(*c.Get(i), *second[static_cast<size_t>(i)]);
  for (int i = 20; i < 128; ++i) ASSERT_EQ(*c.Get(i), *first[static_cast<size_t>(i - 20)]);
  // The 12 oldest fell off the end and are not indexed any more.
  for (int i = 108; i < 120; ++i) EXPECT_EQ(c.Find(*first[static_cast<size_t>(i)]), -1) << i;
  ExpectIndexConsistent(c);
  EXPECT_EQ(c.Get(128), nullptr);
  EXPECT_EQ(c.Get(-1), nullptr);
}

// Checks the indexed cache against a direct transcription of the algorithm
// (linear searches, no index) over random calls drawn from a small alphabet,
// so that contents repeat, move and fall off the end.
TEST(SignatureCache, MatchesPlainModelOverRandomCalls) {
  std::mt19937 rng(12345);
  std::vector<SignaturePtr> alphabet;
  for (int i = 0; i < 300; ++i) {
    auto s = MakeSig(static_cast<uint8_t>(i));
    (*s)[1] = static_cast<uint8_t>(i >> 8);
    alphabet.push_back(s);
  }
  SignatureCache c = NewSignatureCache();
  std::vector<SignaturePtr> model(128);

  for (int call = 0; call < 2000; ++call) {
    SignaturePtr self = rng() % 4 ? alphabet[rng() % alphabet.size()] : nullptr;
    std::vector<SignaturePtr> ls(rng() % 25);
    for (auto& s : ls) s = alphabet[rng() % alphabet.size()];

    std::vector<SignaturePtr> work;
    if (self) work.push_back(self);
    work.insert(work.end(), ls.begin(), ls.end());
    for (size_t i = 0; i < work.size() && i < 128; ++i) {
      SignaturePtr v = work[i];
      // Alphabet contents are distinct, so identity stands for content.
      for (auto& m : model) {
        if (m == v) m.reset();
      }
      SignaturePtr old = model[i];
      model[i] = v;
      if (old) work.push_back(old);
    }

    c.PopOrInsert(self, ls);
    for (int i = 0; i < 128; ++i) {
      const SignaturePtr& got = c.Get(i);
      const SignaturePtr& want = model[static_cast<size_t>(i)];
      ASSERT_EQ(got == nullptr, want == nullptr) << "call " << call << " slot " << i;
      if (want) {
        ASSERT_EQ(*got, *want) << "call " << call << " slot " << i;
      }
    }
    for (const auto& s : alphabet) {
      int want = -1;
      for (int i = 0; i < 128; ++i) {
        if (model[static_cast<size_t>(i)] == s) want = i;
      }
      ASSERT_EQ(c.Find(*s), want) << "call " << call;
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

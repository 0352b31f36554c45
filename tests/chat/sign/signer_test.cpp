// The bot's signer: its signatures verify with the receiving side's own
// check (MessageHash and Session::VerifyAndUpdate), its chain takes one index
// per signature, and SignableArguments collects exactly what the game's
// SignableCommand collects.
#include "chat/sign/signer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "chat/sign/message.h"
#include "chat/sign/public_key.h"
#include "fixture.h"

namespace {

using namespace chat::sign;
namespace pk = net::packet;

struct TestKey {
  std::vector<uint8_t> pkcs8, spki;
};

TestKey freshKey(int bits = 2048) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  TestKey out;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
  unsigned char* p = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  out.pkcs8.assign(p, p + n);
  OPENSSL_free(p);
  PKCS8_PRIV_KEY_INFO_free(info);
  p = nullptr;
  n = i2d_PUBKEY(k, &p);
  out.spki.assign(p, p + n);
  OPENSSL_free(p);
  EVP_PKEY_free(k);
  return out;
}

TEST(Signer, SignaturesVerifyAsReceivedMessagesInChainOrder) {
  const TestKey key = freshKey();
  const pk::UUID sender = signtest::MakeUUID(1), session = signtest::MakeUUID(40);
  auto signer = Signer::New(key.pkcs8, sender, session);
  ASSERT_TRUE(signer) << signer.error().text();

  Session receiver;
  receiver.SessionID = session;
  auto pub = ParseRSAPublicKey(key.spki);
  ASSERT_TRUE(pub);
  receiver.PublicKey.PubKey = *pub;
  receiver.InitValidate();

  std::vector<Signature> lastSeen = {*signtest::MakeSig(3), *signtest::MakeSig(4)};
  // A negative salt and a timestamp inside a second: the hash takes whole seconds.
  const struct {
    int64_t salt, millis;
    std::string text;
    size_t seen;
  } lines[] = {{-5, 1700000000999, "hello", 0}, {42, 1700000001000, "Привет, мир", 2}, {7, 1700000001001, "", 1}};
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& l = lines[i];
    std::span<const Signature> seen(lastSeen.data(), l.seen);
    EXPECT_EQ((*signer)->NextIndex(), i);
    auto sig = (*signer)->Sign(l.salt, l.millis, l.text, seen);
    ASSERT_TRUE(sig) << sig.error().text();

    Message m;
    m.Prev = {i, sender, session};
    m.Signature = std::make_shared<Signature>(*sig);
    m.MessageBody.PlainMsg = l.text;
    m.MessageBody.Timestamp = Timestamp(std::chrono::milliseconds(l.millis));
    m.MessageBody.Salt = l.salt;
    for (const Signature& s : seen) m.MessageBody.LastSeen.push_back(std::make_shared<Signature>(s));

    // The bytes signed are the bytes the receiving side hashes.
    const std::vector<uint8_t> bytes = SignedBytes(sender, session, i, l.salt, l.millis, l.text, seen);
    std::array<uint8_t, 32> digest;
    SHA256(bytes.data(), bytes.size(), digest.data());
    EXPECT_EQ(digest, MessageHash(m.Prev, m.MessageBody));
    EXPECT_TRUE(receiver.VerifyAndUpdate(m));
  }
}

TEST(Signer, ByteLayout) {
  const pk::UUID sender = signtest::MakeUUID(0x10), session = signtest::MakeUUID(0x20);
  Signature seen{};
  seen.fill(0xAB);
  const std::vector<uint8_t> b = SignedBytes(sender, session, 258, -2, -1500, "hi", std::span(&seen, 1));
  std::string want = "00000001" + signtest::ToHex(sender) + signtest::ToHex(session) + "00000102" +
                     "fffffffffffffffe" +
                     // -1.5 s is second -2 (Instant.getEpochSecond floors)
                     "fffffffffffffffe" + "00000002" + "6869" + "00000001";
  ASSERT_EQ(b.size(), want.size() / 2 + 256);
  EXPECT_EQ(signtest::ToHex(std::span(b).first(want.size() / 2)), want);
  EXPECT_EQ(b.back(), 0xAB);
}

TEST(Signer, RefusesKeysItCannotSignWith) {
  EXPECT_FALSE(Signer::New(signtest::Hex("3003020100"), {}, {}));
  // A 1024-bit key would make 128-byte signatures; the game's are 256.
  EXPECT_FALSE(Signer::New(freshKey(1024).pkcs8, {}, {}));
}

TEST(Signer, RewindTakesBackUnsentIndexes) {
  auto signer = Signer::New(freshKey().pkcs8, {}, {});
  ASSERT_TRUE(signer);
  ASSERT_TRUE((*signer)->Sign(1, 0, "a", {}));
  ASSERT_TRUE((*signer)->Sign(2, 0, "b", {}));
  (*signer)->Rewind(1);
  EXPECT_EQ((*signer)->NextIndex(), 1);
}

// SignableCommand.of over the 1.20.1 command tree: the arguments of a
// MessageArgument type, in the parse and behind redirects that do not lead
// back to the root.
TEST(SignableArguments, CollectsWhatTheGameSigns) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"tell Alice hi there", {{"message", "hi there"}}},
      {"msg Alice hi", {{"message", "hi"}}},
      {"w Alice hi", {{"message", "hi"}}},
      {"minecraft:tell Alice hi", {{"message", "hi"}}},
      {"say hello all", {{"message", "hello all"}}},
      {"me waves", {{"action", "waves"}}},
      {"teammsg go", {{"message", "go"}}},
      {"kick \"Al ice\" bind your account", {{"reason", "bind your account"}}},
      {"kick 'it\\'s' r", {{"reason", "r"}}},
      {"kick @a[name=\"a]b\",limit=1] spam", {{"reason", "spam"}}},
      {"ban Bob cheating", {{"reason", "cheating"}}},
      // `execute ... run` redirects to the root: nothing after it is signed.
      {"execute as 0f0e0d0c-0b0a-4908-8706-050403020100 run kick @s bind first", {}},
      {"execute as @a run say hi", {}},
      {"kick Bob", {}},
      {"kick Bob ", {}},
      {"tell \"unterminated hi", {}},
      {"list", {}},
      {"say", {}},
      {"help me", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::pair<std::string, std::string>> got;
    for (const SignableArgument& a : SignableArguments(c.command)) got.emplace_back(a.name, a.text);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

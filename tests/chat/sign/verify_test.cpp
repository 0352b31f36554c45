// Chat signing against signatures made by the Node fixture, which signs as a
// 1.20.1 game client does, with keys this code never saw.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "chat/sign/message.h"
#include "fixture.h"
#include "net/packet/packet.h"

using chat::sign::Message;
using chat::sign::Prev;
using chat::sign::PublicKey;
using chat::sign::Session;
using chat::sign::SignaturePtr;
using net::packet::Builder;
using net::packet::Reader;
using signtest::Hex;
using signtest::MakeSig;
using signtest::MakeUUID;
using signtest::ToSign;

namespace {

const net::packet::UUID kSender = MakeUUID(0x10);
const net::packet::UUID kSession = MakeUUID(0xa0);

ToSign Msg(int32_t index, std::string text, std::vector<SignaturePtr> lastSeen = {}) {
  ToSign m;
  m.prev = {index, kSender, kSession};
  m.salt = -0x1234567890abcdefLL + index;
  m.timestampMs = 1700000000000LL + 1234 + 60000LL * index;
  m.text = std::move(text);
  m.lastSeen = std::move(lastSeen);
  return m;
}

Message ToMessage(const ToSign& m, SignaturePtr sig) {
  Message msg;
  msg.Prev = m.prev;
  msg.Signature = std::move(sig);
  msg.MessageBody.PlainMsg = m.text;
  msg.MessageBody.Salt = m.salt;
  msg.MessageBody.Timestamp = chat::sign::Timestamp(std::chrono::milliseconds(m.timestampMs));
  msg.MessageBody.LastSeen = m.lastSeen;
  return msg;
}

// The session as a player-info packet carries it: session id, expiry, DER
// key, key signature.
std::vector<uint8_t> SessionWire(const std::vector<uint8_t>& der, int64_t expiresMs = 1893456000000) {
  Builder b;
  b.WriteField(kSession, net::packet::Long(expiresMs), net::packet::ByteArray(der),
               net::packet::ByteArray(std::vector<uint8_t>{1, 2, 3}));
  return {b.Bytes().begin(), b.Bytes().end()};
}

Session ReadSession(const std::vector<uint8_t>& der) {
  auto bytes = SessionWire(der);
  Session s;
  Reader r(bytes);
  auto res = s.ReadFrom(r);
  EXPECT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(static_cast<size_t>(res.n), bytes.size());
  s.InitValidate();
  return s;
}

// Signed once for all tests (key generation takes a moment).
class SignedChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lastSeen_ = {MakeSig(1), MakeSig(2)};
    msgs_ = {Msg(0, "hi"), Msg(1, "second", lastSeen_), Msg(1, "same index"), Msg(2, "Grüße, 世界"),
             Msg(0, "lower index"), Msg(3, "")};
    signed_ = new signtest::Signed(signtest::RunSignFixture(msgs_));
  }
  static void TearDownTestSuite() { delete signed_; }

  Message Get(size_t i) const { return ToMessage(msgs_[i], signed_->signatures[i]); }

  static std::vector<SignaturePtr> lastSeen_;
  static std::vector<ToSign> msgs_;
  static signtest::Signed* signed_;
};

std::vector<SignaturePtr> SignedChat::lastSeen_;
std::vector<ToSign> SignedChat::msgs_;
signtest::Signed* SignedChat::signed_;

}  // namespace

TEST_F(SignedChat, AcceptsAChainInOrder) {
  Session s = ReadSession(signed_->publicKey);
  EXPECT_TRUE(s.VerifyAndUpdate(Get(0)));
  EXPECT_TRUE(s.VerifyAndUpdate(Get(1)));  // with last-seen signatures
  EXPECT_TRUE(s.VerifyAndUpdate(Get(2)));  // an equal index
  EXPECT_TRUE(s.VerifyAndUpdate(Get(3)));  // multi-byte text: its byte length is hashed
  EXPECT_TRUE(s.VerifyAndUpdate(Get(5)));  // empty text
  ASSERT_TRUE(s.LastMsg().has_value());
  EXPECT_EQ(s.LastMsg()->Index, 3);
}

TEST_F(SignedChat, LowerIndexBreaksTheChainUntilRestarted) {
  Session s = ReadSession(signed_->publicKey);
  ASSERT_TRUE(s.VerifyAndUpdate(Get(3)));
  EXPECT_FALSE(s.VerifyAndUpdate(Get(4)));  // correctly signed, but index 0 < 2
  EXPECT_FALSE(s.Valid());
  EXPECT_FALSE(s.VerifyAndUpdate(Get(5)));  // correct, still refused
  s.InitValidate();
  EXPECT_TRUE(s.VerifyAndUpdate(Get(4)));  // a fresh chain starts anywhere
  EXPECT_TRUE(s.VerifyAndUpdate(Get(5)));
}

TEST_F(SignedChat, RefusesTamperedMessages) {
  struct Case {
    const char* what;
    void (*tamper)(Message&);
  };
  const Case cases[] = {
      {"text", [](Message& m) { m.MessageBody.PlainMsg += "!"; }},
      {"salt", [](Message& m) { m.MessageBody.Salt ^= 1; }},
      {"timestamp by a second",
       [](Message& m) { m.MessageBody.Timestamp += std::chrono::seconds(1); }},
      {"index", [](Message& m) { m.Prev.Index += 1; }},
      {"sender", [](Message& m) { m.Prev.Sender[15] ^= 1; }},
      {"session", [](Message& m) { m.Prev.Session[0] ^= 1; }},
      {"last seen dropped", [](Message& m) { m.MessageBody.LastSeen.pop_back(); }},
      {"last seen changed",
       [](Message& m) {
         auto s = std::make_shared<chat::sign::Signature>(*m.MessageBody.LastSeen[0]);
         (*s)[100] ^= 1;
         m.MessageBody.LastSeen[0] = s;
       }},
      {"signature",
       [](Message& m) {
         auto s = std::make_shared<chat::sign::Signature>(*m.Signature);
         (*s)[7] ^= 1;
         m.Signature = s;
       }},
      {"no signature", [](Message& m) { m.Signature = nullptr; }},
  };
  for (const Case& tc : cases) {
    Session s = ReadSession(signed_->publicKey);
    Message m = Get(1);
    tc.tamper(m);
    EXPECT_FALSE(s.VerifyAndUpdate(m)) << tc.what;
    EXPECT_FALSE(s.VerifyAndUpdate(Get(1))) << tc.what << ": a refusal is final";
  }
}

TEST_F(SignedChat, TimestampIsHashedInWholeSeconds) {
  Session s = ReadSession(signed_->publicKey);
  Message m = Get(0);  // signed at ...1234 ms
  m.MessageBody.Timestamp -= std::chrono::milliseconds(234);
  EXPECT_TRUE(s.VerifyAndUpdate(m));
}

TEST_F(SignedChat, ChainMustStayWithOneSenderAndSession) {
  // The second message is validly signed for another sender; the key is the
  // same, so only the chain check can refuse it.
  ToSign other = Msg(5, "elsewhere");
  other.prev.Sender = MakeUUID(0x77);
  auto sig = signtest::RunSignFixture({msgs_[0], other});
  Session s = ReadSession(sig.publicKey);
  ASSERT_TRUE(s.VerifyAndUpdate(ToMessage(msgs_[0], sig.signatures[0])));
  EXPECT_FALSE(s.VerifyAndUpdate(ToMessage(other, sig.signatures[1])));

  Session fresh = ReadSession(sig.publicKey);
  EXPECT_TRUE(fresh.VerifyAndUpdate(ToMessage(other, sig.signatures[1])));
}

TEST_F(SignedChat, AnotherKeyRefuses) {
  Session s = ReadSession(signed_->serviceKey);
  EXPECT_FALSE(s.VerifyAndUpdate(Get(0)));
}

TEST_F(SignedChat, SessionRoundTrip) {
  Session s = ReadSession(signed_->publicKey);
  Builder b;
  ASSERT_TRUE(s.WriteTo(b).ok());
  EXPECT_EQ(std::vector<uint8_t>(b.Bytes().begin(), b.Bytes().end()), SessionWire(signed_->publicKey));
  EXPECT_EQ(s.PublicKey.ExpiresAt.time_since_epoch().count(), 1893456000000);
  EXPECT_EQ(s.PublicKey.Signature, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SignedChat, PublicKeyReadErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* err;
  };
  std::vector<uint8_t> rsa = SessionWire(signed_->publicKey);
  std::vector<uint8_t> garbage = SessionWire({0x30, 0x03, 0x02, 0x01, 0x01});
  std::vector<uint8_t> trailing = signed_->publicKey;
  trailing.push_back(0);
  const Case cases[] = {
      {{}, "EOF"},
      {std::vector<uint8_t>(rsa.begin(), rsa.begin() + 16), "decode tuple[0] *packet.Long error: EOF"},
      {std::vector<uint8_t>(rsa.begin(), rsa.begin() + 20), "decode tuple[0] *packet.Long error: unexpected EOF"},
      {std::vector<uint8_t>(rsa.begin(), rsa.begin() + 30), "decode tuple[1] *packet.ByteArray error: unexpected EOF"},
      {SessionWire(signed_->ecKey), "expect RSA public key"},
      {SessionWire(trailing), "x509: trailing data after ASN.1 of public-key"},
  };
  for (const Case& tc : cases) {
    Session s;
    Reader r(tc.bytes);
    EXPECT_EQ(s.ReadFrom(r).err.text(), tc.err) << tc.bytes.size();
  }
  Session s;
  Reader r(garbage);
  EXPECT_FALSE(s.ReadFrom(r).ok());
}

TEST_F(SignedChat, KeyServiceSignature) {
  auto service = chat::sign::ParseRSAPublicKey(signed_->serviceKey);
  ASSERT_TRUE(service.has_value()) << service.error().text();
  EXPECT_TRUE(chat::sign::VerifySignatureWith(*service, signed_->publicKey, signed_->keySignature));
  auto tampered = signed_->publicKey;
  tampered[40] ^= 1;
  EXPECT_FALSE(chat::sign::VerifySignatureWith(*service, tampered, signed_->keySignature));
  // The built-in key did not sign the fixture's key.
  EXPECT_FALSE(chat::sign::VerifySignature(signed_->publicKey, signed_->keySignature));

  PublicKey k;
  k.PubKey = *chat::sign::ParseRSAPublicKey(signed_->publicKey);
  k.Signature = signed_->keySignature;
  k.ExpiresAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  EXPECT_FALSE(k.Verify());  // expired
}

TEST(KeySignatureText, Layout) {
  // 58 bytes give 80 Base64 characters: one full 76-character line, one of 4.
  std::vector<uint8_t> der(58, 0xfb);
  std::string t = chat::sign::KeySignatureText(der);
  EXPECT_EQ(t.substr(0, 32), "-----BEGIN RSA PRIVATE KEY-----\n");
  EXPECT_EQ(t.substr(32 + 76, 1), "\n");
  EXPECT_EQ(t.substr(32 + 77), "+w==\n\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(t.size(), 32 + 77 + 5 + 31);
}

TEST(SessionServiceKey, BuiltInKeyIsTheShippedFile) {
  std::ifstream f(CG_SOURCE_DIR "/data/session-service-key.der", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto der = chat::sign::SessionServiceKeyDER();
  EXPECT_EQ(file, std::vector<uint8_t>(der.begin(), der.end()));
  ASSERT_NE(chat::sign::SessionServiceKey(), nullptr);
  auto back = chat::sign::MarshalPublicKey(chat::sign::SessionServiceKey());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, file);
}

TEST_F(SignedChat, KeyParsingRefusesEveryProperPrefix) {
  const std::vector<uint8_t>& der = signed_->publicKey;
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_FALSE(chat::sign::ParseRSAPublicKey(std::span(der.data(), n)).has_value()) << n;
  }
  // The algorithm identifier decides: the same key bits under another OID
  // are not an RSA key.
  std::vector<uint8_t> other = der;
  const uint8_t prefix[] = {0x2a, 0x86, 0x48};
  auto oid = std::search(other.begin(), other.end(), std::begin(prefix), std::end(prefix));
  ASSERT_NE(oid, other.end());
  oid[8] = 0x0b;  // 1.2.840.113549.1.1.11, a signature algorithm
  EXPECT_FALSE(chat::sign::ParseRSAPublicKey(other).has_value());
}

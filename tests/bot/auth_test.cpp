/*
 * Checks the signed hex digest, the negation of a byte array and the encryption reply of the
 * login. Digest and negation results are compared with fixed values. The reply tests generate real
 * key pairs, hand over the public half as DER and decrypt the result with the private half,
 * because random padding rules out comparing ciphertext with a constant.
 */
#include "bot/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace bot {
namespace {

// The span borrows the characters without copying them, so the text behind it must outlive its
// use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A digest whose top bit is set counts as a negative number: it is negated and written with a
// minus sign. Leading zeros go in both cases, so the length varies: "x57" loses three and prints
// 37 digits, not 40.
TEST(AuthDigest, SignedHexOfSha1) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"Notch", "4ed1f46bbe04bc756bcb17c0c7ce3e4632f06a48"},
      {"jeb_", "-7c9d5b0044c130109a5d7b5fb5c317c02b4e28c1"},
      {"simon", "88e16a1019277b15d58faf0541e11910eb756f6"},  // digest 00 88 ..: one zero dropped
      {"abc", "-5666c1c9b8f97e9545c1da8e87af3d93632f2763"},
      {"xyz", "66b27417d37e024c46526c2f6d358a754fc552f3"},
      {"x28", "4fcf05487a3b49ba5fefefb76e679b16d130441"},    // digest begins 04
      {"x57", "-f4b488be6522041cdbcae489e81ccff81a680"},     // complement begins 00 0f
  };
  for (const auto& c : cases) {
    // The hash runs over the three inputs concatenated, wherever they split.
    EXPECT_EQ(authDigest(c.input, {}, {}), c.want) << c.input;
    // Taking one character, one character and the rest leaves no part empty, as the shortest input
    // has three: "abc" goes in as "a", "b", "c".
    std::string_view in = c.input;
    EXPECT_EQ(authDigest(in.substr(0, 1), bytes(in.substr(1, 1)), bytes(in.substr(2))), c.want)
        << c.input;
  }
}

TEST(AuthDigest, TwosComplementCarriesAcrossBytes) {
  // Inverting gives 00 ff ff, and adding one carries through two bytes to 01 00 00.
  std::vector<uint8_t> p = {0xff, 0x00, 0x00};
  twosComplement(p);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x01, 0x00, 0x00}));
  // Here 7f ff fe plus one stops in the last byte, so no carry leaves it.
  p = {0x80, 0x00, 0x01};
  twosComplement(p);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x7f, 0xff, 0xff}));
}

struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> der;
  explicit KeyPair(int type) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // The size must be set between the keygen init and the keygen. It also fixes the ciphertext
    // block at 128 bytes, which the tests rely on.
    if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    int n = i2d_PUBKEY(key, nullptr);
    der.resize(n);
    // The second call moves the pointer it is given past the written bytes, so it gets a copy of
    // the data pointer.
    uint8_t* p = der.data();
    i2d_PUBKEY(key, &p);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // Returns an empty vector when decryption fails, so a bad ciphertext shows up as a mismatch with
  // the expected plaintext.
  std::vector<uint8_t> decrypt(std::span<const uint8_t> in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // The first call only reports an upper bound for the size. The second sets n to the true
    // length, and the buffer is cut down to it.
    size_t n = 0;
    EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size());
    std::vector<uint8_t> out(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) <= 0) n = 0;
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
  }
};

TEST(EncryptionResponse, ServerKeyDecryptsSecretAndToken) {
  KeyPair rsa(EVP_PKEY_RSA);
  std::vector<uint8_t> secret(16), token = {1, 2, 3, 4};
  for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(i * 17);
  auto pkt = genEncryptionKeyResponse(secret, rsa.der, token);
  ASSERT_TRUE(pkt) << pkt.error().text();
  EXPECT_EQ(pkt->ID, 1);
  net::packet::ByteArray encSecret, encToken;
  ASSERT_TRUE(pkt->Scan(encSecret, encToken).ok());
  EXPECT_EQ(encSecret.size(), 128u);  // one RSA-1024 block each
  EXPECT_EQ(rsa.decrypt(encSecret), secret);
  EXPECT_EQ(rsa.decrypt(encToken), token);
  // PKCS#1 v1.5 is randomised: the same secret never enciphers the same way twice.
  auto again = genEncryptionKeyResponse(secret, rsa.der, token);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Data, pkt->Data);
}

TEST(EncryptionResponse, RefusesKeysItCannotUse) {
  KeyPair ec(EVP_PKEY_ED25519);
  KeyPair rsa(EVP_PKEY_RSA);
  std::vector<uint8_t> secret(16, 7), token = {9};
  std::vector<uint8_t> truncated(rsa.der.begin(), rsa.der.begin() + rsa.der.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> token;
    std::string prefix;
  } cases[] = {
      {"garbage", {0x30, 0x03, 0x01, 0x02, 0x03}, token, "decode public key fail: "},
      {"truncated", truncated, token, "decode public key fail: "},
      {"not RSA", ec.der, token, "decode public key fail: "},
      // A token longer than an RSA-1024 block can carry.
      {"oversized token", rsa.der, std::vector<uint8_t>(200, 1), "encryption verfy tokenfail: "},
  };
  for (const auto& c : cases) {
    // The secret has 16 bytes and fits, so the last case can fail only at the token: PKCS#1 v1.5
    // padding takes at least 11 of the 128 bytes and leaves 117, less than 200.
    auto pkt = genEncryptionKeyResponse(secret, c.key, c.token);
    ASSERT_FALSE(pkt) << c.name;
    EXPECT_EQ(pkt.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << pkt.error().text();
  }
}

}  // namespace
}  // namespace bot

/*
 * Tests AES-128 in CFB8 mode on the portable and the AES-NI path. The parameterised fixture builds
 * a block cipher for the path under test, wraps it in an encrypting or decrypting stream and
 * compares the output with published vectors, with OpenSSL, or with the same data cut up
 * differently. The plain tests at the end set the two paths side by side and check key sizes.
 * Where the processor lacks AES-NI, the tests that need it are skipped.
 */
#include "net/cfb8/cfb8.h"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using net::cfb8::Impl;
using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& s) {
  Bytes out;
  // Two digits make one byte; an odd last digit is dropped, and the empty string gives no bytes.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes randomBytes(size_t n, unsigned seed) {
  // The standard fixes this generator's sequence for a given seed, so a failing case can be
  // repeated anywhere.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// OpenSSL's own CFB8, an independent reference.
Bytes opensslCFB8(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  Bytes out(in.size());
  int n = 0;
  // CFB8 is a stream mode without padding: output is as long as input, and one update delivers it
  // whole.
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIV = hex("000102030405060708090a0b0c0d0e0f");

class CFB8Test : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so block never asks for a path the
    // processor lacks.
    if (GetParam() == Impl::AESNI && !net::cfb8::HasAESNI()) GTEST_SKIP() << "no AES-NI on this processor";
  }
  net::cfb8::AES block(const Bytes& key = kKey) {
    auto b = net::cfb8::NewCipher(key, GetParam());
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return *b;
  }
  Bytes run(bool encrypt, const Bytes& in, const Bytes& key = kKey, const Bytes& iv = kIV) {
    // CFB uses the forward block cipher in both directions, so the same kind of block serves
    // either stream. Each call starts a new stream at iv.
    auto s = encrypt ? net::cfb8::NewCFB8Encrypt(block(key), iv) : net::cfb8::NewCFB8Decrypt(block(key), iv);
    Bytes out(in.size());
    s.XORKeyStream(out, in);
    return out;
  }
};

// NIST SP 800-38A F.3.7 (CFB8-AES128.Encrypt) and F.3.8 (.Decrypt).
TEST_P(CFB8Test, NISTKnownAnswer) {
  // 18 bytes: one run of 16 and a tail of 2.
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d");
  const Bytes cipher = hex("3b79424c9c0dd436bace9e0ed4586a4f32b9");
  EXPECT_EQ(run(true, plain), cipher);
  EXPECT_EQ(run(false, cipher), plain);
}

// Lengths around the 16-byte runs of the parallel path, with and without a tail.
TEST_P(CFB8Test, MatchesOpenSSLOnRandomData) {
  for (size_t n : {0, 1, 7, 15, 16, 17, 31, 32, 33, 100, 4096 + 9}) {
    const Bytes key = randomBytes(16, 1000 + n), iv = randomBytes(16, 2000 + n), msg = randomBytes(n, n);
    const Bytes c = run(true, msg, key, iv);
    EXPECT_EQ(c, opensslCFB8(key, iv, msg, true)) << "encrypt n=" << n;
    EXPECT_EQ(run(false, c, key, iv), msg) << "decrypt n=" << n;
  }
}

// The register carries over between calls, whatever the split points.
TEST_P(CFB8Test, SplitCallsEqualOneCall) {
  const Bytes msg = randomBytes(1000, 7);
  for (bool encrypt : {true, false}) {
    const Bytes whole = run(encrypt, msg);
    // Cuts are running end offsets, not lengths: {16, 17, 1000} makes pieces of 16, 1 and 983
    // bytes. The last must be 1000, or the rest of out stays zero. {0, 1000} begins with an empty
    // call, which must not disturb the register.
    for (std::vector<size_t> cuts : {std::vector<size_t>{0, 1000}, {1, 1000}, {15, 1000}, {16, 17, 1000},
                                     {500, 999, 1000}, {3, 40, 41, 90, 333, 1000}}) {
      auto b = block();
      auto s = encrypt ? net::cfb8::NewCFB8Encrypt(b, kIV) : net::cfb8::NewCFB8Decrypt(b, kIV);
      Bytes out(msg.size());
      size_t from = 0;
      for (size_t to : cuts) {
        s.XORKeyStream(std::span(out).subspan(from, to - from), std::span(msg).subspan(from, to - from));
        from = to;
      }
      EXPECT_EQ(out, whole) << (encrypt ? "encrypt" : "decrypt") << " first cut " << cuts[0];
    }
    // One byte at a time.
    auto b = block();
    auto s = encrypt ? net::cfb8::NewCFB8Encrypt(b, kIV) : net::cfb8::NewCFB8Decrypt(b, kIV);
    Bytes out(msg.size());
    for (size_t i = 0; i < msg.size(); i++) s.XORKeyStream(&out[i], &msg[i], 1);
    EXPECT_EQ(out, whole);
  }
}

// The two directions of a connection share a block cipher and an IV but must
// advance separately; deciphering works in place.
TEST_P(CFB8Test, RoundTripInPlaceWithSharedBlock) {
  auto b = block();
  auto enc = net::cfb8::NewCFB8Encrypt(b, kIV);
  auto dec = net::cfb8::NewCFB8Decrypt(b, kIV);
  const Bytes msg = randomBytes(70000, 3);
  Bytes buf = msg;
  // 10007 is 625 runs of 16 plus 7, so call borders keep shifting against the runs. Seven calls
  // cover the 70000 bytes, the last with 9958.
  for (size_t off = 0; off < buf.size(); off += 10007) {
    const size_t n = std::min<size_t>(10007, buf.size() - off);
    enc.XORKeyStream(&buf[off], &buf[off], n);
  }
  EXPECT_NE(buf, msg);
  // In place, plaintext overwrites the ciphertext that the register still needs for later bytes,
  // so the stream has to keep those bytes before writing. It also starts from kIV, however far enc
  // has advanced.
  dec.XORKeyStream(buf, buf);
  EXPECT_EQ(buf, msg);
}

// The lambda supplies readable suffixes; googletest accepts only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Paths, CFB8Test, ::testing::Values(Impl::Portable, Impl::AESNI),
                         [](const auto& info) { return info.param == Impl::AESNI ? "AESNI" : "Portable"; });

TEST(CFB8, PathsAgreeOnRandomData) {
  // Plain tests do not pass through the fixture's SetUp, so they need their own check.
  if (!net::cfb8::HasAESNI()) GTEST_SKIP() << "no AES-NI on this processor";
  for (unsigned seed = 0; seed < 20; seed++) {
    const Bytes key = randomBytes(16, seed), iv = randomBytes(16, seed + 100);
    // Lengths run from 5 to 708 bytes, mostly with a tail after the last full run.
    const Bytes msg = randomBytes(seed * 37 + 5, seed + 200);
    for (bool encrypt : {true, false}) {
      Bytes out[2];
      int i = 0;
      for (Impl impl : {Impl::Portable, Impl::AESNI}) {
        auto b = net::cfb8::NewCipher(key, impl);
        ASSERT_TRUE(b.has_value());
        auto s = encrypt ? net::cfb8::NewCFB8Encrypt(*b, iv) : net::cfb8::NewCFB8Decrypt(*b, iv);
        out[i] = Bytes(msg.size());
        s.XORKeyStream(out[i], msg);
        i++;
      }
      EXPECT_EQ(out[0], out[1]) << "seed " << seed << (encrypt ? " encrypt" : " decrypt");
    }
  }
}

TEST(CFB8, BlockCipherAgreesAcrossPaths) {
  if (!net::cfb8::HasAESNI()) GTEST_SKIP() << "no AES-NI on this processor";
  // FIPS-197 appendix C.1.
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes in = hex("00112233445566778899aabbccddeeff");
  for (Impl impl : {Impl::Portable, Impl::AESNI}) {
    auto b = net::cfb8::NewCipher(key, impl);
    ASSERT_TRUE(b.has_value());
    Bytes out(16);
    b->Encrypt(out.data(), in.data());
    EXPECT_EQ(out, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  }
}

TEST(CFB8, RefusesKeysOtherThan16Bytes) {
  // 24 and 32 are valid AES key sizes in general, but this cipher takes 16 bytes only.
  for (size_t n : {0, 15, 17, 24, 32}) {
    auto b = net::cfb8::NewCipher(Bytes(n, 1));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

}  // namespace

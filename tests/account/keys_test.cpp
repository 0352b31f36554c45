// The key pair as the game's services write it, and the times beside it.
#include "account/keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace {

using account::ParseTime;

std::vector<uint8_t> der(EVP_PKEY* k, bool priv) {
  unsigned char* p = nullptr;
  int n = 0;
  if (priv) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    n = i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    n = i2d_PUBKEY(k, &p);
  }
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::string pem(const char* label, const std::vector<uint8_t>& d) {
  std::string b = account::Base64(d), out = std::string("-----BEGIN ") + label + "-----\n";
  for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// The services label a PKCS#8 key "RSA PRIVATE KEY" (the label of PKCS#1)
// and an X.509 key "RSA PUBLIC KEY": the content decides, not the label.
TEST(AccountKeys, ReadsThePairByContent) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  EVP_PKEY* other = EVP_RSA_gen(2048);
  const auto priv = account::PemBody(pem("RSA PRIVATE KEY", der(k, true)));
  const auto pub = account::PemBody(pem("RSA PUBLIC KEY", der(k, false)));
  ASSERT_TRUE(priv && pub);
  auto pair = account::ReadKeyPair(*priv, *pub);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->privatePkcs8, der(k, true));
  EXPECT_EQ(pair->publicSpki, der(k, false));

  auto mismatched = account::ReadKeyPair(*priv, der(other, false));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text(), "account: the chat key pair's public key is not its private key's");
  EXPECT_FALSE(account::ReadKeyPair(*pub, *pub));
  EXPECT_FALSE(account::PemBody("MIIB"));  // no PEM lines
  EXPECT_FALSE(account::PemBody("-----BEGIN X-----\n@@@@\n-----END X-----\n"));
  EVP_PKEY_free(k);
  EVP_PKEY_free(other);
}

TEST(AccountKeys, Base64RoundTripsEveryTailLength) {
  std::vector<uint8_t> b;
  for (int n = 0; n < 7; ++n) {
    auto back = account::Unbase64(account::Base64(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    b.push_back(static_cast<uint8_t>(0xF0 + n));
  }
  EXPECT_EQ(account::Base64(std::vector<uint8_t>{'M', 'a'}), "TWE=");
  EXPECT_FALSE(account::Unbase64("TW=E"));
  EXPECT_FALSE(account::Unbase64("T"));
}

TEST(AccountKeys, ParsesTheServicesTimes) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: refused
  };
  const Case cases[] = {
      {"2027-01-02T03:04:05Z", 1798859045000},
      {"2027-01-02T03:04:05.123456Z", 1798859045123},
      {"2027-01-02T03:04:05.1Z", 1798859045100},
      {"2027-01-02T05:04:05+02:00", 1798859045000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2027-01-02T03:04:05", -1},
      {"2027-01-02T03:04:05.Z", -1},
      {"2027-13-02T03:04:05Z", -1},
      {"2027-01-02T03:04:05Zjunk", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (c.ms == -1) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, c.ms);
    }
  }
}

}  // namespace

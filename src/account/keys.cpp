#include "account/keys.h"

#include <ctime>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace account {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <class F>
base::Result<std::vector<uint8_t>> der(EVP_PKEY* k, F encode) {
  int n = encode(k, nullptr);
  if (n <= 0) return base::Error("account: cannot encode the key");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (encode(k, &p) != n) return base::Error("account: cannot encode the key");
  return out;
}

}  // namespace

std::string Base64(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[v >> s & 63]);
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::vector<uint8_t>> Unbase64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos || padded) return base::Error("account: invalid base64");
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (bits >= 6) return base::Error("account: invalid base64");
  return out;
}

base::Result<std::vector<uint8_t>> PemBody(std::string_view pem) {
  std::string body;
  bool inside = false, ended = false;
  while (!pem.empty()) {
    size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    pem.remove_prefix(nl == std::string_view::npos ? pem.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ")) {
      inside = true;
    } else if (line.starts_with("-----END ")) {
      ended = inside;
      break;
    } else if (inside) {
      body.append(line);
    }
  }
  if (!ended || body.empty()) return base::Error("account: the key is not in PEM form");
  return Unbase64(body);
}

base::Result<KeyPair> ReadKeyPair(std::span<const uint8_t> privateDer, std::span<const uint8_t> publicDer) {
  const unsigned char* p = privateDer.data();
  PKey priv;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateDer.size()))) {
    priv.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  if (!priv) {
    p = privateDer.data();
    priv.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(privateDer.size())));
  }
  if (!priv || EVP_PKEY_base_id(priv.get()) != EVP_PKEY_RSA) {
    return base::Error("account: the chat key pair's private key is no RSA key");
  }
  p = publicDer.data();
  PKey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicDer.size())));
  if (!pub) {
    p = publicDer.data();
    pub.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(publicDer.size())));
  }
  if (!pub || EVP_PKEY_base_id(pub.get()) != EVP_PKEY_RSA) {
    return base::Error("account: the chat key pair's public key is no RSA key");
  }
  if (EVP_PKEY_eq(priv.get(), pub.get()) != 1) {
    return base::Error("account: the chat key pair's public key is not its private key's");
  }
  KeyPair out;
  auto pk8 = der(priv.get(), [](EVP_PKEY* k, unsigned char** o) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    if (!info) return -1;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, o);
    PKCS8_PRIV_KEY_INFO_free(info);
    return n;
  });
  if (!pk8) return pk8.error();
  auto spki = der(pub.get(), [](EVP_PKEY* k, unsigned char** o) { return i2d_PUBKEY(k, o); });
  if (!spki) return spki.error();
  out.privatePkcs8 = std::move(*pk8);
  out.publicSpki = std::move(*spki);
  return out;
}

base::Result<int64_t> ParseTime(std::string_view s) {
  auto bad = [&] { return base::Error("account: invalid time " + std::string(s.substr(0, 40))); };
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) ||
      s[16] != ':' || !digits(17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 3) millis = millis * 10 + (s[i] - '0');
    }
    if (n == 0) return bad();
    for (; n < 3; ++n) millis *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return bad();
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  int64_t t = static_cast<int64_t>(timegm(&tm));
  return (t - offset) * 1000 + millis;
}

}  // namespace account

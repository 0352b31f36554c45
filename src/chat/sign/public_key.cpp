#include "chat/sign/public_key.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "net/packet/composite.h"
#include "net/packet/types.h"

namespace chat::sign {

namespace {

// Takes the oldest queued OpenSSL error as text and clears the queue, so that
// no stale reason leaks into a later call on this thread.
std::string opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

namespace {

// A DER element: its tag and contents.
struct DER {
  uint8_t tag = 0;
  std::span<const uint8_t> body;
};

// Reads one definite-length DER element from the front of in; false when it
// is malformed or runs past the end.
bool readDER(std::span<const uint8_t>& in, DER& out) {
  if (in.size() < 2) return false;
  out.tag = in[0];
  size_t len = in[1];
  size_t head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n || in[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    if (len < 0x80) return false;
    head += n;
  }
  if (in.size() - head < len) return false;
  out.body = in.subspan(head, len);
  in = in.subspan(head + len);
  return true;
}

// A positive DER INTEGER as a big number; null for anything else.
BIGNUM* readPositive(std::span<const uint8_t>& in) {
  DER i;
  if (!readDER(in, i) || i.tag != 0x02 || i.body.empty() || (i.body[0] & 0x80)) return nullptr;
  if (i.body.size() > 1 && i.body[0] == 0 && !(i.body[1] & 0x80)) return nullptr;  // not minimal
  return BN_bin2bn(i.body.data(), static_cast<int>(i.body.size()), nullptr);
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

// The modulus and exponent of a well-formed RSA SubjectPublicKeyInfo, or
// false for anything else (other algorithms, unusual encodings).
bool rsaComponents(std::span<const uint8_t> der, BN& n, BN& e) {
  static constexpr uint8_t kRSAEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  DER spki, alg, oid, bits, key;
  if (!readDER(der, spki) || spki.tag != 0x30 || !der.empty()) return false;
  std::span<const uint8_t> rest = spki.body;
  if (!readDER(rest, alg) || alg.tag != 0x30 || !readDER(rest, bits) || bits.tag != 0x03 || !rest.empty()) {
    return false;
  }
  std::span<const uint8_t> a = alg.body;
  if (!readDER(a, oid) || oid.tag != 0x06 ||
      !std::equal(oid.body.begin(), oid.body.end(), std::begin(kRSAEncryption), std::end(kRSAEncryption))) {
    return false;
  }
  if (!(a.empty() || (a.size() == 2 && a[0] == 0x05 && a[1] == 0x00))) return false;
  if (bits.body.empty() || bits.body[0] != 0) return false;
  std::span<const uint8_t> b = bits.body.subspan(1);
  if (!readDER(b, key) || key.tag != 0x30 || !b.empty()) return false;
  std::span<const uint8_t> k = key.body;
  n.reset(readPositive(k));
  e.reset(readPositive(k));
  return n && e && k.empty();
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// An RSA public key from its components; null on failure.
EVP_PKEY* rsaFromComponents(const BIGNUM* n, const BIGNUM* e) {
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  if (ctx && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  ERR_clear_error();
  return key;
}

}  // namespace

base::Result<RSAKey> ParseRSAPublicKey(std::span<const uint8_t> der) {
  // OpenSSL 3's generic key decoder takes hundreds of microseconds per key,
  // and every player's chat session brings one: a plain RSA key is read
  // directly; anything else goes to the decoder for its verdict.
  BN n, e;
  if (rsaComponents(der, n, e)) {
    if (EVP_PKEY* raw = rsaFromComponents(n.get(), e.get())) return RSAKey(raw, EVP_PKEY_free);
  }
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return base::Error(opensslError("x509: malformed public key"));
  RSAKey key(raw, EVP_PKEY_free);
  if (p != der.data() + der.size()) return base::Error("x509: trailing data after ASN.1 of public-key");
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) return base::Error("expect RSA public key");
  return key;
}

base::Result<std::vector<uint8_t>> MarshalPublicKey(const RSAKey& key) {
  if (!key) return base::Error("x509: no public key");
  int n = i2d_PUBKEY(key.get(), nullptr);
  if (n <= 0) return base::Error(opensslError("x509: cannot encode public key"));
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key.get(), &p) != n) return base::Error(opensslError("x509: cannot encode public key"));
  return out;
}

const RSAKey& SessionServiceKey() {
  static const RSAKey key = [] {
    auto k = ParseRSAPublicKey(SessionServiceKeyDER());
    if (!k) {
      std::fprintf(stderr, "chat/sign: built-in session service key: %s\n", k.error().text().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

base::Error VerifyRSASHA256(const RSAKey& key, std::span<const uint8_t> hash,
                            std::span<const uint8_t> signature) {
  if (!key) return base::Error("crypto/rsa: verification error");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    return base::Error(opensslError("crypto/rsa: verification error"));
  }
  int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size());
  if (rc != 1) {
    ERR_clear_error();
    return base::Error("crypto/rsa: verification error");
  }
  return {};
}

std::string KeySignatureText(std::span<const uint8_t> der) {
  static constexpr std::string_view kHeader = "-----BEGIN RSA PRIVATE KEY-----\n";
  static constexpr std::string_view kFooter = "\n-----END RSA PRIVATE KEY-----\n";
  std::string b64(4 * ((der.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));

  std::string text;
  text.reserve(kHeader.size() + b64.size() + b64.size() / 76 + 1 + kFooter.size());
  text += kHeader;
  for (size_t i = 0; i < b64.size(); i += 76) {
    text.append(b64, i, 76);
    text += '\n';
  }
  text += kFooter;
  return text;
}

bool VerifySignatureWith(const RSAKey& service, std::span<const uint8_t> profilePubKey,
                         std::span<const uint8_t> signature) {
  std::string text = KeySignatureText(profilePubKey);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  return VerifyRSASHA256(service, {digest, len}, signature).ok();
}

bool VerifySignature(std::span<const uint8_t> profilePubKey, std::span<const uint8_t> signature) {
  return VerifySignatureWith(SessionServiceKey(), profilePubKey, signature);
}

bool PublicKey::Verify() const {
  if (ExpiresAt < std::chrono::system_clock::now()) return false;
  auto der = MarshalPublicKey(PubKey);
  if (!der) return false;
  return VerifySignature(*der, Signature);
}

base::Error PublicKey::VerifyMessage(std::span<const uint8_t> hash, std::span<const uint8_t> signature) const {
  return VerifyRSASHA256(PubKey, hash, signature);
}

net::packet::IOResult PublicKey::WriteTo(net::packet::Builder& w) const {
  auto der = MarshalPublicKey(PubKey);
  if (!der) return {0, der.error()};
  net::packet::IOResult r = net::packet::Long(ExpiresAt.time_since_epoch().count()).WriteTo(w);
  r.n += net::packet::ByteArray(std::move(*der)).WriteTo(w).n;
  net::packet::VarInt n(static_cast<int32_t>(Signature.size()));
  r.n += n.WriteTo(w).n;
  w.Write(Signature);
  r.n += static_cast<int64_t>(Signature.size());
  return r;
}

net::packet::IOResult PublicKey::ReadFrom(net::packet::Reader& r) {
  net::packet::Long expiry;
  net::packet::ByteArray der;
  net::packet::ByteArray sig;
  net::packet::IOResult total = net::packet::Tuple(expiry, der, sig).ReadFrom(r);
  if (!total.ok()) return total;

  auto key = ParseRSAPublicKey(der);
  if (!key) return {total.n, key.error()};
  ExpiresAt = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(expiry.V));
  PubKey = std::move(*key);
  Signature = std::move(sig);
  return total;
}

}  // namespace chat::sign

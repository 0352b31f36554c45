#include "bot/auth.h"

#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "net/curl/global.h"

namespace bot {

namespace {

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

base::Result<std::vector<uint8_t>> rsaEncrypt(EVP_PKEY* key, std::span<const uint8_t> msg) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return base::Error(opensslError());
  }
  size_t n = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) <= 0) {
    return base::Error(opensslError());
  }
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size()) <= 0) {
    return base::Error(opensslError());
  }
  out.resize(n);
  return out;
}

size_t collectBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void twosComplement(std::span<uint8_t> p) {
  unsigned carry = 1;
  for (size_t i = p.size(); i-- > 0;) {
    unsigned v = static_cast<uint8_t>(~p[i]) + carry;
    p[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

std::string authDigest(std::string_view serverID, std::span<const uint8_t> sharedSecret,
                       std::span<const uint8_t> publicKey) {
  uint8_t sum[SHA_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, serverID.data(), serverID.size()) != 1 ||
      EVP_DigestUpdate(ctx, sharedSecret.data(), sharedSecret.size()) != 1 ||
      EVP_DigestUpdate(ctx, publicKey.data(), publicKey.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, sum, &len) != 1) {
    EVP_MD_CTX_free(ctx);
    net::packet::Panic("bot: SHA-1 failed: " + opensslError());
  }
  EVP_MD_CTX_free(ctx);

  bool negative = (sum[0] & 0x80) != 0;
  if (negative) twosComplement(sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof sum + 1);
  if (negative) out.push_back('-');
  bool leading = true;
  for (uint8_t b : sum) {
    for (char c : {kHex[b >> 4], kHex[b & 15]}) {
      if (leading && c == '0') continue;
      leading = false;
      out.push_back(c);
    }
  }
  return out;
}

base::Error loginAuth(std::string_view baseURL, const Auth& auth, std::string_view serverID,
                      std::span<const uint8_t> sharedSecret, std::span<const uint8_t> publicKey,
                      const ConfigureHTTP& configure) {
  std::string body;
  try {
    nlohmann::ordered_json req;
    req["accessToken"] = auth.AsTk;
    req["selectedProfile"] = {{"id", auth.UUID}, {"name", auth.Name}};
    req["serverId"] = authDigest(serverID, sharedSecret, publicKey);
    body = req.dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a name or token
    return base::errorf("create request packet to yggdrasil faile: {}", e.what());
  }

  net::curl::GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Error("make request error: curl_easy_init failed");
  std::string url(baseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/session/minecraft/join";

  curl_slist* list = nullptr;
  for (const char* h : {"User-Agent: quillet", "Connection: keep-alive", "Content-Type: application/json"}) {
    curl_slist* next = curl_slist_append(list, h);
    if (!next) {
      curl_slist_free_all(list);
      return base::Error("make request error: out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list);

  std::string resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) != CURLE_OK) {
    return base::errorf("make request error: invalid request to {}", url);
  }
  if (configure) configure(c);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::errorf("post fail: Post \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 204) return base::errorf("auth fail: {}", resp);
  return {};
}

base::Result<net::packet::Packet> genEncryptionKeyResponse(std::span<const uint8_t> sharedSecret,
                                                           std::span<const uint8_t> publicKey,
                                                           std::span<const uint8_t> verifyToken) {
  const unsigned char* p = publicKey.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
  if (!key) return base::errorf("decode public key fail: {}", opensslError());
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Error("decode public key fail: the server's public key is not an RSA key");
  }
  auto cryptPK = rsaEncrypt(key.get(), sharedSecret);
  if (!cryptPK) return base::errorf("encryption share secret fail: {}", cryptPK.error().text());
  auto verifyTK = rsaEncrypt(key.get(), verifyToken);
  if (!verifyTK) return base::errorf("encryption verfy tokenfail: {}", verifyTK.error().text());
  return net::packet::Marshal(1, net::packet::ByteArray(std::move(*cryptPK)),
                              net::packet::ByteArray(std::move(*verifyTK)));
}

}  // namespace bot

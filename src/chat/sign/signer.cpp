#include "chat/sign/signer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace chat::sign {

namespace pk = net::packet;

namespace {

void putInt(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> SignedBytes(const pk::UUID& sender, const pk::UUID& session, int32_t index, int64_t salt,
                                 int64_t timestampMillis, std::string_view text, std::span<const Signature> lastSeen) {
  std::vector<uint8_t> out;
  out.reserve(4 + 32 + 4 + 16 + 4 + text.size() + 4 + lastSeen.size() * kSignatureSize);
  putInt(out, 1, 4);
  out.insert(out.end(), sender.begin(), sender.end());
  out.insert(out.end(), session.begin(), session.end());
  putInt(out, static_cast<uint32_t>(index), 4);
  putInt(out, static_cast<uint64_t>(salt), 8);
  // Instant.getEpochSecond: the floor, also before 1970.
  int64_t seconds = timestampMillis / 1000 - (timestampMillis % 1000 < 0 ? 1 : 0);
  putInt(out, static_cast<uint64_t>(seconds), 8);
  putInt(out, static_cast<uint32_t>(text.size()), 4);
  out.insert(out.end(), text.begin(), text.end());
  putInt(out, static_cast<uint32_t>(lastSeen.size()), 4);
  for (const Signature& s : lastSeen) out.insert(out.end(), s.begin(), s.end());
  return out;
}

base::Result<std::unique_ptr<Signer>> Signer::New(std::span<const uint8_t> der, const pk::UUID& sender,
                                                  const pk::UUID& session) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = nullptr;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_size(key) != static_cast<int>(kSignatureSize)) {
    EVP_PKEY_free(key);
    return base::Error("chat/sign: the chat key is no 2048-bit RSA private key");
  }
  return std::unique_ptr<Signer>(new Signer(key, sender, session));
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

base::Result<Signature> Signer::Sign(int64_t salt, int64_t timestampMillis, std::string_view text,
                                     std::span<const Signature> lastSeen) {
  const std::vector<uint8_t> data = SignedBytes(sender_, session_, index_, salt, timestampMillis, text, lastSeen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Signature sig{};
  size_t n = sig.size();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1 && n == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Error("chat/sign: signing failed");
  ++index_;
  return sig;
}

namespace {

// Skips one argument of an entity or player target as EntitySelectorParser
// reads it: a selector with its [...] options, a quoted name, or a word.
// Returns where the argument ends, or npos when it is malformed.
size_t skipTarget(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"' || s[i] == '\'') {
    const char q = s[i];
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == q) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (s[i] == '@') {
    i += 2;
    if (i > s.size()) return std::string_view::npos;
    if (i < s.size() && s[i] == '[') {
      char quote = 0;
      for (++i; i < s.size(); ++i) {
        if (quote) {
          if (s[i] == '\\') ++i;
          else if (s[i] == quote) quote = 0;
        } else if (s[i] == '"' || s[i] == '\'') {
          quote = s[i];
        } else if (s[i] == ']') {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }
    return i;
  }
  while (i < s.size() && s[i] != ' ') ++i;
  return i;
}

}  // namespace

std::vector<SignableArgument> SignableArguments(std::string_view command) {
  size_t sp = command.find(' ');
  std::string_view name = command.substr(0, sp);
  if (name.starts_with("minecraft:")) name.remove_prefix(10);
  if (sp == std::string_view::npos) return {};
  std::string_view rest = command.substr(sp + 1);

  // A greedy message argument right after the literal.
  if (name == "say" || name == "teammsg" || name == "tm") {
    if (rest.empty()) return {};
    return {{"message", rest}};
  }
  if (name == "me") {
    if (rest.empty()) return {};
    return {{"action", rest}};
  }
  // A target, a blank, then the message or the optional reason.
  const char* arg = nullptr;
  if (name == "tell" || name == "msg" || name == "w") arg = "message";
  if (name == "kick" || name == "ban" || name == "ban-ip") arg = "reason";
  if (!arg) return {};  // execute, and every command without a message argument
  size_t end = skipTarget(rest, 0);
  if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end] != ' ') return {};
  return {{arg, rest.substr(end + 1)}};
}

}  // namespace chat::sign

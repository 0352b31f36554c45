// Test helpers: hex bytes, and the Node signing fixture (sign_fixture.js),
// which signs chat messages the way a 1.20.1 game client does, with keys that
// this code never saw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/sign/message.h"
#include "net/packet/types.h"

namespace signtest {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline net::packet::UUID MakeUUID(uint8_t fill) {
  net::packet::UUID u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(fill + i);
  return u;
}

inline chat::sign::SignaturePtr MakeSig(uint8_t fill) {
  auto s = std::make_shared<chat::sign::Signature>();
  for (size_t i = 0; i < s->size(); ++i) s->at(i) = static_cast<uint8_t>(fill * 31 + i);
  return s;
}

// One message for the fixture to sign.
struct ToSign {
  chat::sign::Prev prev;
  int64_t salt = 0;
  int64_t timestampMs = 0;
  std::string text;
  std::vector<chat::sign::SignaturePtr> lastSeen;
};

struct Signed {
  std::vector<uint8_t> publicKey;  // DER, RSA-2048
  std::vector<chat::sign::SignaturePtr> signatures;
  std::vector<uint8_t> serviceKey;  // DER, RSA-2048, playing the key service
  std::vector<uint8_t> keySignature;
  std::vector<uint8_t> ecKey;  // DER, P-256
};

// Runs the Node fixture over the messages; fails the test on any error.
inline Signed RunSignFixture(const std::vector<ToSign>& msgs) {
  nlohmann::json req;
  req["messages"] = nlohmann::json::array();
  for (const ToSign& m : msgs) {
    nlohmann::json j;
    j["sender"] = ToHex(m.prev.Sender);
    j["session"] = ToHex(m.prev.Session);
    j["index"] = m.prev.Index;
    j["salt"] = std::to_string(m.salt);
    j["timestamp"] = std::to_string(m.timestampMs);
    j["text"] = m.text;
    j["lastSeen"] = nlohmann::json::array();
    for (const auto& s : m.lastSeen) j["lastSeen"].push_back(ToHex(*s));
    req["messages"].push_back(j);
  }
  char path[] = "/tmp/cg-sign-req-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  std::string body = req.dump();
  if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) throw std::runtime_error("write");
  close(fd);

  std::string cmd = std::string("node " CG_SOURCE_DIR "/tests/chat/sign/sign_fixture.js < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  std::remove(path);
  if (rc != 0) throw std::runtime_error("sign fixture failed: " + out);

  auto j = nlohmann::json::parse(out);
  Signed s;
  s.publicKey = Hex(j["publicKey"].get<std::string>());
  for (const auto& h : j["signatures"]) {
    auto bytes = Hex(h.get<std::string>());
    if (bytes.size() != chat::sign::kSignatureSize) throw std::runtime_error("signature size");
    auto sig = std::make_shared<chat::sign::Signature>();
    std::copy(bytes.begin(), bytes.end(), sig->begin());
    s.signatures.push_back(sig);
  }
  s.serviceKey = Hex(j["serviceKey"].get<std::string>());
  s.keySignature = Hex(j["keySignature"].get<std::string>());
  s.ecKey = Hex(j["ecKey"].get<std::string>());
  return s;
}

}  // namespace signtest

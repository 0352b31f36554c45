#include "chat/sign/message.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "net/packet/composite.h"

namespace chat::sign {

using net::packet::Builder;
using net::packet::IOResult;
using net::packet::Reader;

namespace {

// Adds a field's result to a running count; false when it failed (the error
// then sits in total).
bool add(IOResult& total, IOResult r) {
  total.n += r.n;
  if (r.ok()) return true;
  total.err = std::move(r.err);
  return false;
}

}  // namespace

IOResult PackedMessageBody::WriteTo(Builder& w) const {
  IOResult t;
  add(t, net::packet::String(PlainMsg).WriteTo(w));
  add(t, net::packet::Long(Timestamp.time_since_epoch().count()).WriteTo(w));
  add(t, net::packet::Long(Salt).WriteTo(w));
  add(t, net::packet::VarInt(static_cast<int32_t>(LastSeen.size())).WriteTo(w));
  for (const PackedSignature& s : LastSeen) add(t, s.WriteTo(w));
  return t;
}

IOResult PackedMessageBody::ReadFrom(Reader& r) {
  IOResult t;
  net::packet::String msg;
  net::packet::Long ts, salt;
  if (!add(t, msg.ReadFrom(r)) || !add(t, ts.ReadFrom(r)) || !add(t, salt.ReadFrom(r))) return t;
  PlainMsg = std::move(msg);
  Timestamp = chat::sign::Timestamp(std::chrono::milliseconds(ts.V));
  Salt = salt.V;
  add(t, net::packet::Ary(LastSeen).ReadFrom(r));
  return t;
}

base::Error PackedMessageBody::Unpack(const SignatureCache& cache, MessageBody& out) const {
  out.PlainMsg = PlainMsg;
  out.Timestamp = Timestamp;
  out.Salt = Salt;
  out.LastSeen.clear();
  out.LastSeen.reserve(LastSeen.size());
  for (const PackedSignature& p : LastSeen) {
    if (p.Signature) {
      out.LastSeen.push_back(p.Signature);
      continue;
    }
    const SignaturePtr& s = cache.Get(p.ID);
    if (!s) return UncachedSignature;
    out.LastSeen.push_back(s);
  }
  return {};
}

base::Result<MessageBody> PackedMessageBody::Unpack(const SignatureCache& cache) const {
  MessageBody out;
  if (base::Error e = Unpack(cache, out); !e.ok()) return e;
  return out;
}

IOResult HistoryUpdate::WriteTo(Builder& w) const {
  IOResult t;
  add(t, Offset.WriteTo(w)) && add(t, Acknowledged.WriteTo(w));
  return t;
}

IOResult HistoryUpdate::ReadFrom(Reader& r) {
  IOResult t;
  add(t, Offset.ReadFrom(r)) && add(t, Acknowledged.ReadFrom(r));
  return t;
}

IOResult FilterMask::WriteTo(Builder& w) const {
  IOResult t;
  add(t, net::packet::VarInt(Type).WriteTo(w));
  if (Type == 2) add(t, Mask.WriteTo(w));
  return t;
}

IOResult FilterMask::ReadFrom(Reader& r) {
  net::packet::VarInt type;
  IOResult t;
  if (!add(t, type.ReadFrom(r))) return t;
  Type = static_cast<uint8_t>(type.V);
  if (Type == 2) add(t, Mask.ReadFrom(r));
  return t;
}

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void putBE64(uint8_t* p, uint64_t v) {
  putBE32(p, static_cast<uint32_t>(v >> 32));
  putBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace

std::array<uint8_t, 32> MessageHash(const Prev& prev, const MessageBody& body) {
  // The fixed-size head: version, sender, session, index, salt, seconds,
  // text length.
  uint8_t head[4 + 16 + 16 + 4 + 8 + 8 + 4];
  uint8_t* p = head;
  putBE32(p, 1);
  p += 4;
  std::memcpy(p, prev.Sender.data(), 16);
  p += 16;
  std::memcpy(p, prev.Session.data(), 16);
  p += 16;
  putBE32(p, static_cast<uint32_t>(prev.Index));
  p += 4;
  putBE64(p, static_cast<uint64_t>(body.Salt));
  p += 8;
  auto secs = std::chrono::floor<std::chrono::seconds>(body.Timestamp).time_since_epoch().count();
  putBE64(p, static_cast<uint64_t>(secs));
  p += 8;
  putBE32(p, static_cast<uint32_t>(body.PlainMsg.size()));

  uint8_t count[4];
  putBE32(count, static_cast<uint32_t>(body.LastSeen.size()));

  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), head, sizeof head) == 1 &&
            EVP_DigestUpdate(ctx.get(), body.PlainMsg.data(), body.PlainMsg.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), count, sizeof count) == 1;
  for (const SignaturePtr& s : body.LastSeen) {
    if (!ok) break;
    // Absent entries cannot occur after Unpack; hash them as zeros rather
    // than dereference null.
    static const Signature zero{};
    const Signature& sig = s ? *s : zero;
    ok = EVP_DigestUpdate(ctx.get(), sig.data(), sig.size()) == 1;
  }
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    // SHA-256 does not fail on memory input; an all-zero digest verifies
    // against nothing.
    ERR_clear_error();
    digest.fill(0);
  }
  return digest;
}

IOResult Session::WriteTo(Builder& w) const {
  // The key may fail to encode: nothing is written then.
  Builder key;
  IOResult k = PublicKey.WriteTo(key);
  if (!k.ok()) return {0, std::move(k.err)};
  IOResult t = SessionID.WriteTo(w);
  w.Write(key.Bytes());
  t.n += k.n;
  return t;
}

IOResult Session::ReadFrom(Reader& r) {
  IOResult t;
  add(t, SessionID.ReadFrom(r)) && add(t, PublicKey.ReadFrom(r));
  return t;
}

void Session::InitValidate() {
  valid = true;
  lastMsg.reset();
}

bool Session::VerifyAndUpdate(const Message& m) {
  bool ok = valid && m.Signature != nullptr;
  if (ok) {
    auto hash = MessageHash(m.Prev, m.MessageBody);
    ok = PublicKey.VerifyMessage(hash, *m.Signature).ok();
  }
  if (ok && lastMsg) {
    ok = m.Prev.Index >= lastMsg->Index && m.Prev.Sender == lastMsg->Sender && m.Prev.Session == lastMsg->Session;
  }
  valid = ok;
  if (ok) lastMsg = m.Prev;
  return ok;
}

}  // namespace chat::sign

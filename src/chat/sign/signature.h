// Message signatures, their packed wire form and the client's copy of the
// server's numbering of recently seen signatures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/packet/io.h"

namespace chat::sign {

inline constexpr size_t kSignatureSize = 256;

// Exactly 256 bytes, no prefix on the wire.
struct Signature : std::array<uint8_t, kSignatureSize> {
  static constexpr std::string_view kTypeName = "sign.Signature";
  static constexpr size_t kMinWireSize = kSignatureSize;
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  // A payload that ends inside the signature fails with "unexpected EOF"
  // rather than leaving stale bytes in the tail.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

// Signatures are shared between decoded messages and the cache, never copied.
using SignaturePtr = std::shared_ptr<Signature>;

// A signature sent by cache slot, or in full when ID is -1.
struct PackedSignature {
  int32_t ID = 0;
  SignaturePtr Signature;

  static constexpr std::string_view kTypeName = "sign.PackedSignature";
  static constexpr size_t kMinWireSize = 1;
  // VarInt ID + 1, then the 256 bytes when a signature is present.
  net::packet::IOResult WriteTo(net::packet::Builder& w) const;
  // A full signature is read into the element's own signature only when no
  // one else holds it; otherwise into a new one, so that reusing a decoded
  // body never changes a signature the cache already keeps.
  net::packet::IOResult ReadFrom(net::packet::Reader& r);
};

inline constexpr base::Kind kUncachedSignature{"uncached signature"};
// A packed signature whose slot is outside 0..127 or empty.
inline const base::Error UncachedSignature{"uncached signature", &kUncachedSignature};

inline constexpr int kSignatureCacheSize = 128;

// The client's copy of the server's numbering for packed signatures. The
// server records every signed message it sends the player, and the client
// every one it accepts, the same way (MessageSignatureCache.push): the
// message's last-seen list (oldest first), then its own signature, form a
// queue; slot 0 takes the queue's back, slot 1 the next, and so on, and each
// signature a slot held before joins the queue's front unless the message
// names it. The fill stops when the queue is empty or slot 127 is filled, so
// slots never have holes: slot 0 is the own signature, then the newest
// last-seen entry down to the oldest, then what was cached before.
class SignatureCache {
 public:
  SignatureCache();

  // Records the signatures of a processed message: self (may be null) and
  // its resolved last-seen list, oldest first.
  void PopOrInsert(const SignaturePtr& self, const std::vector<SignaturePtr>& lastSeen);

  // The signature in a slot, or null for an empty slot or an id outside
  // 0..127.
  const SignaturePtr& Get(int32_t id) const;
  // The lowest slot holding this content (as the server packs it), or -1.
  int Find(const Signature& s) const;
  // Empties every slot: a new login starts the numbering afresh.
  void Clear();

 private:
  struct Entry {
    SignaturePtr sig;
    uint64_t hash = 0;
  };
  // The contents one push names, for "unless the message names it".
  static constexpr size_t kNamedBuckets = 2 * kSignatureCacheSize;

  static uint64_t hashOf(const Signature& s);
  bool named(const Entry& e) const;

  // Each slot keeps its content's hash, taken once when it came in.
  std::array<Entry, kSignatureCacheSize> slots_;
  // One push's work, kept between calls so that it allocates nothing: the
  // queue (a ring: a push never makes it longer than it started) and the
  // table of named contents (index into incoming_ + 1; 0 is empty).
  std::vector<Entry> incoming_;
  std::array<Entry, kSignatureCacheSize> ring_;
  std::array<uint8_t, kNamedBuckets> namedIndex_{};
};

SignatureCache NewSignatureCache();

}  // namespace chat::sign
